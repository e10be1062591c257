#include "base/quota_cpus.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelo::base {
namespace {

// Only a quota that leaves CPUs of the mask unused narrows the process:
// without one the scheduler may move a thread to an idle CPU freely, and a
// mask no wider than the quota gives a thread nowhere to leave its slices.
TEST(QuotaCpusTest, OnlyAQuotaSmallerThanTheMaskNarrows) {
  struct Case {
    const char* name;
    double quota;
    size_t affinity, cpus;
    bool narrows;
  } const kCases[] = {
      {"no quota", 0, 15, 15, false},
      {"one CPU of three", 1.0, 3, 1, true},
      {"1.5 CPUs of fifteen", 1.5, 15, 2, true},
      {"quota as wide as the mask", 2.0, 2, 2, false},
      {"quota wider than the mask", 4.0, 2, 2, false},
      {"mask unknown", 1.0, 0, 1, false},
  };
  for (const Case& c : kCases) {
    CpuBudget b;
    b.quota = c.quota;
    b.affinity = c.affinity;
    b.cpus = c.cpus;
    EXPECT_EQ(NarrowsToQuota(b), c.narrows) << c.name;
  }
}

// The CPUs are the mask's in turn from the one the process runs on.
TEST(QuotaCpusTest, TakesTheMasksCpusFromTheCurrentOne) {
  const std::vector<int> mask = {9, 11, 12};
  struct Case {
    int current;
    size_t count;
    std::vector<int> want;
  } const kCases[] = {
      {11, 1, {11}},       {11, 2, {11, 12}},    {12, 2, {12, 9}},
      {9, 3, {9, 11, 12}}, {12, 5, {12, 9, 11}},  // never more than the mask
      {3, 2, {9, 11}},                            // running outside the mask: from its first CPU
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(QuotaCpus(mask, c.current, c.count), c.want)
        << "from " << c.current << ", " << c.count;
  }
}

}  // namespace
}  // namespace kelo::base
