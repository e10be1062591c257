/*
 * Lets a store that cannot scan or batch writes answer both calls with an error.
 */
#include "vesk/kvs.h"

namespace vesk {

Error KVS::Scan(std::string_view, const ScanVisit&) { return ErrKVSScanUnsupported; }

Error KVS::NewBatch(std::unique_ptr<KVSBatch>* batch) {
  batch->reset();
  return Error::New(Error::Kind::kUnsupported, "store cannot write at once");
}

}  // namespace vesk
