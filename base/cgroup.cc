/*
 * Finds the tightest CPU quota or memory limit that applies to a process, from text files below a
 * cgroup root. The membership text is split into lines, each relevant line is matched to a mounted
 * hierarchy, and the directories from the process's own group up to the mount go to a callback
 * that keeps the smallest value. Both layouts share that walk and differ in how a directory's
 * files are read. A file that is missing or malformed counts as no limit.
 */
#include "base/cgroup.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

namespace kelo::base {

namespace {

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The first line of `path`, without its end; nullopt when it cannot be read.
std::optional<std::string> readLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  // An empty file fails here too, since getline extracts nothing; a file holding just a newline
  // gives an empty string.
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// Accepts digits alone, so "max" and "-1" give nullopt. The largest 64-bit value has 20 digits.
std::optional<uint64_t> parseUnsigned(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t next = v * 10 + static_cast<uint64_t>(c - '0');
    // A wrapped product no longer divides back to v: 18446744073709551616 wraps to 0 at its last
    // digit, and 0 / 10 differs from v.
    if (next / 10 != v) return std::nullopt;
    v = next;
  }
  return v;
}

// One line of /proc/self/cgroup: "id:controller,controller:path".
struct Membership {
  std::string id;
  std::string controllers;
  std::string path;
};

std::vector<Membership> parseSelf(const std::string& self) {
  std::vector<Membership> out;
  std::istringstream in(self);
  std::string line;
  while (std::getline(in, line)) {
    const size_t a = line.find(':');
    // Only the first two colons split the line, so the path may contain more. Without a first
    // colon b is npos too, and the line is skipped.
    const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    out.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  return out;
}

// Compares whole names between commas: "cpu" is found in "cpu,cpuacct" but not in "cpuset".
bool listsController(const std::string& controllers, std::string_view name) {
  size_t start = 0;
  while (start <= controllers.size()) {
    size_t end = controllers.find(',', start);
    if (end == std::string::npos) end = controllers.size();
    if (std::string_view(controllers).substr(start, end - start) == name) return true;
    start = end + 1;
  }
  return false;
}

// The process's group directory under the hierarchy mounted at `mount`,
// then each directory above it up to `mount`, each given to `visit`.
void walkUp(const std::string& mount, std::string path,
            const std::function<void(const std::string&)>& visit) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  // A path missing under the mount is not shortened step by step: the mount becomes the one
  // directory visited.
  if (!isDirectory(mount + path)) path.clear();
  for (;;) {
    visit(mount + path);
    if (path.empty()) return;
    // "/a/b" is cut to "/a" and then to "", which stands for the mount and ends the loop.
    const size_t slash = path.rfind('/');
    path.resize(slash == std::string::npos ? 0 : slash);
  }
}

// The version 2 mount of `root`, or "" when there is none.
std::string unifiedMount(const std::string& root) {
  if (readLine(root + "/cgroup.controllers")) return root;
  if (readLine(root + "/unified/cgroup.controllers")) return root + "/unified";
  return "";
}

// The version 1 mount of `controller` for the group line that lists it.
std::string controllerMount(const std::string& root, const Membership& m,
                            std::string_view controller) {
  // The directory named by the whole list, such as "cpu,cpuacct", is tried before the one named by
  // the controller alone.
  for (const std::string& name : {m.controllers, std::string(controller)}) {
    if (isDirectory(root + "/" + name)) return root + "/" + name;
  }
  return "";
}

// Visits the process's group and those above it in the version 2 hierarchy
// and then in the version 1 hierarchy of `controller`.
void eachGroup(const CgroupPlace& place, std::string_view controller,
               const std::function<void(const std::string&, bool unified)>& visit) {
  const std::vector<Membership> memberships = parseSelf(place.self);
  for (const Membership& m : memberships) {
    if (m.id != "0" || !m.controllers.empty()) continue;
    const std::string mount = unifiedMount(place.root);
    if (!mount.empty()) walkUp(mount, m.path, [&](const std::string& d) { visit(d, true); });
  }
  for (const Membership& m : memberships) {
    if (!listsController(m.controllers, controller)) continue;
    const std::string mount = controllerMount(place.root, m, controller);
    if (!mount.empty()) walkUp(mount, m.path, [&](const std::string& d) { visit(d, false); });
  }
}

std::optional<double> cpuQuota(const std::string& dir, bool unified, std::string* file) {
  if (unified) {
    *file = dir + "/cpu.max";
    const std::optional<std::string> line = readLine(*file);
    if (!line) return std::nullopt;
    const size_t space = line->find(' ');
    const std::optional<uint64_t> quota = parseUnsigned(std::string_view(*line).substr(0, space));
    // A line without a space is a quota alone and gets a period of 100000, so "50000" reads as 0.5
    // CPUs.
    const std::optional<uint64_t> period =
        space == std::string::npos ? std::optional<uint64_t>(100000)
                                   : parseUnsigned(std::string_view(*line).substr(space + 1));
    if (!quota || !period || *period == 0) return std::nullopt;  // "max", or unreadable
    return static_cast<double>(*quota) / static_cast<double>(*period);
  }
  *file = dir + "/cpu.cfs_quota_us";
  const std::optional<std::string> quotaText = readLine(*file);
  const std::optional<std::string> periodText = readLine(dir + "/cpu.cfs_period_us");
  if (!quotaText || !periodText) return std::nullopt;
  const std::optional<uint64_t> quota = parseUnsigned(*quotaText);  // -1: none
  const std::optional<uint64_t> period = parseUnsigned(*periodText);
  if (!quota || !period || *period == 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

// The cut-off of 2^62 lies well below version 1's "none", which is 2^63 - 4096 with 4096-byte
// pages, so larger pages are covered too.
std::optional<uint64_t> memoryLimit(const std::string& dir, bool unified, std::string* file) {
  *file = dir + (unified ? "/memory.max" : "/memory.limit_in_bytes");
  const std::optional<std::string> line = readLine(*file);
  if (!line) return std::nullopt;
  const std::optional<uint64_t> bytes = parseUnsigned(*line);  // "max": none
  // Version 1 says "none" with the largest page-aligned 63-bit number.
  if (!bytes || *bytes >= (uint64_t{1} << 62)) return std::nullopt;
  return bytes;
}

}  // namespace

CgroupPlace ProcessCgroupPlace() {
  CgroupPlace place;
  std::ifstream in("/proc/self/cgroup");
  std::ostringstream text;
  // If the file did not open, this inserts nothing and `self` stays empty, so later searches match
  // no group.
  text << in.rdbuf();
  place.self = text.str();
  return place;
}

CgroupCpuLimit FindCgroupCpuLimit(const CgroupPlace& place) {
  CgroupCpuLimit best;
  eachGroup(place, "cpu", [&best](const std::string& dir, bool unified) {
    std::string file;
    const std::optional<double> cpus = cpuQuota(dir, unified, &file);
    // 0 in `best` means nothing found yet, so a zero quota must not get in. On a tie the strict
    // comparison keeps the group visited first, which is the deeper one within a hierarchy.
    if (cpus && *cpus > 0 && (best.cpus == 0 || *cpus < best.cpus)) best = {*cpus, file};
  });
  return best;
}

CgroupMemoryLimit FindCgroupMemoryLimit(const CgroupPlace& place) {
  CgroupMemoryLimit best;
  eachGroup(place, "memory", [&best](const std::string& dir, bool unified) {
    std::string file;
    const std::optional<uint64_t> bytes = memoryLimit(dir, unified, &file);
    if (bytes && (best.bytes == 0 || *bytes < best.bytes)) best = {*bytes, file};
  });
  return best;
}

}  // namespace kelo::base
