#include "server/net/descriptor_reserve.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelo::net {
namespace {

size_t openDescriptors() {
  size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count - 1;  // the directory's own
}

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

bool isDevNull(int fd) {
  struct stat of {
  }, null{};
  return ::fstat(fd, &of) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(of.st_mode) &&
         of.st_rdev == null.st_rdev;
}

// A connected pair: [0] the server's end, [1] the client's.
struct Pair {
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~Pair() { ::close(fds[1]); }
  // Whether the client has seen its connection closed.
  bool clientSeesTheEnd() const {
    char byte;
    return ::read(fds[1], &byte, 1) == 0;
  }
  int fds[2] = {-1, -1};
};

TEST(DescriptorReserveTest, AClosingDescriptorRefillsAShortReserveAndIsClosedWhenItIsWhole) {
  const size_t before = openDescriptors();
  {
    DescriptorReserve reserve(2);
    ASSERT_TRUE(reserve.enabled());
    EXPECT_EQ(openDescriptors(), before + 3);  // /dev/null and two spares
    EXPECT_TRUE(reserve.FreeSpare());
    EXPECT_TRUE(reserve.FreeSpare());
    EXPECT_FALSE(reserve.FreeSpare());
    EXPECT_EQ(openDescriptors(), before + 1);

    // Short: the number stays taken, on /dev/null, and the client is gone.
    Pair first;
    reserve.Recycle(first.fds[0]);
    EXPECT_TRUE(isDevNull(first.fds[0]));
    EXPECT_TRUE(first.clientSeesTheEnd());

    reserve.TopUp();
    EXPECT_EQ(openDescriptors(), before + 3 + 1);  // and the client's end of `first`

    // Whole: closed like any other.
    Pair second;
    reserve.Recycle(second.fds[0]);
    EXPECT_FALSE(isOpen(second.fds[0]));
    EXPECT_TRUE(second.clientSeesTheEnd());
  }
  EXPECT_EQ(openDescriptors(), before);
}

TEST(DescriptorReserveTest, AnEmptyReserveHoldsNothingAndClosesWhatItIsGiven) {
  const size_t before = openDescriptors();
  DescriptorReserve none(0);
  EXPECT_FALSE(none.enabled());
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_FALSE(none.FreeSpare());
  none.TopUp();
  EXPECT_EQ(openDescriptors(), before);
  Pair pair;
  none.Recycle(pair.fds[0]);
  EXPECT_FALSE(isOpen(pair.fds[0]));
  EXPECT_TRUE(pair.clientSeesTheEnd());
}

}  // namespace
}  // namespace kelo::net
