// The in-process side of bench/http: the cached benchmark archive, and the
// composition rates the HTTP figures are measured against.
//
//   http_rate archive SONGS
//       prints the directory of the cached archive of SONGS songs, building
//       it first if needed
//   http_rate compose DIR THREADS SECONDS
//       opens the store in DIR and composes lyrics of random seeds with
//       NewLyric on THREADS threads for about SECONDS seconds; prints the
//       lyrics composed per second
//   http_rate idle PORT COUNT PATH
//       opens COUNT keep-alive connections to 127.0.0.1:PORT, fetches PATH once
//       on each, prints "held N errors E" and holds them open, idle, until its
//       standard input closes
//
// Exit status 0 on success, 1 on an archive error, 2 on a usage error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/archive_fixture.h"
#include "server/lyric/lyric.h"
#include "store/leveldb_adapter.h"
#include "vesk/vesk.h"

namespace {

int usage() {
  fprintf(stderr,
          "usage: http_rate archive SONGS\n"
          "       http_rate compose DIR THREADS SECONDS\n"
          "       http_rate idle PORT COUNT PATH\n");
  return 2;
}

bool parsePositive(const char* text, int64_t* out) {
  char* end = nullptr;
  long long v = strtoll(text, &end, 10);
  if (end == text || *end != '\0' || v <= 0) return false;
  *out = v;
  return true;
}

int archive(int64_t songs) {
  std::string dir;
  if (vesk::Error err = kelo::bench::CachedArchive(songs, &dir)) {
    fprintf(stderr, "http_rate: %s\n", err.Text().c_str());
    return 1;
  }
  printf("%s\n", dir.c_str());
  return 0;
}

int compose(const std::string& dir, int64_t threads, int64_t seconds) {
  std::unique_ptr<vesk::KVS> kvs;
  if (vesk::Error err = kelo::OpenLevelDB(dir, /*createIfMissing=*/false, &kvs)) {
    fprintf(stderr, "http_rate: %s\n", err.Text().c_str());
    return 1;
  }
  vesk::Vesk df(std::move(kvs));
  // The first read fills the handle's cached maximum, as the service's
  // start-up check does before it serves.
  (void)kelo::NewLyric(&df, 0);

  std::atomic<bool> stop{false};
  std::atomic<int64_t> composed{0};
  std::vector<std::thread> workers;
  const auto start = std::chrono::steady_clock::now();
  for (int64_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937_64 seeds(static_cast<uint64_t>(t) * 0x9E3779B97F4A7C15ull + 1);
      int64_t mine = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        auto lyric = kelo::NewLyric(&df, static_cast<int64_t>(seeds() >> 1));
        if (lyric->Body.empty()) abort();  // keeps the composition from being optimised out
        ++mine;
      }
      composed.fetch_add(mine);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("%.1f\n", static_cast<double>(composed.load()) / elapsed);
  (void)df.Close();
  return 0;
}

// One request on a fresh connection, its whole answer read; the connection's
// descriptor, or -1.
int fetchOnce(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  std::string got;
  char buffer[16384];
  size_t need = std::string::npos;
  while (need == std::string::npos || got.size() < need) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    got.append(buffer, static_cast<size_t>(n));
    size_t end = got.find("\r\n\r\n");
    if (need == std::string::npos && end != std::string::npos) {
      size_t length = got.find("Content-Length: ");
      if (got.rfind("HTTP/1.1 200", 0) != 0 || length == std::string::npos || length > end) {
        ::close(fd);
        return -1;
      }
      need = end + 4 + std::strtoull(got.c_str() + length + 16, nullptr, 10);
    }
  }
  return fd;
}

int idle(int64_t port, int64_t count, const std::string& path) {
  std::vector<int> held;
  int64_t errors = 0;
  for (int64_t i = 0; i < count; ++i) {
    int fd = fetchOnce(static_cast<int>(port), path);
    if (fd < 0) {
      ++errors;
    } else {
      held.push_back(fd);
    }
  }
  printf("held %zu errors %lld\n", held.size(), static_cast<long long>(errors));
  fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  // Still open at the end: the server closed none of them meanwhile.
  int64_t closed = 0;
  for (int fd : held) {
    char probe;
    ssize_t n = ::recv(fd, &probe, 1, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN)) ++closed;
    ::close(fd);
  }
  printf("closed by the server meanwhile %lld\n", static_cast<long long>(closed));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  int64_t songs = 0, threads = 0, seconds = 0;
  if (command == "archive" && argc == 3 && parsePositive(argv[2], &songs)) return archive(songs);
  if (command == "compose" && argc == 5 && parsePositive(argv[3], &threads) &&
      parsePositive(argv[4], &seconds)) {
    return compose(argv[2], threads, seconds);
  }
  int64_t port = 0, count = 0;
  if (command == "idle" && argc == 5 && parsePositive(argv[2], &port) &&
      parsePositive(argv[3], &count)) {
    return idle(port, count, argv[4]);
  }
  return usage();
}
