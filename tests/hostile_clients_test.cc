// The real service against clients that stall, hold memory, smuggle requests
// or send signals, with time-outs short enough to watch: each must cost the
// service little and lock nobody else out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/http_client.h"
#include "tests/support/kelo_instance.h"
#include "tests/support/metrics_scrape.h"
#include "tests/support/raw_socket.h"
#include "tests/support/wait_until.h"
#include "tests/support/watched_service.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing_support::ConnectLoopback;
using testing_support::HttpGet;
using testing_support::KeloInstance;
using testing_support::MetricSample;
using testing_support::ReadAll;
using testing_support::SendAll;
using testing_support::WatchedService;

constexpr int kTimeoutSeconds = 1;

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class HostileClientsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new WatchedService(KELO_BINARY, KELO_SOURCE_DIR, kTimeoutSeconds);
  }

  static void TearDownTestSuite() { delete service_; }

  static KeloInstance& kelo() { return service_->kelo(); }
  static std::string url(const std::string& path) { return kelo().BaseUrl() + path; }

  static WatchedService* service_;
};

WatchedService* HostileClientsTest::service_ = nullptr;

TEST_F(HostileClientsTest, NoBodyIsReadAsTheNextRequest) {
  struct Case {
    const char* version;
    const char* coding;
    int status;
  };
  const Case kCases[] = {
      {"1.1", "chunked, identity", 501},
      {"1.1", "chunked, chunked", 501},
      {"1.1", "gzip", 501},
      {"1.1", "identity", 501},
      {"1.1", "xchunked", 501},
      {"1.1", "gzip, chunked", 501},
      {"1.0", "chunked", 400},
  };
  const double before =
      MetricSample(service_->Metrics(), "kelo_http_rejected_requests_total{status=\"501\"}");
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.coding);
    const int fd = ConnectLoopback(kelo().httpPort());
    ASSERT_GE(fd, 0);
    // Read as anything but chunked, the body is a second, smuggled request.
    SendAll(fd, std::string("POST /rlg?r=1 HTTP/") + c.version +
                    "\r\nHost: x\r\nConnection: keep-alive\r\nTransfer-Encoding: " + c.coding +
                    "\r\n\r\nGET /rlg?r=2 HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string got = ReadAll(fd);
    ::close(fd);
    EXPECT_EQ(got.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << got;
    EXPECT_EQ(count(got, "\r\nDate: "), 1u) << got;  // one answer, with a Date each
  }
  EXPECT_EQ(MetricSample(service_->Metrics(), "kelo_http_rejected_requests_total{status=\"501\"}") -
                before,
            6);
}

TEST_F(HostileClientsTest, StalledClientsAreClosedAndLockNobodyOut) {
  // Half-sent headers, half-sent bodies and clients that never read: none
  // of them may hold its descriptor past its time-out.
  constexpr int kEach = 100;
  const double timedOut =
      MetricSample(service_->Metrics(), "kelo_http_timed_out_connections_total");
  std::vector<int> stalled;
  for (int i = 0; i < kEach; ++i) {
    for (const std::string& start :
         {std::string("GET /rlg?r=1 HTTP/1.1\r\nHost: x\r\nX-a: b\r\n"),
          std::string("POST /rlg HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nr=1")}) {
      const int fd = ConnectLoopback(kelo().httpPort());
      ASSERT_GE(fd, 0);
      SendAll(fd, start);
      stalled.push_back(fd);
    }
  }
  // The operators and other readers still get in meanwhile.
  EXPECT_EQ(HttpGet(url("/rlg?r=1"), 5).status, 200);
  EXPECT_EQ(HttpGet(testing_support::LoopbackUrl(service_->metricsPort(), "/healthz"), 5).status,
            200);
  // Each is held as a request until its time-out, which on a loaded machine
  // may already have closed the first of them.
  double heldOrTimedOut = 0;
  testing_support::WaitUntil(
      [&] {
        const std::string text = service_->Metrics();
        heldOrTimedOut = MetricSample(text, "kelo_http_connections{state=\"request\"}") +
                         MetricSample(text, "kelo_http_timed_out_connections_total") - timedOut;
        return heldOrTimedOut >= 2 * kEach;
      },
      seconds(kTimeoutSeconds), milliseconds(20));
  EXPECT_GE(heldOrTimedOut, 2 * kEach);
  // The sweep runs four times a time-out; a second more of slack for the
  // loaded machine.
  EXPECT_TRUE(service_->SettlesAt("http", 0, seconds(2 * kTimeoutSeconds + 1)));
  EXPECT_GE(MetricSample(service_->Metrics(), "kelo_http_timed_out_connections_total") - timedOut,
            2 * kEach);
  for (int fd : stalled) {
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), 0);  // closed, nothing said
    ::close(fd);
  }
}

