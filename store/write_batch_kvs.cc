#include "store/write_batch_kvs.h"

#include <optional>

namespace kelo {
namespace {

leveldb::Slice toSlice(std::string_view s) { return leveldb::Slice(s.data(), s.size()); }

// The last write of one key in a batch: a value, a deletion, or none.
struct LastWrite : leveldb::WriteBatch::Handler {
  explicit LastWrite(std::string_view k) : key(k) {}
  void Put(const leveldb::Slice& k, const leveldb::Slice& v) override {
    if (std::string_view(k.data(), k.size()) != key) return;
    found = true;
    value = v;
  }
  void Delete(const leveldb::Slice& k) override {
    if (std::string_view(k.data(), k.size()) != key) return;
    found = true;
    value.reset();
  }

  std::string_view key;
  bool found = false;
  std::optional<leveldb::Slice> value;  // none: deleted
};

}  // namespace

vesk::Error WriteBatchKVS::Close() {
  batch_.Clear();
  return {};
}

vesk::Error WriteBatchKVS::Delete(std::string_view key) {
  batch_.Delete(toSlice(key));
  return {};
}

vesk::Error WriteBatchKVS::Set(std::string_view key, std::string_view value) {
  batch_.Put(toSlice(key), toSlice(value));
  return {};
}

vesk::Error WriteBatchKVS::Get(std::string_view key, std::string* value) {
  LastWrite last(key);
  // The batch holds only what Set and Delete put there, so it always reads.
  batch_.Iterate(&last);
  if (!last.found) return store_->Get(key, value);
  if (!last.value) return vesk::ErrKVSKeyNotFound;
  value->assign(last.value->data(), last.value->size());
  return {};
}

vesk::Error WriteBatchKVS::Commit() {
  vesk::Error err = store_->Apply(&batch_);
  batch_.Clear();
  return err;
}

}  // namespace kelo
