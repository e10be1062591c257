/*
 * Every write is recorded twice: in the batch that Commit hands to the store, and in a map that
 * Get searches first. The two must change together, or Get would answer something other than what
 * Commit applies.
 */
#include "store/write_batch_kvs.h"

namespace kelo {
namespace {

leveldb::Slice toSlice(std::string_view s) { return leveldb::Slice(s.data(), s.size()); }

}  // namespace

vesk::Error WriteBatchKVS::Close() {
  batch_.Clear();
  pending_.clear();
  return {};
}

vesk::Error WriteBatchKVS::Delete(std::string_view key) {
  batch_.Delete(toSlice(key));
  pending_.insert_or_assign(std::string(key), std::nullopt);
  return {};
}

vesk::Error WriteBatchKVS::Set(std::string_view key, std::string_view value) {
  batch_.Put(toSlice(key), toSlice(value));
  pending_.insert_or_assign(std::string(key), std::string(value));
  return {};
}

vesk::Error WriteBatchKVS::Get(std::string_view key, std::string* value) {
  if (auto it = pending_.find(key); it != pending_.end()) {
    // An empty optional is a deletion still waiting; asking the store here would bring the old
    // value back.
    if (!it->second) return vesk::ErrKVSKeyNotFound;
    *value = *it->second;
    return {};
  }
  return store_->Get(key, value);
}

vesk::Error WriteBatchKVS::Commit() {
  vesk::Error err = store_->Apply(&batch_);
  batch_.Clear();
  pending_.clear();
  return err;
}

}  // namespace kelo
