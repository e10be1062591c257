// The whole service as one object in this process: started on the fixture
// archive, asked over its real listeners, stopped, and started again, so
// that the sanitizers see every thread it runs begin and end.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "server/handlers/page_template.h"
#include "server/service.h"
#include "store/leveldb_adapter.h"
#include "tests/support/child_process.h"
#include "tests/support/fcgi_request.h"
#include "tests/support/fixture_archive.h"
#include "tests/support/http_client.h"
#include "tests/support/kelo_instance.h"
#include "tests/support/raw_socket.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace {

using std::chrono::milliseconds;
using testing_support::ConnectLoopback;
using testing_support::HttpGet;
using testing_support::HttpResult;
using testing_support::LoopbackUrl;
using testing_support::ReadAll;
using testing_support::TempDir;

// Returns null, with the failure recorded, if the page template does not load, so callers must
// check the pointer before using it. The working directory has to be filled first, because the
// template, the database and the static files are all named by paths under `dir`.
std::unique_ptr<kelo::Service> startService(const std::string& dir) {
  std::filesystem::create_directories(dir);
  testing_support::PrepareWorkDir(dir, KELO_SOURCE_DIR);
  std::unique_ptr<kelo::PageTemplate> page;
  if (vesk::Error err = kelo::PageTemplate::Load(dir + "/tmpl/index.html", &page)) {
    ADD_FAILURE() << err.Text();
    return nullptr;
  }
  kelo::Service::Options options;
  // Port 0 has the kernel choose a free port for each listener, so runs cannot collide on a fixed
  // one; the test reads the chosen numbers back from the service.
  options.http = "127.0.0.1:0";
  options.fcgi = "tcp://127.0.0.1:0";
  options.metrics = "127.0.0.1:0";
  options.httpThreads = 2;
  // The braces make the shift happen in size_t: 8 << 20 is 8388608 bytes (8 MiB), and the card
  // cache below gets 1048576 (1 MiB).
  options.lyricCacheBytes = size_t{8} << 20;
  options.cardCacheBytes = size_t{1} << 20;
  options.databaseDir = dir + "/kelo.db";
  options.staticDir = dir + "/pub/";
  std::unique_ptr<kelo::Service> service;
  // Ownership of the page moves into the call, so `page` must not be used after it.
  if (vesk::Error err = kelo::Service::Start(options, std::move(page), &service)) {
    ADD_FAILURE() << err.Text();
  }
  return service;
}

TEST(InProcessServiceTest, StartsServesAndStopsTwiceInOneProcess) {
  std::string firstAnswer;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    std::unique_ptr<kelo::Service> service = startService(dir.Sub("kelo"));
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(testing_support::WaitHealthy(service->MetricsPort(), std::chrono::seconds(10)));

    HttpResult seeded = HttpGet(LoopbackUrl(service->HttpPort(), "/rlg?r=42"));
    EXPECT_EQ(seeded.status, 200);
    EXPECT_NE(seeded.body.find("\"Seed\":42"), std::string::npos) << seeded.body;
    if (round == 0) firstAnswer = seeded.body;
    EXPECT_EQ(seeded.body, firstAnswer) << "the same seed gives the same lyric";
    EXPECT_EQ(HttpGet(LoopbackUrl(service->HttpPort(), "/rlg")).status, 200);
    EXPECT_EQ(HttpGet(LoopbackUrl(service->HttpPort(), "/?r=7")).status, 200);

    int fcgi = ConnectLoopback(service->FcgiPort());
    ASSERT_GE(fcgi, 0);
    const std::string request = testing_support::FcgiRequest("/rlg?r=42");
    ASSERT_EQ(::write(fcgi, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string answer = ReadAll(fcgi);
    ::close(fcgi);
    EXPECT_NE(answer.find("\"Seed\":42"), std::string::npos) << answer;
    EXPECT_NE(HttpGet(LoopbackUrl(service->MetricsPort(), "/metrics")).body.find("kelo_ready 1"),
              std::string::npos);

    // As the command waits for a failure beside its signals: a service that
    // serves has none, and the wait ends when a stop signal asks.
    std::thread signalTaker([&service] { service->StopWaiting(); });
    EXPECT_FALSE(service->WaitForFailure());
    signalTaker.join();

    // A kept connection and a FastCGI connection that never sends: the stop
    // must end them both rather than wait on them.
    int idleHttp = ConnectLoopback(service->HttpPort());
    int silentFcgi = ConnectLoopback(service->FcgiPort());
    ASSERT_GE(idleHttp, 0);
    ASSERT_GE(silentFcgi, 0);
    const int httpPort = service->HttpPort();
    const auto asked = std::chrono::steady_clock::now();
    service->Stop(milliseconds(300));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
    EXPECT_FALSE(testing_support::WaitForTcpPort(httpPort, 100)) << "still accepting";
    service.reset();
    EXPECT_EQ(ReadAll(idleHttp), "");
    EXPECT_EQ(ReadAll(silentFcgi), "");
    ::close(idleHttp);
    ::close(silentFcgi);
  }
}

size_t entriesIn(const char* dir) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    (void)entry;
    ++n;
  }
  return n;
}

