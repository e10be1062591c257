/*
 * Holds the /proc readers and the exported process series against figures got another way:
 * /proc/self/status, getrusage, getrlimit and descriptors the tests open themselves. The parser is
 * tried on made-up lines first, then on the live process before and after it takes memory and
 * burns CPU time. The live figures belong to the whole process, so another thread that opened
 * files or allocated much meanwhile would upset the comparisons.
 */
#include "server/ops/process_metrics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace kelo::ops {
namespace {

TEST(ParseProcStatTest, ReadsTheFieldsAfterTheCommandName) {
  // Fields 3..24 after the name; utime 14 = 250 ticks, stime 15 = 150 ticks,
  // vsize 23 = 123456789 bytes, rss 24 = 1000 pages.
  const std::string tail =
      " S 1 2 3 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 7 0 12345 123456789 1000 "
      "18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 17 1 0 0 0 0 0";
  // The refused lines fail in different ways: no ')' to count fields from, an end at stime so that
  // vsize and rss are absent, and an rss of "10x0", which begins as a number but isn't one.
  struct Case {
    const char* name;
    std::string line;
    bool parses;
  } const kCases[] = {
      {"plain name", "4242 (kelo)" + tail, true},
      // A process may name itself anything, spaces and parentheses too.
      {"name with ) and spaces", "4242 (a) b (c) 1 2)" + tail, true},
      {"name that looks like fields", "4242 (x) R 1 2 3)" + tail, true},
      {"no name", "4242" + tail, false},
      {"cut short", "4242 (kelo) S 1 2 3 0 -1 4194560 100 0 0 0 250 150", false},
      {"rss not a number", "4242 (kelo)" + tail.substr(0, tail.find(" 1000 ")) + " 10x0 1", false},
      {"empty", "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // At 100 ticks a second the 250 + 150 ticks come to 4.0 s, and 1000 pages of 4096 bytes to
    // 4,096,000 bytes.
    std::optional<ProcStat> stat = ParseProcStat(c.line, 100, 4096);
    ASSERT_EQ(stat.has_value(), c.parses);
    if (!c.parses) continue;
    EXPECT_DOUBLE_EQ(stat->cpuSeconds, 4.0);
    EXPECT_DOUBLE_EQ(stat->virtualBytes, 123456789);
    EXPECT_DOUBLE_EQ(stat->residentBytes, 1000.0 * 4096);
  }
  // The tick rate is a divisor, so a zero one gives no result even for a well-formed line.
  EXPECT_FALSE(ParseProcStat("4242 (kelo)" + tail, 0, 4096));
}

// A field of /proc/self/status in kB ("VmRSS:     1234 kB"), as bytes.
double statusBytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // Searching back from position 0 matches at the start of the line only, and the colon keeps a
    // key from matching a longer one that begins with it.
    if (line.rfind(key + ":", 0) == 0) {
      std::istringstream fields(line.substr(key.size() + 1));
      double kb = 0;
      // Extraction skips the padding before the number and stops ahead of "kB".
      fields >> kb;
      return kb * 1024;
    }
  }
  // Reached when the file can't be read or has no such key; no real size is negative.
  return -1;
}

