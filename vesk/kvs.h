// The archive's key-value store contract.
//
// Keys and values are arbitrary byte strings; a value may be empty, and an
// empty value is distinct from a missing key.
//
// Thread-safety: implementations must be safe for concurrent use by any number
// of threads without outside locking (Close excepted: it is called once, last).
#ifndef VESK_KVS_H_
#define VESK_KVS_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vesk/error.h"

namespace vesk {

class KVSBatch;

class KVS {
 public:
  virtual ~KVS() = default;

  // Releases the store. No other operation is called afterwards.
  virtual Error Close() = 0;

  // Removes `key` and its value. Removing an absent key is not an error.
  virtual Error Delete(std::string_view key) = 0;

  // On success stores the value (possibly empty) in *value and returns no
  // error. Returns ErrKVSKeyNotFound (IsKeyNotFound) when nothing is stored under `key`,
  // or the store's own error on any other failure; *value is then unspecified.
  virtual Error Get(std::string_view key, std::string* value) = 0;

  // Stores `value` under `key`, replacing any earlier value. The store copies
  // both before returning: callers reuse their buffers right after the call.
  virtual Error Set(std::string_view key, std::string_view value) = 0;

  // Called by Scan with each key and its value; the views are valid during
  // the call only. Returns false to end the scan.
  using ScanVisit = std::function<bool(std::string_view key, std::string_view value)>;

  // Calls `visit` with every key that starts with `prefix` and its value, in
  // byte order of the keys, as of one moment (writes made meanwhile are not
  // seen). Returns no error when the keys ran out or `visit` ended the scan;
  // the store's error when it failed part way; and ErrKVSScanUnsupported,
  // before any call, from a store that cannot be read in key order (this
  // default), whose callers then read key by key.
  virtual Error Scan(std::string_view prefix, const ScanVisit& visit);

  // A view of this store whose writes wait until its Commit applies them in
  // one write: readers, and the store after a crash, see all of them or none.
  // The view must not outlive this store. On failure *batch is null; a store
  // that cannot write at once (this default) gives an IsUnsupported error.
  virtual Error NewBatch(std::unique_ptr<KVSBatch>* batch);
};

// Writes on their way into a store together. Set and Delete wait for Commit
// and always succeed; Get sees the writes waiting here first, then the store;
// Close drops what waits and leaves the store open; Scan is unsupported.
//
// Thread-safety: used by one thread; the store below it may be shared.
class KVSBatch : public KVS {
 public:
  // Applies the waiting writes in one store write, in the order they were
  // made, and empties the batch whatever the outcome.
  virtual Error Commit() = 0;
};

}  // namespace vesk

#endif  // VESK_KVS_H_
