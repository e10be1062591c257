// The real service against hostile and careless FastCGI peers on its
// FastCGI port (any local process can reach it), with nginx in front as
// deployed and time-outs short enough to watch: none of their bytes may end
// the process, hold memory, or lock nginx's requests out.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/fcgi_request.h"
#include "tests/support/http_client.h"
#include "tests/support/kelo_instance.h"
#include "tests/support/metrics_scrape.h"
#include "tests/support/nginx_server.h"
#include "tests/support/raw_socket.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"
#include "tests/support/watched_service.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing_support::ConnectLoopback;
using testing_support::Exchange;
using testing_support::FcgiBegin;
using testing_support::FcgiLength;
using testing_support::FcgiPair;
using testing_support::FcgiRecord;
using testing_support::FcgiRequest;
using testing_support::HttpGet;
using testing_support::KeloInstance;
using testing_support::MetricSample;
using testing_support::ReadAll;
using testing_support::SendAll;
using testing_support::TempDir;
using testing_support::WatchedService;

constexpr int kTimeoutSeconds = 2;
// AddressSanitizer holds freed memory back for a while (its quarantine), so
// that resident memory says nothing of what the service keeps.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryTells = false;
#else
constexpr bool kMemoryTells = true;
#endif
// What a request may hold while its params arrive: the params themselves
// (FcgiReader::kMaxParamsBytes) and the record being read.
constexpr long kParamsCapKb = 64 + 64;

class HostileFcgiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The test holds more connections than the default descriptor limit.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    service_ = new WatchedService(KELO_BINARY, KELO_SOURCE_DIR, kTimeoutSeconds,
                                  {"-public_url=http://kelo.test", "-http_threads=2"});
    const std::string upstream = kelo().NginxFcgiAddress();
    fcgiPort_ = std::stoi(upstream.substr(upstream.rfind(':') + 1));
    nginxDir_ = new TempDir;
    nginx_ = new testing_support::NginxServer(nginxDir_->path(), [&upstream](int port) {
      return "  upstream app { server " + upstream +
             "; keepalive 8; }\n"
             "  server {\n"
             "    listen 127.0.0.1:" +
             std::to_string(port) +
             ";\n"
             "    location / {\n"
             "      fastcgi_param REQUEST_METHOD $request_method;\n"
             "      fastcgi_param REQUEST_URI $request_uri;\n"
             "      fastcgi_param QUERY_STRING $query_string;\n"
             "      fastcgi_keep_conn on;\n"
             "      fastcgi_pass app;\n"
             "    }\n"
             "  }\n";
    });
  }

  static void TearDownTestSuite() {
    delete nginx_;
    delete nginxDir_;
    delete service_;
  }

  void TearDown() override {
    EXPECT_TRUE(kelo().Running()) << kelo().Output();
    EXPECT_TRUE(answering()) << kelo().Output();
  }

  // The service answers over HTTP, over FastCGI directly and through nginx.
  static bool answering() {
    if (HttpGet(kelo().BaseUrl() + "/rlg?r=1", 5).status != 200) return false;
    if (HttpGet(nginx_->BaseUrl() + "/rlg?r=1", 5).status != 200) return false;
    return Exchange(fcgiPort_, FcgiRequest("/rlg?r=1")).find("Status: 200") != std::string::npos;
  }

  // Sends `bytes` on a connection of its own and returns what came back
  // until the service closed it (after our end of sending, if `finish`).
  static std::string exchange(const std::string& bytes, bool finish = true) {
    return Exchange(fcgiPort_, bytes, finish);
  }

  static KeloInstance& kelo() { return service_->kelo(); }

  static WatchedService* service_;
  static TempDir* nginxDir_;
  static testing_support::NginxServer* nginx_;
  static int fcgiPort_;
};

WatchedService* HostileFcgiTest::service_ = nullptr;
TempDir* HostileFcgiTest::nginxDir_ = nullptr;
testing_support::NginxServer* HostileFcgiTest::nginx_ = nullptr;
int HostileFcgiTest::fcgiPort_ = 0;

