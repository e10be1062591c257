/*
 * Checks the limits found in cgroup trees, together with the CPU budget, memory limit and CPU
 * narrowing built on them. The table-driven tests write small fake trees under /tmp and pass in
 * the affinity or physical memory, so their results do not depend on the host's own groups. The
 * other tests make a real group, fork a child that joins it, and check the text the child sends
 * back through a pipe. They skip themselves when the group cannot be made or does not keep its
 * limit.
 */
#include "base/cgroup.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/cpu_budget.h"
#include "base/memory_limit.h"
#include "base/quota_cpus.h"

namespace kelo::base {
namespace {

namespace fs = std::filesystem;

// A fake hierarchy in a temporary directory: each file is a path under the
// root and its text.
class FakeTree {
 public:
  explicit FakeTree(const std::vector<std::pair<std::string, std::string>>& files) {
    // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kelo-cgroup-XXXXXX";
    root_ = mkdtemp(tmpl);
    for (const auto& [path, text] : files) {
      const fs::path p = fs::path(root_) / path;
      // Also makes the groups between the root and the file; those given no limit file are still
      // walked through and count as unlimited.
      fs::create_directories(p.parent_path());
      // The added newline matters for an empty text: the file then has a readable, empty first
      // line, which is enough for "unified/cgroup.controllers" to mark a version 2 mount.
      std::ofstream(p) << text << "\n";
    }
  }
  ~FakeTree() { fs::remove_all(root_); }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// A hybrid host's membership: the controllers are in version 1 groups and the process sits at the
// version 2 root. The systemd line lists no controller that is searched for and must be passed
// over.
constexpr char kV1Self[] =
    "12:memory:/kubepods/pod1/c1\n"
    "4:cpu,cpuacct:/kubepods/pod1/c1\n"
    "1:name=systemd:/kubepods/pod1/c1\n"
    "0::/\n";

// `affinity` is the number of CPUs the process may run on. `quota` and `cpus` are the expected
// results: the quota in CPUs, 0 for none, and the budget, which is the quota rounded up but at
// most the affinity, so 1.5 with 15 CPUs gives 2 and 4 with 2 CPUs gives 2.
struct CpuCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;
  const char* self;
  size_t affinity;
  double quota;
  size_t cpus;
};

TEST(CgroupTest, CpuQuotaAndBudget) {
  // In the nested case "/a/b" is read first and gives none for "max", then "/a" gives 50000 /
  // 100000 = 0.5. With an empty membership text the quota at the root goes unread, because no line
  // leads to that hierarchy.
  const CpuCase kCases[] = {
      {"v2 quota of one and a half",
       {{"cgroup.controllers", "cpu memory"}, {"app/cpu.max", "150000 100000"}},
       "0::/app\n",
       15,
       1.5,
       2},
      {"v2 max is no quota",
       {{"cgroup.controllers", "cpu"}, {"app/cpu.max", "max 100000"}},
       "0::/app\n",
       15,
       0,
       15},
      {"v2 nested: a parent's quota binds",
       {{"cgroup.controllers", "cpu"},
        {"a/cpu.max", "50000 100000"},
        {"a/b/cpu.max", "max 100000"}},
       "0::/a/b\n",
       8,
       0.5,
       1},
      {"v2 the child's tighter quota binds",
       {{"cgroup.controllers", "cpu"},
        {"a/cpu.max", "400000 100000"},
        {"a/b/cpu.max", "300000 100000"}},
       "0::/a/b\n",
       8,
       3,
       3},
      {"affinity below the quota",
       {{"cgroup.controllers", "cpu"}, {"app/cpu.max", "400000 100000"}},
       "0::/app\n",
       2,
       4,
       2},
      {"v1 cpu,cpuacct",
       {{"cpu,cpuacct/kubepods/pod1/c1/cpu.cfs_quota_us", "200000"},
        {"cpu,cpuacct/kubepods/pod1/c1/cpu.cfs_period_us", "100000"}},
       kV1Self,
       15,
       2,
       2},
      {"v1 -1 is no quota",
       {{"cpu,cpuacct/kubepods/pod1/c1/cpu.cfs_quota_us", "-1"},
        {"cpu,cpuacct/kubepods/pod1/c1/cpu.cfs_period_us", "100000"}},
       kV1Self,
       6,
       0,
       6},
      {"v1 mounted as cpu alone",
       {{"cpu/kubepods/pod1/c1/cpu.cfs_quota_us", "150000"},
        {"cpu/kubepods/pod1/c1/cpu.cfs_period_us", "100000"}},
       kV1Self,
       15,
       1.5,
       2},
      {"v1 container: own group at the root",
       {{"cpu,cpuacct/cpu.cfs_quota_us", "100000"}, {"cpu,cpuacct/cpu.cfs_period_us", "100000"}},
       kV1Self,
       15,
       1,
       1},
      {"hybrid: version 2 without cpu, version 1 quota",
       {{"unified/cgroup.controllers", ""},
        {"cpu,cpuacct/kubepods/pod1/c1/cpu.cfs_quota_us", "300000"},
        {"cpu,cpuacct/kubepods/pod1/c1/cpu.cfs_period_us", "100000"}},
       kV1Self,
       15,
       3,
       3},
      {"nothing mounted", {}, kV1Self, 4, 0, 4},
      {"no /proc/self/cgroup",
       {{"cgroup.controllers", "cpu"}, {"cpu.max", "100000 100000"}},
       "",
       4,
       0,
       4},
      {"garbage is no quota",
       {{"cgroup.controllers", "cpu"}, {"app/cpu.max", "lots 0"}},
       "0::/app\n",
       4,
       0,
       4},
      {"a tiny quota still gives one thread",
       {{"cgroup.controllers", "cpu"}, {"app/cpu.max", "1000 100000"}},
       "0::/app\n",
       4,
       0.01,
       1},
  };
  for (const CpuCase& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeTree tree(c.files);
    const CpuBudget b = FindCpuBudget({tree.root(), c.self}, c.affinity);
    EXPECT_DOUBLE_EQ(b.quota, c.quota);
    EXPECT_EQ(b.cpus, c.cpus);
    // A quota and the file it came from must be reported together or not at all.
    EXPECT_EQ(b.quotaFile.empty(), c.quota == 0) << b.quotaFile;
    EXPECT_NE(b.Describe().find(std::to_string(c.cpus) + " CPU"), std::string::npos)
        << b.Describe();
  }
}

// `cgroup` is the expected limit from the groups alone, 0 for none; `bytes` is what remains after
// physical memory caps it, or physical memory itself when there is no limit.
struct MemoryCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;
  const char* self;
  uint64_t physical;
  uint64_t cgroup;
  uint64_t bytes;
};

TEST(CgroupTest, MemoryLimit) {
  constexpr uint64_t kMB = 1 << 20;
  // About 25 billion bytes, more than 32 bits hold; the product is right because kMB is already 64
  // bits wide.
  constexpr uint64_t kHost = 24000 * kMB;
  // 9223372036854771712 is 2^63 - 4096 and reads as no limit, so in "v1 nested" the two inner
  // groups drop out and the 1073741824 of "/kubepods" stands. The limit of 64 GB is still reported
  // as the group's, while the usable bytes stay at the host's 24000 MB.
  const MemoryCase kCases[] = {
      {"v2 memory.max",
       {{"cgroup.controllers", "memory"}, {"app/memory.max", "629145600"}},
       "0::/app\n",
       kHost,
       600 * kMB,
       600 * kMB},
      {"v2 max is no limit",
       {{"cgroup.controllers", "memory"}, {"app/memory.max", "max"}},
       "0::/app\n",
       kHost,
       0,
       kHost},
      {"v2 nested: the parent's limit binds",
       {{"cgroup.controllers", "memory"},
        {"slice/memory.max", "314572800"},
        {"slice/unit/memory.max", "max"}},
       "0::/slice/unit\n",
       kHost,
       300 * kMB,
       300 * kMB},
      {"v1 limit_in_bytes",
       {{"memory/kubepods/pod1/c1/memory.limit_in_bytes", "629145600"}},
       kV1Self,
       kHost,
       600 * kMB,
       600 * kMB},
      {"v1 no limit",
       {{"memory/kubepods/pod1/c1/memory.limit_in_bytes", "9223372036854771712"}},
       kV1Self,
       kHost,
       0,
       kHost},
      {"v1 nested",
       {{"memory/kubepods/memory.limit_in_bytes", "1073741824"},
        {"memory/kubepods/pod1/memory.limit_in_bytes", "9223372036854771712"},
        {"memory/kubepods/pod1/c1/memory.limit_in_bytes", "9223372036854771712"}},
       kV1Self,
       kHost,
       1024 * kMB,
       1024 * kMB},
      {"v1 container: own group at the root",
       {{"memory/memory.limit_in_bytes", "314572800"}},
       kV1Self,
       kHost,
       300 * kMB,
       300 * kMB},
      {"a limit above physical memory",
       {{"cgroup.controllers", "memory"}, {"app/memory.max", "68719476736"}},
       "0::/app\n",
       kHost,
       64 * 1024 * kMB,
       kHost},
      {"missing", {}, "0::/app\n", kHost, 0, kHost},
  };
  for (const MemoryCase& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeTree tree(c.files);
    const MemoryLimit m = FindMemoryLimit({tree.root(), c.self}, c.physical);
    EXPECT_EQ(m.cgroup, c.cgroup);
    EXPECT_EQ(m.bytes(), c.bytes);
    EXPECT_NE(m.Describe().find(std::to_string(c.bytes / kMB) + " MB"), std::string::npos)
        << m.Describe();
  }
}

// A group made for the test in the real hierarchy, removed at the end.
class RealGroup {
 public:
  // Makes a group beside the test's own in the hierarchy of `controller`
  // and writes `text` into its `file`; ok() false with why() otherwise.
  RealGroup(const char* controller, const char* v1File, const char* v2File, std::string text) {
    const CgroupPlace self = ProcessCgroupPlace();
    // The process id keeps test processes running at the same time from choosing the same
    // directory.
    const std::string name = "/kelo-test-" + std::to_string(getpid());
    std::string v1Path;
    std::istringstream in(self.self);
    for (std::string line; std::getline(in, line);) {
      // Without any colon a is npos and a + 1 wraps to 0, so the second search finds nothing
      // either and the line is skipped.
      const size_t a = line.find(':'), b = line.find(':', a + 1);
      if (b == std::string::npos) continue;
      const std::string controllers = line.substr(a + 1, b - a - 1);
      // Commas around both sides make this a whole-name match: ",cpu," is in ",cpu,cpuacct," but
      // not in ",cpuset,".
      if (("," + controllers + ",").find(std::string(",") + controller + ",") !=
          std::string::npos) {
        v1Path = self.root + "/" + controllers + line.substr(b + 1);
        // As in the code under test, a host path that does not exist here means the process's
        // group is the mount itself.
        if (!fs::is_directory(v1Path)) v1Path = self.root + "/" + controllers;
      }
    }
    std::vector<std::pair<std::string, std::string>> tries;
    // Version 1 is tried first. The version 2 group is made directly under the root, not under the
    // test's own group.
    if (!v1Path.empty()) tries.push_back({v1Path + name, v1File});
    if (fs::exists(self.root + "/cgroup.controllers")) tries.push_back({self.root + name, v2File});
    for (const auto& [dir, file] : tries) {
      if (::mkdir(dir.c_str(), 0755) != 0) {
        why_ += dir + ": " + strerror(errno) + "; ";
        continue;
      }
      std::ofstream(dir + "/" + file) << text << std::flush;
      // The write above reports no error, so the limit is read back. Only the first word is taken,
      // since cpu.max answers "150000 100000" to a write of "150000". An empty word means the file
      // is missing or unreadable.
      std::ifstream check(dir + "/" + file);
      std::string back;
      check >> back;
      if (back.empty() || back == "max" || back == "-1") {
        why_ += dir + "/" + file + " refused the limit; ";
        ::rmdir(dir.c_str());
        continue;
      }
      // Set only once the limit has held; ok() and the destructor both go by it.
      dir_ = dir;
      return;
    }
    if (why_.empty()) why_ = "no cgroup hierarchy for " + std::string(controller);
  }
  ~RealGroup() {
    // rmdir removes a cgroup although its control files are still listed, but only when no process
    // is left in it.
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  bool ok() const { return !dir_.empty(); }
  const std::string& why() const { return why_; }

  // Runs `probe` in a child moved into the group and returns what it wrote.
  template <typename Probe>
  std::string RunInside(Probe probe) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      { std::ofstream(dir_ + "/cgroup.procs") << getpid() << std::flush; }
      // Runs after the child has joined the group, so the probe's /proc/self/cgroup names that
      // group.
      const std::string out = probe();
      (void)!write(fds[1], out.data(), out.size());
      // _exit keeps the child from returning into the test, where its copy of this object would
      // remove the group, and from flushing stdio buffers copied from the parent.
      _exit(0);
    }
    // Until the parent's copy of the write end is closed, the read loop would never see the end of
    // the pipe.
    close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // Reading to the end comes first, so a child with much output cannot block on a full pipe
    // while the parent waits for it. After this wait the child has left the group, which the
    // destructor relies on.
    waitpid(pid, &status, 0);
    return out;
  }