TEST(ReadProcStatTest, AgreesWithTheKernelsOtherAccount) {
  std::optional<ProcStat> before = ReadProcStat();
  ASSERT_TRUE(before);
  // The same counters as /proc/self/status shows them; a page or two may be
  // touched between the reads.
  EXPECT_NEAR(before->residentBytes, statusBytes("VmRSS"), 1 << 20);
  EXPECT_NEAR(before->virtualBytes, statusBytes("VmSize"), 1 << 20);

  // 64 MiB written page by page shows up as resident.
  constexpr size_t kBytes = 64 << 20;
  // new char[] leaves the bytes unset, so the block takes address space here but is not resident
  // until it is written.
  std::unique_ptr<char[]> block(new char[kBytes]);
  // One write in every 4096 bytes is enough to make the kernel back each page with memory.
  for (size_t i = 0; i < kBytes; i += 4096) block[i] = static_cast<char>(i);
  std::optional<ProcStat> after = ReadProcStat();
  ASSERT_TRUE(after);
  // The 4 MiB of slack allows for other pages of the process that go in the meantime.
  EXPECT_GE(after->residentBytes - before->residentBytes, kBytes - (4 << 20));
  EXPECT_GE(after->virtualBytes - before->virtualBytes, kBytes);
  // Reading a byte back keeps the block in use until after the second reading; 4096 cut to a char
  // is 0.
  EXPECT_EQ(block[4096], static_cast<char>(4096));

  // CPU time as getrusage counts it, to the kernel's tick.
  timespec start{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
  // Volatile, so that the loop's arithmetic can't be optimised away.
  volatile double sink = 0;
  // Spins for 300 ms of the process's CPU time rather than of wall time, so a busy machine makes
  // the test longer but not the CPU time it measures.
  for (timespec now = start;
       (now.tv_sec - start.tv_sec) * 1'000'000'000L + (now.tv_nsec - start.tv_nsec) < 300'000'000L;
       clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now)) {
    sink = sink + std::sqrt(static_cast<double>(now.tv_nsec));
  }
  std::optional<ProcStat> spun = ReadProcStat();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  ASSERT_TRUE(spun);
  const double rusageSeconds =
      static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  // Less than the 0.3 s spun, since utime and stime are counted in whole ticks.
  EXPECT_GE(spun->cpuSeconds - after->cpuSeconds, 0.25);
  EXPECT_NEAR(spun->cpuSeconds, rusageSeconds, 0.05);
}

TEST(CountOpenFdsTest, CountsExactlyWhatIsOpen) {
  const int base = CountOpenFds();
  ASSERT_GE(base, 3);  // at least the standard streams
  std::vector<int> fds;
  for (int i = 0; i < 5; ++i) fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  // A failed open would put -1 in the list and leave the count short here.
  EXPECT_EQ(CountOpenFds(), base + 5);
  for (int fd : fds) close(fd);
  EXPECT_EQ(CountOpenFds(), base);
}

// The value of an unlabelled sample `name` in `text`; NaN when missing.
double sampleOf(const std::string& text, const std::string& name) {
  // The newline in front passes over the "# TYPE" lines, where the name comes later in the line,
  // and the space behind passes over longer names and labelled samples.
  size_t at = text.find("\n" + name + " ");
  // NaN equals nothing, itself included, so a missing sample fails the caller's comparison.
  if (at == std::string::npos) return std::nan("");
  return std::stod(text.substr(at + name.size() + 2));
}

TEST(AddProcessMetricsTest, ExportsTheStandardSeriesReadAtScrapeTime) {
  Registry registry;
  AddProcessMetrics(&registry);
  const std::string first = registry.Text();
  for (const char* type :
       {"# TYPE process_cpu_seconds_total counter\n",
        "# TYPE process_resident_memory_bytes gauge\n",
        "# TYPE process_virtual_memory_bytes gauge\n", "# TYPE process_open_fds gauge\n",
        "# TYPE process_max_fds gauge\n", "# TYPE process_start_time_seconds gauge\n"}) {
    EXPECT_NE(first.find(type), std::string::npos) << type << first;
  }
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(sampleOf(first, "process_max_fds"), static_cast<double>(limit.rlim_cur));
  EXPECT_NEAR(sampleOf(first, "process_resident_memory_bytes"), statusBytes("VmRSS"), 1 << 20);

  // Each scrape reads anew.
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // The first scrape was taken before the open, so the two differ by exactly this descriptor.
  EXPECT_EQ(sampleOf(registry.Text(), "process_open_fds"), sampleOf(first, "process_open_fds") + 1);
  close(fd);
}

}  // namespace
}  // namespace kelo::ops