// The 34-byte message that ended the process (a BEGIN_REQUEST, then params
// whose lengths no memory holds) and its variants: each is refused with 431
// and the service goes on, on every listener.
TEST_F(HostileFcgiTest, ImpossibleParamLengthsAreRefused) {
  struct Case {
    const char* name;
    std::string params;  // the PARAMS records after BEGIN_REQUEST
  };
  const std::string kill = FcgiLength(0x40000000) + FcgiLength(0x40000000) + "ab";
  const Case kCases[] = {
      {"0x40000000/0x40000000", FcgiRecord(4, 1, kill)},
      {"0x3fffffff/0x3fffffff",
       FcgiRecord(4, 1, FcgiLength(0x3fffffff) + FcgiLength(0x3fffffff) + "ab")},
      {"0x7ffffff0/0x10", FcgiRecord(4, 1, FcgiLength(0x7ffffff0) + FcgiLength(0x10) + "ab")},
      {"0x7fffffff/0x7fffffff", FcgiRecord(4, 1, FcgiLength(0x7fffffff) + FcgiLength(0x7fffffff))},
      {"lengths split over two records",
       FcgiRecord(4, 1, kill.substr(0, 3)) + FcgiRecord(4, 1, kill.substr(3))},
      {"after a good pair", FcgiRecord(4, 1, FcgiPair("REQUEST_METHOD", "GET") + kill)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string message = FcgiBegin(1, /*keep=*/true) + c.params;
    if (std::string_view(c.name) == "0x40000000/0x40000000") EXPECT_EQ(message.size(), 34u);
    const std::string answer = exchange(message, /*finish=*/false);
    EXPECT_NE(answer.find("Status: 431"), std::string::npos) << answer;
    EXPECT_TRUE(answering()) << kelo().Output();
  }
}

// Random records, 2,000 connections of them, 16 at a time: the service stays
// up and its heap (anonymous memory; the archive's file pages grow on their
// own while the cache warms) comes back to within 10% of what it was idle.
TEST_F(HostileFcgiTest, RandomRecordsLeaveTheServiceUpAndItsMemoryBack) {
  constexpr int kThreads = 16;
  // `connections` connections of random records, the seeds of the randomness
  // from `seed` on.
  auto attack = [](int connections, uint32_t seed) {
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&next, connections, seed, t] {
        std::mt19937 random(seed + static_cast<uint32_t>(t));
        while (next.fetch_add(1) < connections) {
          std::string bytes;
          const int records = std::uniform_int_distribution<int>(1, 40)(random);
          for (int i = 0; i < records; ++i) {
            const int kind = std::uniform_int_distribution<int>(0, 9)(random);
            const int id = std::uniform_int_distribution<int>(0, 3)(random);
            if (kind == 0) {
              bytes += FcgiBegin(id, random() % 2 == 0, 1 + static_cast<int>(random() % 3));
            } else if (kind < 4) {
              // Pairs with lengths of any size, cut anywhere.
              std::string pairs;
              for (int p = 0; p < 3; ++p) {
                pairs += FcgiLength(random() % 4 == 0 ? random() & 0x7fffffff : random() % 200);
              }
              pairs += std::string(random() % 300, 'x');
              bytes += FcgiRecord(4, id, pairs, static_cast<int>(random() % 8));
            } else {
              std::string content(random() % 600, '\0');
              for (char& c : content) c = static_cast<char>(random());
              // Types of the protocol and beyond it, the version sometimes
              // wrong too.
              std::string record = FcgiRecord(static_cast<int>(random() % 16), id, content,
                                              static_cast<int>(random() % 4));
              if (random() % 20 == 0) record[0] = static_cast<char>(random());
              bytes += record;
            }
          }
          Exchange(fcgiPort_, bytes, /*finish=*/true);
        }
      });
    }
    for (auto& thread : threads) thread.join();
  };
  // Each event loop's allocator takes some memory from the system the first
  // time it is busy: a first round gives it that, and idle is measured after.
  attack(200, 1000);
  ASSERT_TRUE(answering());
  ASSERT_TRUE(service_->SettlesAt("fcgi", 0, seconds(kTimeoutSeconds + 5)));
  const long idleKb = testing_support::StatusKb(kelo().pid(), "VmRSS");
  attack(2000, 0);
  EXPECT_TRUE(answering()) << kelo().Output();
  EXPECT_TRUE(service_->SettlesAt("fcgi", 0, seconds(kTimeoutSeconds + 5)));
  const long afterKb = testing_support::StatusKb(kelo().pid(), "VmRSS");
  if (kMemoryTells)
    EXPECT_LE(afterKb, idleKb * 11 / 10) << "idle " << idleKb << " kB, after " << afterKb << " kB";
}

// 1,100 connections that never send a byte are all closed within the
// header time-out (and the sweep's second), and nginx's requests are
// answered meanwhile.
TEST_F(HostileFcgiTest, IdleConnectionsAreClosedWhileNginxIsAnswered) {
  constexpr int kIdle = 1100;
  std::vector<pollfd> idle;
  const auto opened = steady_clock::now();
  for (int i = 0; i < kIdle; ++i) {
    const int fd = ConnectLoopback(fcgiPort_);
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back({fd, POLLIN, 0});
  }
  int answered = 0;
  for (int i = 0; i < 10; ++i) answered += HttpGet(nginx_->BaseUrl() + "/rlg?r=3", 5).status == 200;
  EXPECT_EQ(answered, 10);
  size_t closed = 0;
  const auto deadline = opened + seconds(kTimeoutSeconds + 2);
  while (closed < idle.size() && steady_clock::now() < deadline) {
    if (::poll(idle.data(), idle.size(), 100) <= 0) continue;
    for (pollfd& p : idle) {
      if (p.fd < 0 || p.revents == 0) continue;
      char byte;
      EXPECT_EQ(::recv(p.fd, &byte, 1, 0), 0);
      ::close(p.fd);
      p.fd = -1;
      ++closed;
    }
  }
  const auto took = steady_clock::now() - opened;
  EXPECT_EQ(closed, idle.size());
  EXPECT_GE(took, seconds(kTimeoutSeconds) - milliseconds(100));
  for (pollfd& p : idle) {
    if (p.fd >= 0) ::close(p.fd);
  }
}

