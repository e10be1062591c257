// How much memory the process may really use: the smaller of the host's
// physical memory and its control group's memory limit (a container's
// memory limit, systemd's MemoryMax=). Past the limit the kernel reclaims
// the group's page cache and then kills the process, so what the service
// keeps for itself must stay well inside it.
//
// Thread-safety: FindMemoryLimit is a function of its arguments;
// ProcessMemoryLimit computes once, safely from any thread.
#ifndef BASE_MEMORY_LIMIT_H_
#define BASE_MEMORY_LIMIT_H_

#include <cstdint>
#include <string>

#include "base/cgroup.h"

namespace kelo::base {

struct MemoryLimit {
  uint64_t physical = 0;  // the host's memory; 0 when it cannot be read
  uint64_t cgroup = 0;    // the control group's limit; 0: none
  std::string cgroupFile;

  // The smaller of the two that are known; 0 when neither is.
  uint64_t bytes() const;
  // Whether the control group's limit is the one that binds.
  bool fromCgroup() const { return cgroup != 0 && (physical == 0 || cgroup < physical); }
  // "600 MB (memory limit from /sys/.../memory.max; physical memory 24099 MB)".
  std::string Describe() const;
};

// The limit of a process on a host of `physical` bytes in the groups `place`
// names.
MemoryLimit FindMemoryLimit(const CgroupPlace& place, uint64_t physical);

// The running process's limit, found on the first call.
const MemoryLimit& ProcessMemoryLimit();

}  // namespace kelo::base

#endif  // BASE_MEMORY_LIMIT_H_