TEST_F(HostileClientsTest, MaximalHeadersAwaitingABodyHoldLittle) {
  // Each client sends the most header the service keeps (just under 32 KiB
  // in 99 fields beside Host) and a promise of a body that never comes.
  std::string fields;
  for (int i = 0; fields.size() + 400 < 32 * 1024 - 200 && i < 98; ++i) {
    fields += "X-F" + std::to_string(i) + ": " + std::string(300, 'v') + "\r\n";
  }
  const std::string request =
      "POST /rlg HTTP/1.1\r\nHost: x\r\n" + fields + "Content-Length: 10\r\n\r\n";
  ASSERT_LT(request.size(), 32u * 1024);
  constexpr int kClients = 100;
  // Returns how much resident memory kClients such clients add while they
  // are held.
  auto hold = [&request] {
    const long before = testing_support::ResidentKb(kelo().pid());
    std::vector<int> waiting;
    for (int i = 0; i < kClients; ++i) {
      const int fd = ConnectLoopback(kelo().httpPort());
      EXPECT_GE(fd, 0);
      SendAll(fd, request);
      waiting.push_back(fd);
    }
    // All of them held at once.
    (void)testing_support::WaitUntil(
        [&] {
          return MetricSample(service_->Metrics(), "kelo_http_connections{state=\"request\"}") >=
                 kClients;
        },
        milliseconds(500 * kTimeoutSeconds), milliseconds(10));
    const long held = testing_support::ResidentKb(kelo().pid());
    for (int fd : waiting) ::close(fd);
    EXPECT_TRUE(service_->SettlesAt("http", 0, seconds(2)));
    return held - before;
  };
  // Two header caps per client: the header as stored, and the connection
  // with what the allocator rounds up; the tiny fields that once cost 16
  // times their size never get that far. Each event loop's allocator also
  // takes some memory from the system the first time (the loops are one per
  // core), and AddressSanitizer holds freed memory back for a while.
#if defined(__SANITIZE_ADDRESS__)
  constexpr long kPerClientKb = 8 * 32;
#else
  constexpr long kPerClientKb = 2 * 32;
#endif
  const long firstTimeKb = 1024 * std::max(1u, std::thread::hardware_concurrency());
  const long first = hold();
  EXPECT_LT(first, kClients * kPerClientKb + firstTimeKb);
  // Once the allocator has its memory, the clients alone.
  const long second = hold();
  EXPECT_LT(second, kClients * kPerClientKb) << first << " kB in the first round";

  std::string tiny = "POST /rlg HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n";
  for (int i = 0; i < 200; ++i) tiny += "a:\r\n";
  EXPECT_EQ(testing_support::Exchange(kelo().httpPort(), tiny + "\r\n").rfind("HTTP/1.1 431", 0),
            0u);
}

TEST_F(HostileClientsTest, HangUpAndUserSignalsDoNotStopIt) {
  for (int signal : {SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE}) {
    ASSERT_EQ(::kill(kelo().pid(), signal), 0);
  }
  // Once none is pending, each has been handled; one that ended the process
  // would leave no one to answer.
  EXPECT_TRUE(
      testing_support::WaitUntil([] { return !testing_support::SignalsPending(kelo().pid()); }));
  EXPECT_EQ(HttpGet(url("/rlg?r=1"), 5).status, 200);
  EXPECT_TRUE(kelo().Running());
}

}  // namespace