// Reads FastCGI records from `fd` up to the END_REQUEST record, or to the
// end of the stream; returns the bytes read.
std::string readFcgiAnswer(int fd) {
  std::string got;
  for (size_t at = 0;;) {
    while (got.size() < at + 8) {
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(got[at + i]); };
    const bool end = byte(1) == 3;
    at += 8 + (size_t{byte(4)} << 8 | byte(5)) + byte(6);
    if (end) {
      while (got.size() < at) {
        char buf[256];
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, at - got.size()));
        if (n <= 0) return got;
        got.append(buf, static_cast<size_t>(n));
      }
      return got;
    }
  }
}

// Twenty whole lives of the service in one process, each ended while
// clients hold connections open on both public listeners, some waiting for
// their first request and some kept after an answer: every stop ends them
// rather than waiting for them, and leaves no thread and no descriptor
// behind, whether it has a grace (Stop) or none (the destructor). The
// sanitizers' builds run it too, so that a part that is not freed or a
// thread that outlives its owner fails it there.
TEST(InProcessServiceTest, StartsAndStopsTwentyTimesWithIdleConnectionsOpen) {
  TempDir dir;
  // ThreadSanitizer starts a thread of its own with the first one the
  // process makes: it is there before the count.
  std::thread([] {}).join();
  const size_t threadsBefore = entriesIn("/proc/self/task");
  const size_t descriptorsBefore = entriesIn("/proc/self/fd");
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::unique_ptr<kelo::Service> service = startService(dir.Sub("kelo" + std::to_string(round)));
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(testing_support::WaitHealthy(service->MetricsPort(), std::chrono::seconds(20)));

    const int idleHttp = ConnectLoopback(service->HttpPort());
    const int keptHttp = ConnectLoopback(service->HttpPort());
    const int silentFcgi = ConnectLoopback(service->FcgiPort());
    const int keptFcgi = ConnectLoopback(service->FcgiPort());
    for (int fd : {idleHttp, keptHttp, silentFcgi, keptFcgi}) ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing_support::SendAll(keptHttp, "GET /rlg?r=42 HTTP/1.1\r\nHost: a\r\n\r\n"));
    const std::string request = testing_support::FcgiRequest("/rlg?r=42", /*keep=*/true);
    ASSERT_TRUE(testing_support::SendAll(keptFcgi, request));
    const std::string fcgiAnswer = readFcgiAnswer(keptFcgi);
    EXPECT_NE(fcgiAnswer.find("\"Seed\":42"), std::string::npos) << fcgiAnswer;
    // The kept HTTP connection has had its whole answer once the listener
    // counts it idle again.
    EXPECT_TRUE(testing_support::WaitUntil([&] {
      const std::string m = HttpGet(LoopbackUrl(service->MetricsPort(), "/metrics")).body;
      return m.find("kelo_http_connections{state=\"idle\"} 2\n") != std::string::npos;
    }));

    if (round % 2 == 0) {
      // The silent FastCGI connection counts as a request under way (its
      // front server may have sent one with the connect), so the stop may
      // take its grace, and no more.
      const auto asked = std::chrono::steady_clock::now();
      service->Stop(milliseconds(200));
      EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    } else {
      service.reset();
    }
    // The stop closed every connection, the kept ones after their answer.
    EXPECT_EQ(ReadAll(idleHttp), "");
    EXPECT_NE(ReadAll(keptHttp).find("\"Seed\":42"), std::string::npos);
    EXPECT_EQ(ReadAll(silentFcgi), "");
    EXPECT_EQ(ReadAll(keptFcgi), "");
    for (int fd : {idleHttp, keptHttp, silentFcgi, keptFcgi}) ::close(fd);
    service.reset();
    EXPECT_EQ(entriesIn("/proc/self/task"), threadsBefore) << "threads left running";
    EXPECT_EQ(entriesIn("/proc/self/fd"), descriptorsBefore) << "descriptors left open";
    if (HasFailure()) return;
  }
}