// Params past the cap, as one 300 MB value or as many records of pairs: the
// request is refused with 431 as soon as the cap is passed, and the
// service's peak memory meanwhile grows by no more than twice the cap.
TEST_F(HostileFcgiTest, HugeParamsAreRefusedWithinTwiceTheCap) {
  ASSERT_TRUE(service_->SettlesAt("fcgi", 0, seconds(10)));
  struct Case {
    const char* name;
    std::string first;  // then records of 'v' until the service stops taking them
    bool declared;      // the first record declares the whole length
  };
  const Case kCases[] = {
      {"one value of 300 MB", FcgiRecord(4, 1, FcgiLength(4) + FcgiLength(300u << 20) + "HTTP"),
       true},
      {"pairs of 8 kB in many records", FcgiRecord(4, 1, FcgiPair("HTTP_A", "b")), false},
  };
  // The first rounds of each give the allocators of the two loops what they
  // take from the system the first time; the third, on the loop of the
  // first, is measured.
  for (int round = 0; round < 3 * static_cast<int>(std::size(kCases)); ++round) {
    const Case& c = kCases[round / 3];
    const bool measured = round % 3 == 2;
    SCOPED_TRACE(c.name);
    // Anonymous memory only (the heap): the archive's file pages grow on
    // their own while the service warms its cache. Sampled every
    // millisecond for its peak.
    const long before = testing_support::StatusKb(kelo().pid(), "RssAnon");
    std::atomic<bool> attacking{true};
    std::atomic<long> peak{before};
    std::thread sampling([&] {
      while (attacking.load()) {
        peak = std::max(peak.load(), testing_support::StatusKb(kelo().pid(), "RssAnon"));
        // The sampling rate, not a wait for anything.
        std::this_thread::sleep_for(milliseconds(1));
      }
    });
    const int fd = ConnectLoopback(fcgiPort_);
    std::string chunk;
    if (c.declared) {
      chunk = FcgiRecord(4, 1, std::string(65535, 'v'));
    } else {
      const std::string pair = FcgiPair("HTTP_X", std::string(8000, 'v'));
      chunk = FcgiRecord(4, 1, pair + pair + pair + pair + pair + pair + pair + pair);
    }
    SendAll(fd, FcgiBegin(1, true) + c.first);
    // Up to 300 MB, until the service has closed (it drops what comes after
    // its answer for a while first).
    size_t sent = 0;
    while (sent < (300u << 20) && SendAll(fd, chunk)) sent += chunk.size();
    const std::string answer = ReadAll(fd);
    ::close(fd);
    EXPECT_NE(answer.find("Status: 431"), std::string::npos) << answer.substr(0, 200);
    attacking = false;
    sampling.join();
    if (kMemoryTells && measured) {
      EXPECT_LE(peak - before, 2 * kParamsCapKb)
          << "before " << before << " kB, peak " << peak << " kB";
    }
    EXPECT_TRUE(service_->SettlesAt("fcgi", 0, seconds(kTimeoutSeconds + 5)));
  }
}

// Management records of every type (and the request types sent as
// management), 4M of them over four connections whose answers are read:
// each is answered, and none keeps memory once its connection has gone.
TEST_F(HostileFcgiTest, ManagementRecordsOfEveryTypeKeepNoMemory) {
  ASSERT_TRUE(service_->SettlesAt("fcgi", 0, seconds(10)));
  const long idleKb = testing_support::StatusKb(kelo().pid(), "RssAnon");
  constexpr size_t kPerConnection = 1 << 20;
  std::string block;
  for (int type = 0; type < 256; ++type) {
    if (type == 9) continue;  // GET_VALUES answered with its result instead
    block += FcgiRecord(type, 0, "");
  }
  std::vector<std::thread> threads;
  std::atomic<size_t> answers{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      const int fd = ConnectLoopback(fcgiPort_);
      std::thread reading([fd, &answers] { answers += ReadAll(fd).size() / 16; });
      for (size_t sent = 0; sent + 255 <= kPerConnection; sent += 255) SendAll(fd, block);
      SendAll(fd, FcgiRecord(9, 0, FcgiPair("FCGI_MPXS_CONNS", "")));
      ::shutdown(fd, SHUT_WR);
      reading.join();
      ::close(fd);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_GE(answers.load(), 4 * (kPerConnection - 255));
  EXPECT_TRUE(service_->SettlesAt("fcgi", 0, seconds(10)));
  const long afterKb = testing_support::StatusKb(kelo().pid(), "RssAnon");
  // libfcgi kept 64 bytes for each such record: 256 MiB here.
  if (kMemoryTells)
    EXPECT_LE(afterKb - idleKb, 4 * 1024) << "idle " << idleKb << " kB, after " << afterKb << " kB";
}

}  // namespace
