// The real binary reloading its archive on SIGHUP under load: the operator's
// procedure of moving a new archive into place and signalling, failed
// reloads that keep the archive in use, and a reload beside a stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "store/leveldb_adapter.h"
#include "tests/support/fixture_archive.h"
#include "tests/support/http_client.h"
#include "tests/support/kelo_instance.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::KeloInstance;

constexpr char kBinary[] = KELO_BINARY;
constexpr char kSourceDir[] = KELO_SOURCE_DIR;

// An archive of the fixture songs whose maximum is `maxId`, which tells its
// answers apart: "/rlg" names it in "MaxId".
void writeArchive(const fs::path& dir, int64_t maxId) {
  std::unique_ptr<vesk::KVS> kvs;
  vesk::Error err = kelo::OpenLevelDB(dir.string(), /*createIfMissing=*/true, &kvs);
  ASSERT_FALSE(err) << err.Text();
  testing_support::WriteFixtureSongs(kvs.get());
  testing_support::WriteLocalMaxId(kvs.get(), maxId);
  (void)kvs->Close();
}

// Clients asking "/rlg?r=N" over kept-alive connections until stopped,
// counting the answers by the archive they came from and every failure.
class Load {
 public:
  Load(int port, int clients) {
    for (int c = 0; c < clients; ++c) {
      threads_.emplace_back([this, port, c] {
        testing_support::HttpConnection connection;
        static const std::regex kMaxId("\"MaxId\":([0-9]+)");
        for (int64_t seed = c; !stop_.load(); seed += 97) {
          const testing_support::HttpResult r = connection.Get(
              testing_support::LoopbackUrl(port, "/rlg?r=" + std::to_string(seed)), 10);
          std::smatch m;
          std::lock_guard<std::mutex> lock(mu_);
          if (!r.ok || r.status != 200 || !std::regex_search(r.body, m, kMaxId)) {
            failures_.push_back(r.ok ? std::to_string(r.status) + " " + r.body.substr(0, 80)
                                     : r.error);
            continue;
          }
          ++byMaxId_[std::stoll(m[1].str())];
          last_ = std::stoll(m[1].str());
        }
      });
    }
  }
  ~Load() { Stop(); }
  void Stop() {
    stop_.store(true);
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // Waits until answers come from the archive of `maxId` and no other for a
  // while (the last 50 answers); false after 30 s.
  bool WaitFor(int64_t maxId) {
    int64_t seenSince = -1;
    return testing_support::WaitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(mu_);
          const int64_t total = Total();
          if (last_ == maxId && seenSince < 0) seenSince = total;
          if (last_ != maxId) seenSince = -1;
          return seenSince >= 0 && total - seenSince >= 50;
        },
        30s);
  }
  std::map<int64_t, int64_t> byMaxId() {
    std::lock_guard<std::mutex> lock(mu_);
    return byMaxId_;
  }
  std::vector<std::string> failures() {
    std::lock_guard<std::mutex> lock(mu_);
    return failures_;
  }

 private:
  int64_t Total() const {
    int64_t n = 0;
    for (const auto& [id, count] : byMaxId_) n += count;
    return n;
  }

  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<int64_t, int64_t> byMaxId_;
  int64_t last_ = -1;
  std::vector<std::string> failures_;
  std::vector<std::thread> threads_;
};

// Waits until the service's log holds `text` `count` times; false after 30 s.
bool waitForLog(KeloInstance& kelo, const std::string& text, size_t count = 1) {
  return testing_support::WaitUntil(
      [&] {
        const std::string out = kelo.Output();
        size_t n = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
        return n >= count;
      },
      30s, 20ms);
}

class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::PrepareWorkDir(dir_.path().string(), kSourceDir);
    writeArchive(dir_.path() / "kelo.db.new", 7);
  }
  fs::path db() const { return dir_.path() / "kelo.db"; }
  testing_support::TempDir dir_;
};

