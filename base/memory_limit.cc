/*
 * Pairs the host's physical memory with the control group's limit; bytes() and Describe() both
 * choose between them through fromCgroup(), so the number and its explanation agree.
 */
#include "base/memory_limit.h"

#include <unistd.h>

namespace kelo::base {

uint64_t MemoryLimit::bytes() const { return fromCgroup() ? cgroup : physical; }

std::string MemoryLimit::Describe() const {
  // The shift divides by 1048576 and drops the remainder: 629145600 bytes print as 600 MB.
  std::string out = std::to_string(bytes() >> 20) + " MB (";
  if (fromCgroup()) {
    out += "memory limit from " + cgroupFile + "; ";
  } else if (cgroup != 0) {
    out += "memory limit " + std::to_string(cgroup >> 20) + " MB from " + cgroupFile +
           " above physical memory; ";
  } else {
    out += "no memory limit; ";
  }
  return out + "physical memory " + std::to_string(physical >> 20) + " MB)";
}

MemoryLimit FindMemoryLimit(const CgroupPlace& place, uint64_t physical) {
  MemoryLimit m;
  m.physical = physical;
  const CgroupMemoryLimit limit = FindCgroupMemoryLimit(place);
  m.cgroup = limit.bytes;
  m.cgroupFile = limit.file;
  return m;
}

const MemoryLimit& ProcessMemoryLimit() {
  static const MemoryLimit limit = [] {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    // sysconf returns -1 on failure, which the cast would turn into a huge size; with 0 instead,
    // fromCgroup() lets a nonzero group limit bind.
    const uint64_t physical = pages > 0 && pageSize > 0
                                  ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize)
                                  : 0;
    return FindMemoryLimit(ProcessCgroupPlace(), physical);
  }();
  return limit;
}

}  // namespace kelo::base
