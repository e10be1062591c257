// A store that can list its keys: what a tool needs to count every record,
// where the archive's own reads go by number and stop at a gap.
#ifndef VESK_KEY_LISTER_H_
#define VESK_KEY_LISTER_H_

#include <functional>
#include <string_view>

#include "vesk/error.h"

namespace vesk {

// Implemented beside KVS by stores that can walk their keys.
// Thread-safety: as the store's.
class KeyLister {
 public:
  virtual ~KeyLister() = default;

  // Calls `visit` with each key that starts with `prefix`, in byte order,
  // until it returns false. Returns the store's error if the walk fails.
  virtual Error ForEachKey(std::string_view prefix,
                           const std::function<bool(std::string_view key)>& visit) = 0;
};

}  // namespace vesk

#endif  // VESK_KEY_LISTER_H_
