// The queue of lyrics composed in advance under load, end to end: over an
// archive whose one song is a 1 MB record, while another client composes
// seeded lyrics, a burst of requests without a seed that arrives after
// warm-up is answered from the queue (ten queued, one in the generator's
// hand) instead of waiting for the generator to compose them one by one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/big_record_archive.h"
#include "tests/support/http_client.h"
#include "tests/support/kelo_instance.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The generator fills the queue in a few milliseconds when a lyric costs
// what the archive's contents call for (all its songs are unusable); two
// seconds leave room for a sanitizer build on a busy machine. Composing by
// reading the whole 1 MB record again on every try, with the seeded client's
// compositions competing, it has made about half the queue by then.
constexpr auto kWarmUp = 2s;
// A lyric from the queue takes a round trip; one the generator has yet to
// compose takes a composition of several tenths of a second. The bound lies
// far above the first and below what a burst costs when the queue was not
// kept full.
constexpr auto kAnswerBound = 1s;
constexpr int kBurst = 11;

TEST(BurstFromQueueTest, AnsweredFromQueueWhileAnotherClientComposes) {
  testing_support::TempDir dir;
  testing_support::PrepareWorkDir(dir.path().string(), KELO_SOURCE_DIR, [](vesk::KVS* kvs) {
    testing_support::WriteBigRecordArchive(kvs);
  });
  testing_support::KeloInstance kelo(KELO_BINARY, dir.path().string(),
                                     testing_support::FcgiListen::kUnix);
  const std::string base = kelo.BaseUrl();

  std::atomic<bool> stop{false};
  std::atomic<int> seeded{0}, seededFailures{0};
  std::thread composer([&] {
    for (int seed = 1; !stop.load(); ++seed) {
      testing_support::HttpResult r =
          testing_support::HttpGet(base + "/rlg?r=" + std::to_string(seed), 120);
      if (r.ok && r.status == 200) {
        ++seeded;
      } else {
        ++seededFailures;
      }
    }
  });
  std::this_thread::sleep_for(kWarmUp);

  std::vector<testing_support::HttpResult> replies(kBurst);
  std::vector<Clock::duration> took(kBurst);
  std::vector<std::thread> burst;
  for (int i = 0; i < kBurst; ++i) {
    burst.emplace_back([&, i] {
      const auto start = Clock::now();
      replies[i] = testing_support::HttpGet(base + "/rlg", 120);
      took[i] = Clock::now() - start;
    });
  }
  for (auto& t : burst) t.join();
  stop = true;
  composer.join();

  const std::regex kQueued(R"(^\{"MaxId":1,"Seed":(\d+),"Body":\[)");
  std::set<std::string> seeds;
  for (int i = 0; i < kBurst; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(replies[i].ok) << replies[i].error;
    EXPECT_EQ(replies[i].status, 200);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(replies[i].body, m, kQueued)) << replies[i].body;
    seeds.insert(m[1].str());
  }
  EXPECT_EQ(seeds.size(), static_cast<size_t>(kBurst));  // each lyric went to one request
  const auto slowest = *std::max_element(took.begin(), took.end());
  EXPECT_LT(slowest, kAnswerBound)
      << "the slowest of " << kBurst << " requests without a seed took "
      << std::chrono::duration<double>(slowest).count() << " s";
  EXPECT_GT(seeded.load(), 0);  // the other client did compose meanwhile
  EXPECT_EQ(seededFailures.load(), 0);
  EXPECT_TRUE(kelo.Running()) << kelo.Output();
}

}  // namespace
