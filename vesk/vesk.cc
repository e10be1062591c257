/*
 * Serves the local maximum from the cache, which a miss fills once the stored record decodes.
 */
#include "vesk/vesk.h"

#include "vesk/internal/keys.h"
#include "vesk/internal/record_codec.h"

namespace vesk {

Vesk::Vesk(std::unique_ptr<KVS> db) : db_(std::move(db)) {}
Vesk::~Vesk() = default;

Error Vesk::Close() { return db_->Close(); }

Error Vesk::GetLocalMaxId(int64_t* id) {
  // The loaded shared_ptr keeps the number alive even if another thread replaces the cache
  // meanwhile.
  if (std::shared_ptr<const int64_t> cached = localMaxId_.load()) {
    *id = *cached;
    return {};
  }
  *id = 0;
  std::string value;
  if (Error err = db_->Get(internal::kLocalMaxIdKey, &value)) return err;
  if (value.empty()) return {};
  // Decoding into a local keeps *id at 0 if DecodeInt fails.
  int64_t decoded = 0;
  if (Error err = internal::DecodeInt(value, &decoded)) return err;
  // Concurrent first readers all store equal values; whichever lands last wins.
  localMaxId_.store(std::make_shared<const int64_t>(decoded));
  *id = decoded;
  return {};
}

}  // namespace vesk
