// Many clients on the real service: when descriptors run out, connections
// idle the longest make room and a fresh client is still answered.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/http_client.h"
#include "tests/support/kelo_instance.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::FcgiListen;
using testing_support::HttpGet;
using testing_support::KeloInstance;
using testing_support::TempDir;

TEST(CrowdTest, FreshClientGetsInWhenDescriptorsRunOut) {
  // This process holds one end of every connection.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 2500) GTEST_SKIP() << "needs 2500 descriptors, may have " << own.rlim_max;
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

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

}  // namespace
