// The control groups a process belongs to, as far as its CPU and memory
// limits go: which directory of each hierarchy holds its own group, and the
// tightest limit that group and the groups above it set.
//
// Both layouts are read. Version 2 has one hierarchy, named by the line
// "0::/path" of /proc/self/cgroup, with "cpu.max" ("max 100000" or
// "150000 100000") and "memory.max" ("max" or bytes). Version 1 has one
// hierarchy per controller, named by lines such as "4:memory:/path" or
// "3:cpu,cpuacct:/path", with "cpu.cfs_quota_us" (-1: none) over
// "cpu.cfs_period_us" and "memory.limit_in_bytes" (a huge number: none).
// A hybrid host mounts version 2 at <root>/unified beside version 1's.
//
// A container that does not have a namespace of its own for control groups
// sees its own group mounted as the hierarchy's root while /proc/self/cgroup
// names the host's path; where that path does not exist under the root, the
// root itself is the process's group.
//
// Thread-safety: free functions over files; safe from any thread.
#ifndef BASE_CGROUP_H_
#define BASE_CGROUP_H_

#include <cstdint>
#include <string>

namespace kelo::base {

// Where the hierarchies are mounted and which groups the process is in.
// Tests point `root` at a fake tree and give `self` as text.
struct CgroupPlace {
  std::string root = "/sys/fs/cgroup";
  std::string self;  // the text of /proc/self/cgroup
};

// The place of the running process: /sys/fs/cgroup and its own
// /proc/self/cgroup (empty when that cannot be read).
CgroupPlace ProcessCgroupPlace();

// A limit and the file that set it ("" with value 0 when none is set).
struct CgroupCpuLimit {
  double cpus = 0;  // quota over period: 1.5 for "150000 100000"
  std::string file;
};
struct CgroupMemoryLimit {
  uint64_t bytes = 0;
  std::string file;
};

// The tightest CPU quota on the process's group or any group above it, in
// either layout (version 2 first); cpus 0 when none is set or none can be
// read.
CgroupCpuLimit FindCgroupCpuLimit(const CgroupPlace& place);

// The tightest memory limit, as FindCgroupCpuLimit; bytes 0 when none.
CgroupMemoryLimit FindCgroupMemoryLimit(const CgroupPlace& place);

}  // namespace kelo::base

#endif  // BASE_CGROUP_H_