// The documented procedure, there and back under load, with failed reloads
// between: every answer comes whole from one archive, and none fails.
TEST_F(ReloadTest, SwapsArchivesUnderLoadAndKeepsTheOldOneOnFailure) {
  KeloInstance kelo(kBinary, dir_.path().string(), testing_support::FcgiListen::kTcp);
  Load load(kelo.httpPort(), 16);
  ASSERT_TRUE(load.WaitFor(testing_support::kFixtureMaxId));

  // mv kelo.db kelo.db.old && mv kelo.db.new kelo.db && kill -HUP <pid>
  fs::rename(db(), dir_.path() / "kelo.db.old");
  fs::rename(dir_.path() / "kelo.db.new", db());
  ASSERT_EQ(kill(kelo.pid(), SIGHUP), 0);
  ASSERT_TRUE(waitForLog(kelo, "Reloaded")) << kelo.Output();
  EXPECT_TRUE(load.WaitFor(7)) << kelo.Output();
  // The old archive is closed once its requests end.
  EXPECT_TRUE(waitForLog(kelo, "Closed the archive replaced by a reload (maximum 5"))
      << kelo.Output();

  // The same directory again is locked by the archive in use: refused.
  ASSERT_EQ(kill(kelo.pid(), SIGHUP), 0);
  ASSERT_TRUE(waitForLog(kelo, "failed, still serving the archive maximum 7")) << kelo.Output();

  // An archive without a maximum is refused too.
  fs::rename(db(), dir_.path() / "kelo.db.7");
  std::unique_ptr<vesk::KVS> kvs;
  ASSERT_FALSE(kelo::OpenLevelDB(db().string(), true, &kvs));
  testing_support::WriteFixtureSongs(kvs.get());
  (void)kvs->Close();
  ASSERT_EQ(kill(kelo.pid(), SIGHUP), 0);
  ASSERT_TRUE(waitForLog(kelo, "failed, still serving the archive maximum 7", 2)) << kelo.Output();
  EXPECT_TRUE(load.WaitFor(7));

  // Back to the first one.
  fs::remove_all(db());
  fs::rename(dir_.path() / "kelo.db.old", db());
  ASSERT_EQ(kill(kelo.pid(), SIGHUP), 0);
  ASSERT_TRUE(waitForLog(kelo, "Reloaded", 2)) << kelo.Output();
  EXPECT_TRUE(load.WaitFor(testing_support::kFixtureMaxId));
  EXPECT_TRUE(waitForLog(kelo, "Closed the archive replaced by a reload (maximum 7"))
      << kelo.Output();

  load.Stop();
  EXPECT_TRUE(load.failures().empty())
      << load.failures().size() << " failures, the first: " << load.failures().front();
  const std::map<int64_t, int64_t> counts = load.byMaxId();
  for (const auto& [maxId, count] : counts) {
    EXPECT_TRUE(maxId == 5 || maxId == 7) << "an answer from an archive of maximum " << maxId;
  }
  EXPECT_GT(counts.at(5), 0);
  EXPECT_GT(counts.at(7), 0);
  EXPECT_TRUE(kelo.Running());

  // The archive in use closes with the service, not as one a reload
  // replaced: the log names each of the two replaced ones once.
  kelo.Stop();
  const std::string out = kelo.Output();
  EXPECT_NE(out.find("Closed the archive (maximum 5"), std::string::npos) << out;
  size_t replaced = 0;
  for (size_t at = out.find("replaced by a reload"); at != std::string::npos;
       at = out.find("replaced by a reload", at + 1)) {
    ++replaced;
  }
  EXPECT_EQ(replaced, 2u) << out;
}

// A reload and a stop at once: the service stops in order either way.
TEST_F(ReloadTest, ReloadBesideAStopEndsCleanly) {
  KeloInstance kelo(kBinary, dir_.path().string(), testing_support::FcgiListen::kTcp);
  Load load(kelo.httpPort(), 4);
  ASSERT_TRUE(load.WaitFor(testing_support::kFixtureMaxId));
  fs::rename(db(), dir_.path() / "kelo.db.old");
  fs::rename(dir_.path() / "kelo.db.new", db());
  ASSERT_EQ(kill(kelo.pid(), SIGHUP), 0);
  ASSERT_EQ(kill(kelo.pid(), SIGTERM), 0);
  ASSERT_TRUE(waitForLog(kelo, "Stopped.")) << kelo.Output();
  load.Stop();
  EXPECT_EQ(kelo.Output().find("Check failure"), std::string::npos) << kelo.Output();
}

}  // namespace