// An archive that cannot give a maximum song number fails the start itself,
// with what kept it, before any listener opens; the command tells the two
// cases apart by the failure Start names.
TEST(InProcessServiceTest, AnArchiveWithoutAMaximumFailsTheStart) {
  struct Case {
    const char* name;
    std::optional<int64_t> maxId;
    kelo::Service::StartFailure failure;
    const char* text;
  };
  const Case kCases[] = {
      {"no maximum", std::nullopt, kelo::Service::StartFailure::kNoMaxId, "key not found"},
      {"maximum 0", 0, kelo::Service::StartFailure::kZeroMaxId, "invalid local-max-id"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = dir.Sub("kelo");
    std::filesystem::create_directories(root);
    testing_support::PrepareWorkDir(root, KELO_SOURCE_DIR, [&c](vesk::KVS* kvs) {
      testing_support::WriteFixtureSongs(kvs);
      if (c.maxId) testing_support::WriteLocalMaxId(kvs, *c.maxId);
    });
    std::unique_ptr<kelo::PageTemplate> page;
    ASSERT_FALSE(kelo::PageTemplate::Load(root + "/tmpl/index.html", &page));
    kelo::Service::Options options;
    options.http = "127.0.0.1:0";
    options.fcgi = "tcp://127.0.0.1:0";
    options.httpThreads = 1;
    options.databaseDir = root + "/kelo.db";
    options.staticDir = root + "/pub/";
    std::unique_ptr<kelo::Service> service;
    kelo::Service::StartFailure failure = kelo::Service::StartFailure::kNone;
    const vesk::Error err = kelo::Service::Start(options, std::move(page), &service, &failure);
    EXPECT_EQ(service, nullptr);
    EXPECT_EQ(failure, c.failure);
    EXPECT_NE(err.Text().find(c.text), std::string::npos) << err.Text();
  }
}

// Each archive answers themes from its own index, built after its own
// warm-up: once a reload has switched, a word only the new archive holds is
// found at once and one only the old archive held is not, and the themed
// requests go on counting across the two.
TEST(InProcessServiceTest, ThemesFollowTheArchiveAcrossAReload) {
  TempDir dir;
  const std::string root = dir.Sub("kelo");
  std::unique_ptr<kelo::Service> service = startService(root);
  ASSERT_NE(service, nullptr);
  {
    std::unique_ptr<vesk::KVS> kvs;
    vesk::Error err = kelo::OpenLevelDB(root + "/kelo.db.other", true, &kvs);
    ASSERT_FALSE(err) << err.Text();
    testing_support::writeSong(kvs.get(), 1, {{"蛍", "蛍が飛ぶ\n川の夜\n"}});
    testing_support::WriteLocalMaxId(kvs.get(), 1);
    (void)kvs->Close();
  }
  ASSERT_TRUE(testing_support::WaitHealthy(service->MetricsPort(), std::chrono::seconds(10)));
  const int port = service->HttpPort();
  const std::string rain = "/rlg?q=%E9%9B%A8&r=1", firefly = "/rlg?q=%E8%9B%8D&r=1";
  // 503 until the first archive's index is built behind its warm-up.
  HttpResult r;
  testing_support::WaitUntil([&] { return (r = HttpGet(LoopbackUrl(port, rain))).status != 503; },
                             std::chrono::seconds(10), milliseconds(10));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("雨が降る"), std::string::npos) << r.body;
  EXPECT_EQ(HttpGet(LoopbackUrl(port, firefly)).status, 404);

  namespace fs = std::filesystem;
  fs::rename(root + "/kelo.db", root + "/kelo.db.swap");
  fs::rename(root + "/kelo.db.other", root + "/kelo.db");
  ASSERT_FALSE(service->Reload());
  r = HttpGet(LoopbackUrl(port, firefly));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("蛍が飛ぶ"), std::string::npos) << r.body;
  EXPECT_EQ(HttpGet(LoopbackUrl(port, rain)).status, 404);
  const std::string metrics = HttpGet(LoopbackUrl(service->MetricsPort(), "/metrics")).body;
  EXPECT_NE(metrics.find("kelo_theme_unmatched_requests_total 2\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("kelo_theme_index_lines 2\n"), std::string::npos) << metrics;
  service->Stop(milliseconds(100));
}

// Reloads back and forth between two archives on one thread while requests
// run and the service stops on another: reloads before the stop switch
// archives, those after it are refused, and the stop ends every thread the
// archives ran, whichever of them was in use.
TEST(InProcessServiceTest, ReloadsBesideRequestsAndAStop) {
  TempDir dir;
  const std::string root = dir.Sub("kelo");
  std::unique_ptr<kelo::Service> service = startService(root);
  ASSERT_NE(service, nullptr);
  {
    std::unique_ptr<vesk::KVS> kvs;
    vesk::Error err = kelo::OpenLevelDB(root + "/kelo.db.other", true, &kvs);
    ASSERT_FALSE(err) << err.Text();
    testing_support::WriteFixtureSongs(kvs.get());
    testing_support::WriteLocalMaxId(kvs.get(), 7);
    (void)kvs->Close();
  }
  ASSERT_TRUE(testing_support::WaitHealthy(service->MetricsPort(), std::chrono::seconds(10)));
  const int port = service->HttpPort();

  std::atomic<bool> done{false};
  std::atomic<int> switched{0}, answered{0};
  std::thread asker([&] {
    testing_support::HttpConnection connection;
    for (int seed = 0; !done.load(); ++seed) {
      const HttpResult r = connection.Get(LoopbackUrl(port, "/rlg?r=" + std::to_string(seed)), 5);
      if (r.ok && r.status == 200) answered.fetch_add(1);
    }
  });
  std::thread reloader([&] {
    namespace fs = std::filesystem;
    for (;;) {
      // mv kelo.db kelo.db.swap && mv kelo.db.other kelo.db, then back.
      fs::rename(root + "/kelo.db", root + "/kelo.db.swap");
      fs::rename(root + "/kelo.db.other", root + "/kelo.db");
      fs::rename(root + "/kelo.db.swap", root + "/kelo.db.other");
      if (vesk::Error err = service->Reload()) {
        if (err.Text().find("stopping") != std::string::npos) return;
        // The archive moved away may still be open, waiting for its
        // requests: the same directory is refused until it is closed.
        continue;
      }
      switched.fetch_add(1);
    }
  });
  (void)testing_support::WaitUntil([&] { return switched.load() >= 4 && answered.load() >= 20; },
                                   std::chrono::seconds(60));
  service->Stop(milliseconds(200));
  reloader.join();
  const vesk::Error afterStop = service->Reload();
  EXPECT_NE(afterStop.Text().find("stopping"), std::string::npos) << afterStop.Text();
  done.store(true);
  asker.join();
  service.reset();
  EXPECT_GE(switched.load(), 4);
  EXPECT_GE(answered.load(), 20);
}

}  // namespace