 private:
  std::string dir_;
  std::string why_;
};

// A real group's limit as the process inside it reads it, through its own
// /proc/self/cgroup. Needs root and a hierarchy that lets it make groups.
TEST(CgroupTest, RealGroupLimits) {
  RealGroup memory("memory", "memory.limit_in_bytes", "memory.max", "314572800");
  if (!memory.ok()) GTEST_SKIP() << "cannot make a memory cgroup: " << memory.why();
  EXPECT_EQ(memory.RunInside([] {
    // Physical memory is given as 1 TB, far above the group's 300 MB, so the expected number
    // cannot come from it.
    return std::to_string(FindMemoryLimit(ProcessCgroupPlace(), uint64_t{1} << 40).bytes());
  }),
            "314572800");

  RealGroup cpu("cpu", "cpu.cfs_quota_us", "cpu.max", "150000");
  if (!cpu.ok()) GTEST_SKIP() << "cannot make a cpu cgroup: " << cpu.why();
  // With the usual period of 100000 the quota is 1.5 CPUs, which rounds up to 2, below the
  // affinity of 8 passed in.
  EXPECT_EQ(
      cpu.RunInside([] { return std::to_string(FindCpuBudget(ProcessCgroupPlace(), 8).cpus); }),
      "2");
}

// Under a real quota of one CPU, a process free to run on several CPUs is
// narrowed to one CPU of its mask, and the threads it starts afterwards run
// there too.
TEST(CgroupTest, RealQuotaNarrowsTheProcessToItsCpus) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  // With a single CPU the thread's mask would count 1 even if nothing had been narrowed.
  if (CPU_COUNT(&mask) < 2) GTEST_SKIP() << "the test runs on one CPU: nothing to narrow";
  RealGroup cpu("cpu", "cpu.cfs_quota_us", "cpu.max", "100000");
  if (!cpu.ok()) GTEST_SKIP() << "cannot make a cpu cgroup: " << cpu.why();
  // The narrowing happens in the forked child, so the mask of the test process stays as it was.
  const std::string out = cpu.RunInside([] {
    cpu_set_t m;
    CPU_ZERO(&m);
    sched_getaffinity(0, sizeof m, &m);
    const CpuBudget b = FindCpuBudget(ProcessCgroupPlace(), static_cast<size_t>(CPU_COUNT(&m)));
    const std::string list = KeepOnQuotaCpus(b);
    int started = 0;
    // A new thread inherits the mask of the thread that starts it, so it has to be started after
    // the narrowing. The join makes `started` ready to read.
    std::thread([&started] {
      cpu_set_t t;
      CPU_ZERO(&t);
      sched_getaffinity(0, sizeof t, &t);
      started = CPU_COUNT(&t);
    }).join();
    return list + " " + std::to_string(started);
  });
  // "3 1" reads as CPU 3 and a count of 1. If the list were empty, the count would land in
  // narrowedTo and `started` would be 0, failing the last check.
  std::istringstream in(out);
  int narrowedTo = -1, started = 0;
  in >> narrowedTo >> started;
  // Stays -1 when the child wrote nothing; the assertion stops the test before a negative index
  // reaches CPU_ISSET.
  ASSERT_GE(narrowedTo, 0) << out;
  EXPECT_TRUE(CPU_ISSET(narrowedTo, &mask)) << out;
  EXPECT_EQ(started, 1) << out;
}

}  // namespace
}  // namespace kelo::base
