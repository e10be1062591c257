// Many clients on the real service: when descriptors run out, connections
// idle the longest make room and a fresh client is still answered.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/http_client.h"
#include "tests/support/kelo_instance.h"
#include "tests/support/raw_socket.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace {

using testing_support::FcgiListen;
using testing_support::HttpGet;
using testing_support::KeloInstance;
using testing_support::TempDir;

// This process holds one end of every connection: raises its own descriptor
// limit to the most it may have, and returns that most; under 2,500 the
// crowd cannot be made.
rlim_t raiseOwnDescriptorLimit() {
  rlimit own{};
  if (::getrlimit(RLIMIT_NOFILE, &own) != 0) return 0;
  own.rlim_cur = own.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &own) != 0) return 0;
  return own.rlim_max;
}

TEST(CrowdTest, FreshClientGetsInWhenDescriptorsRunOut) {
  if (const rlim_t most = raiseOwnDescriptorLimit(); most < 2500)
    GTEST_SKIP() << "needs 2500 descriptors, may have " << most;

  TempDir dir;
  testing_support::PrepareWorkDir(dir.path().string(), KELO_SOURCE_DIR);
  KeloInstance kelo(KELO_BINARY, dir.path().string(), FcgiListen::kTcp);
  const rlimit limit{1024, 1024};
  ASSERT_EQ(::prlimit(kelo.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

  std::vector<int> clients;
  for (int i = 0; i < 1100; ++i) {
    int fd = testing_support::ConnectLoopback(kelo.httpPort());
    if (fd >= 0) clients.push_back(fd);
  }
  // Each sends a request and gets its answer, then idles.
  const std::string request = "GET /r/style.css HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int fd : clients) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);

  testing_support::HttpResult fresh = HttpGet(kelo.BaseUrl() + "/rlg?r=1", 20);
  EXPECT_TRUE(fresh.ok) << fresh.error << "\n" << kelo.Output();
  EXPECT_EQ(fresh.status, 200);
  EXPECT_TRUE(kelo.Running()) << kelo.Output();
  for (int fd : clients) ::close(fd);
}

// Clients that keep the public port at the descriptor limit lock the
// operators out of nothing: the health check and the metrics still answer.
// The flood is of every kind the public listener holds: idle connections and
// headers begun, which it reclaims and which are replaced at once, and
// readers that never read, which it keeps until their send time-out.
TEST(CrowdTest, OperatorsGetInWhileThePublicPortIsFlooded) {
  if (const rlim_t most = raiseOwnDescriptorLimit(); most < 2500)
    GTEST_SKIP() << "needs 2500 descriptors, may have " << most;

  TempDir dir;
  testing_support::PrepareWorkDir(dir.path().string(), KELO_SOURCE_DIR);
  std::ofstream(dir.path() / "pub" / "r" / "big.bin") << std::string(4 << 20, 'b');
  const int metricsPort = testing_support::FreeTcpPort();
  KeloInstance kelo(KELO_BINARY, dir.path().string(), FcgiListen::kTcp,
                    {"-metrics=127.0.0.1:" + std::to_string(metricsPort)});
  const std::string operators = "http://127.0.0.1:" + std::to_string(metricsPort);
  // 503 until the service can compose its first lyrics, which under a
  // sanitizer on a busy machine is not yet when its ports are open.
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] { return HttpGet(operators + "/healthz", 10).status == 200; }, std::chrono::seconds(60)))
      << kelo.Output();
  constexpr int kLimit = 256;
  const rlimit limit{kLimit, kLimit};
  ASSERT_EQ(::prlimit(kelo.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

  std::atomic<bool> flooding{true};
  std::atomic<size_t> connected{0};
  std::thread flood([&] {
    std::vector<pollfd> open;
    while (flooding.load()) {
      while (open.size() < 4 * kLimit) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int small = 4096;
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(kelo.httpPort()));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        static constexpr const char* kStarts[] = {"", "GET /rlg HTTP/1.1\r\nHost: x\r\n",
                                                  "GET /r/big.bin HTTP/1.1\r\nHost: x\r\n\r\n"};
        const std::string_view start = kStarts[connected.fetch_add(1) % std::size(kStarts)];
        (void)::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
        open.push_back({fd, POLLRDHUP, 0});
      }
      if (::poll(open.data(), open.size(), 10) <= 0) continue;
      std::erase_if(open, [](const pollfd& p) {
        if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) return false;
        ::close(p.fd);
        return true;
      });
    }
    for (const pollfd& p : open) ::close(p.fd);
  });
  // Past the limit, and for long enough that the readers hold every
  // descriptor the public listener could free.
  // What follows holds however far the flood got, so the wait is not checked.
  (void)testing_support::WaitUntil([&] { return connected.load() >= 8 * kLimit; },
                                   std::chrono::seconds(3));
  for (const char* path : {"/healthz", "/metrics", "/healthz"}) {
    SCOPED_TRACE(path);
    const auto began = std::chrono::steady_clock::now();
    testing_support::HttpResult got = HttpGet(operators + path, 5);
    EXPECT_EQ(got.status, 200) << got.error;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  }
  // An operator slow to ask is no stalled connection to make room from: no
  // client waits behind it, only the table is full.
  {
    const int fd = testing_support::ConnectLoopback(metricsPort);
    ASSERT_GE(fd, 0);
    // The slow operator under test: connected, silent a while, then asking.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(testing_support::SendAll(fd,
                                         "GET /healthz HTTP/1.1\r\nHost: x\r\n"
                                         "Connection: close\r\n\r\n"));
    EXPECT_EQ(testing_support::ReadAll(fd).substr(0, 12), "HTTP/1.1 200");
    ::close(fd);
  }
  flooding.store(false);
  flood.join();
  EXPECT_TRUE(kelo.Running()) << kelo.Output();
}

}  // namespace
