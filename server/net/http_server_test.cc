#include "server/net/http_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "server/net/test_client.h"
#include "tests/support/wait_until.h"

namespace kelo::net {
namespace {

using testing::RawConnection;
using testing::RunCommand;
using testing_support::WaitUntil;

// Lets a test hold the "/slow" handler until it has seen another connection
// being served.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;
  bool left = false;  // the answering thread has let go of its reply
};

// Allocated once and not freed, so a detached "/slow" thread that outlives its test still finds a
// valid mutex and condition variable.
Gate& slowGate() {
  static Gate* gate = new Gate;
  return *gate;
}

// What the table's observer was last told.
struct Observed {
  // Needed because the observer writes these fields from the server's side while the test reads
  // them on its own thread.
  std::mutex mutex;
  std::string path;
  int status = 0;
  // Starts negative, so a check for zero or more passes only if the observer has stored a measured
  // time.
  std::chrono::steady_clock::duration elapsed{-1};
};

// Replies left by "/park", answered when a test says so.
struct Parked {
  std::mutex mutex;
  std::vector<Reply> replies;
  std::shared_ptr<const std::atomic<bool>> gone;  // the last request's
};

// Shared by every test that uses "/park". Tests wait for a number of replies and then assert it,
// so a reply left behind would be taken for the next test's own.
Parked& parked() {
  static Parked* p = new Parked;
  return *p;
}

Observed& observed() {
  static Observed* last = new Observed;
  return *last;
}

size_t parkedCount() {
  Parked& p = parked();
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.replies.size();
}

// A file of a few megabytes, and the part of it that "/file" sends.
struct Served {
  std::string path;
  std::string bytes;
  // Not zero, so that sending from the start of the file would show: the file begins "0\n1\n2\n",
  // and the body must begin with the newline at index 3.
  static constexpr uint64_t kOffset = 3;
};

Served* makeServed(int from) {
  auto* s = new Served;
  char name[] = "/tmp/kelo-http-file-XXXXXX";
  const int fd = ::mkstemp(name);
  for (int i = from; s->bytes.size() < (3 << 20); ++i) s->bytes += std::to_string(i) + "\n";
  (void)!::write(fd, s->bytes.data(), s->bytes.size());
  ::close(fd);
  s->path = name;
  return s;
}

const Served& servedFile() {
  static const Served* served = makeServed(0);
  return *served;
}

// Served by "/cold", which nothing else reads: pages that a send has held
// may stay in the page cache for a while after it.
const Served& coldFile() {
  static const Served* served = makeServed(1000);
  return *served;
}

// More than the socket buffers take at once, and no two pieces alike, so a
// piece sent twice or skipped shows.
const std::string& bigBody() {
  static const std::string* body = [] {
    auto* b = new std::string(16 << 20, '\0');
    for (size_t i = 0; i < b->size(); ++i) (*b)[i] = static_cast<char>('a' + i % 23 + i / 4093 % 3);
    return b;
  }();
  return *body;
}

// Connection threads are detached and may outlive a test, so the table they
// read lives as long as the process.
const Router& testRouter() {
  static const Router* router = [] {
    auto* r = new Router;
    r->Handle("/", [](Response& response, const Request& request) {
      response.SetHeader("Content-Type", "text/plain; charset=utf-8");
      response.body = request.method + " " + request.path + "?" + request.rawQuery + "|" +
                      request.body + "|" + std::string(request.Header("X-Test"));
    });
    r->Handle("/throw", [](Response& response, const Request&) {
      response.body = "partial";
      throw std::runtime_error("composer failed on purpose");
    });
    // An answer that comes late from a thread of its own, as a composition
    // on a slow archive does.
    r->HandleAsync("/slow", [](const Request&, Reply reply) {
      std::thread([reply = std::move(reply)]() mutable {
        Gate& gate = slowGate();
        std::unique_lock<std::mutex> lock(gate.mutex);
        gate.entered = true;
        gate.changed.notify_all();
        gate.changed.wait_for(lock, std::chrono::seconds(20), [&] { return gate.open; });
        lock.unlock();
        Response response;
        response.body = "slow";
        reply(std::move(response), {});
        // The reply holds the connection, whose end touches the server: it
        // goes before the test hears that the thread is done, so that the
        // server, destroyed after the test, outlives it.
        reply = nullptr;
        lock.lock();
        gate.left = true;
        gate.changed.notify_all();
      }).detach();
    });
    r->HandleAsync("/park", [](const Request& request, Reply reply) {
      Parked& p = parked();
      std::lock_guard<std::mutex> lock(p.mutex);
      p.replies.push_back(std::move(reply));
      p.gone = request.gone;
    });
    r->Handle("/big", [](Response& response, const Request&) { response.body = bigBody(); });
    r->Handle("/nocontent", [](Response& response, const Request&) { response.status = 204; });
    r->Handle("/file", [](Response& response, const Request&) {
      const Served& served = servedFile();
      response.file =
          std::make_shared<FileBody>(::open(served.path.c_str(), O_RDONLY), Served::kOffset,
                                     served.bytes.size() - Served::kOffset);
    });
    r->Handle("/cold", [](Response& response, const Request&) {
      const Served& served = coldFile();
      response.file =
          std::make_shared<FileBody>(::open(served.path.c_str(), O_RDONLY), Served::kOffset,
                                     served.bytes.size() - Served::kOffset);
    });
    r->Handle("/split", [](Response& response, const Request&) {
      response.SetHeader("X-Injected", "a\r\nSet-Cookie: evil=1");
      response.body = "ok";
    });
    r->Observe(
        [](const Request& request, int, int status, std::chrono::steady_clock::duration elapsed) {
          Observed& last = observed();
          std::lock_guard<std::mutex> lock(last.mutex);
          last.path = request.path;
          last.status = status;
          last.elapsed = elapsed;
        });
    return r;
  }();
  return *router;
}

// Gives each test a listener of its own with the default limits, served on a background thread, so
// ports and connection counters start afresh while the router and its shared state carry over.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so tests running side by side do not collide; the
    // real number is read back through port().
    base::Error error = HttpServer::Listen("127.0.0.1:0", &server_);
    ASSERT_TRUE(error.ok()) << error.Text();
    port_ = server_->port();
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    // Serve returns only at the end, hence the thread. It writes served_, which may be read only
    // after the join.
    serving_ = std::thread([this] { served_ = server_->Serve(testRouter()); });
  }

  void TearDown() override {
    // Must come before the join, since it is what makes Serve return.
    server_->Shutdown();
    serving_.join();
    EXPECT_FALSE(served_.ok());  // Serve returns only with an error
  }

  std::string curl(const std::string& args) {
    // By default curl removes dot segments before sending; with --path-as-is the server gets
    // "/a/../x" as written and has to deal with it itself.
    return RunCommand("curl -s --path-as-is " + args).output;
  }

  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
  std::string base_;
  std::thread serving_;
  base::Error served_;
};

TEST_F(HttpServerTest, BuildsTheRequestFromTheMessage) {
  // The path arrives decoded, %20 as a space and %E6%AD%8C as the three UTF-8 bytes, while the
  // query keeps its escapes: "x=%20y&z" comes through untouched.
  EXPECT_EQ(curl("-H 'X-Test: hi' '" + base_ + "/a%20b/%E6%AD%8C?x=%20y&z'"),
            "GET /a b/\xE6\xAD\x8C?x=%20y&z||hi");
  // The query and a form-like body stay apart: "r=6" is reported as the query and "r=5&x" as the
  // body, with no merging.
  EXPECT_EQ(curl("--data-binary 'r=5&x' '" + base_ + "/p?r=6'"), "POST /p?r=6|r=5&x|");
  EXPECT_EQ(curl("-X PUT -d '' '" + base_ + "/'"), "PUT /?||");
}

TEST_F(HttpServerTest, TellsTheObserverOfEachAnsweredRequest) {
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' '" + base_ + "/nocontent'"), "204");
  Observed& last = observed();
  // The observer hears of a request once its answer is written, which may be
  // just after the client has read it.
  WaitUntil([&] {
    std::lock_guard<std::mutex> seen(last.mutex);
    return !last.path.empty();
  });
  std::unique_lock<std::mutex> lock(last.mutex);
  EXPECT_EQ(last.path, "/nocontent");
  EXPECT_EQ(last.status, 204);
  EXPECT_GE(last.elapsed.count(), 0);
}

TEST_F(HttpServerTest, AbsoluteFormTargetKeepsPathAndQuery) {
  // A target with scheme and host, as sent to a proxy, must reach the route as if only
  // "/abs%20x?q=1" had been sent. "Connection: close" makes the server end the connection, which
  // is what ends ReadAll.
  RawConnection connection(port_);
  connection.Send(
      "GET http://example.com/abs%20x?q=1 HTTP/1.1\r\nHost: example.com\r\n"
      "Connection: close\r\n\r\n");
  EXPECT_NE(connection.ReadAll().find("\r\n\r\nGET /abs x?q=1||"), std::string::npos);
}

TEST_F(HttpServerTest, RoutesAndRedirectsThroughTheTable) {
  // The table answers a path with dot segments by redirecting to the cleaned one: "/a/../x"
  // becomes "/x", and the query "r=1" is kept.
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code} %{redirect_url}' '" + base_ + "/a/../x?r=1'"),
            "301 " + base_ + "/x?r=1");
}

TEST_F(HttpServerTest, KeepAliveReusesOneConnection) {
  std::string url = "'" + base_ + "/'";
  // For each transfer curl prints how many new connections it made, so "1 0 0" means the second
  // and third requests went over the first one's connection.
  EXPECT_EQ(curl("-o /dev/null -o /dev/null -o /dev/null -w '%{num_connects} ' " + url + " " + url +
                 " " + url),
            "1 0 0 ");
}

TEST_F(HttpServerTest, HeadSendsTheLengthButNoBody) {
  RawConnection connection(port_);
  // The GET sent right behind marks where the HEAD's answer ends: any body bytes after the first
  // blank line would stand before the second status line.
  connection.Send(
      "HEAD /h HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /g HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string head = connection.ReadUntil("\r\n\r\n");
  EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Length: 10\r\n"), std::string::npos) << head;  // "HEAD /h?||"
  std::string rest = connection.ReadAll();
  EXPECT_EQ(rest.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << rest;  // nothing between the two
  EXPECT_NE(rest.find("\r\n\r\nGET /g?||"), std::string::npos) << rest;
}

TEST_F(HttpServerTest, BadRequestsGetAnAnswerAndTheServerGoesOn) {
  struct Case {
    const char* request;
    const char* status;
  };
  // Announces 1048577 bytes, one more than the 1 MiB allowed, and sends none of them, so the
  // refusal has to come from the header alone. The string must outlive the table below, which
  // keeps a pointer into it.
  const std::string huge =
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string((1 << 20) + 1) + "\r\n\r\n";
  const Case kCases[] = {
      {"garbage\r\n\r\n", "HTTP/1.1 400"},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400"},
      {huge.c_str(), "HTTP/1.1 413"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.request);
    RawConnection connection(port_);
    connection.Send(c.request);
    // None of these requests asks for a close; ReadAll ends because the server closes the
    // connection after such an answer.
    EXPECT_EQ(connection.ReadAll().rfind(c.status, 0), 0u);
  }
  EXPECT_EQ(curl("'" + base_ + "/ok'"), "GET /ok?||");
}

TEST_F(HttpServerTest, ChunkedBodyOverTheLimitIs413) {
  RawConnection connection(port_);
  connection.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  // A chunk of hex 10000, that is 65536 bytes. Sixteen of them make exactly 1 MiB and the
  // seventeenth goes over. No final chunk is sent, so the 413 cannot depend on having seen the
  // body's end.
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'a') + "\r\n";
  for (int i = 0; i < 17; ++i) connection.Send(chunk);
  EXPECT_EQ(connection.ReadAll().rfind("HTTP/1.1 413", 0), 0u);
}

TEST_F(HttpServerTest, ExpectContinueGetsTheGoAhead) {
  RawConnection connection(port_);
  // The client holds its body back until the interim answer arrives; a server that waited for the
  // five bytes first would leave both sides waiting.
  connection.Send(
      "POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n"
      "Connection: close\r\n\r\n");
  EXPECT_EQ(connection.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  connection.Send("hello");
  EXPECT_NE(connection.ReadAll().find("POST /e?|hello|"), std::string::npos);
}

TEST_F(HttpServerTest, ResponsesWithoutBodyAndUnsafeHeaders) {
  RawConnection connection(port_);
  connection.Send(
      "GET /nocontent HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /split HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string all = connection.ReadAll();
  EXPECT_EQ(all.rfind("HTTP/1.1 204 No Content\r\n", 0), 0u) << all;
  // The 200 belongs to "/split", so everything before it is the 204 answer, which must not carry a
  // Content-Length.
  size_t second = all.find("HTTP/1.1 200 OK\r\n");
  ASSERT_NE(second, std::string::npos) << all;
  EXPECT_EQ(all.substr(0, second).find("Content-Length"), std::string::npos) << all;
  // The carriage return and the line feed each become a space, hence the two spaces; the would-be
  // cookie stays part of the X-Injected value.
  EXPECT_NE(all.find("X-Injected: a  Set-Cookie: evil=1\r\n"), std::string::npos) << all;
}

TEST_F(HttpServerTest, ThrowingHandlerDropsOnlyItsConnection) {
  // Connected before the failure and used after it, to show that a connection already open
  // survives another request's exception.
  RawConnection bystander(port_);
  ::testing::internal::CaptureStderr();
  // The server runs in this process, so its message lands in the captured standard error, while
  // curl's own exit code and output come back in the result.
  testing::CommandResult thrown = RunCommand("curl -s '" + base_ + "/throw'");
  std::string stderrText = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(thrown.exitCode, 52);  // curl: empty reply from server
  EXPECT_EQ(thrown.output, "");
  EXPECT_NE(stderrText.find("composer failed on purpose"), std::string::npos) << stderrText;

  bystander.Send("GET /still HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(bystander.ReadAll().find("GET /still?||"), std::string::npos);
  EXPECT_EQ(curl("'" + base_ + "/after'"), "GET /after?||");
}

TEST_F(HttpServerTest, SlowAnswerHoldsUpOnlyItsOwnConnection) {
  Gate& gate = slowGate();
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.entered = gate.open = gate.left = false;
  }
  auto slow = std::async(std::launch::async, [&] { return curl("'" + base_ + "/slow'"); });
  {
    std::unique_lock<std::mutex> lock(gate.mutex);
    ASSERT_TRUE(
        gate.changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate.entered; }));
  }
  EXPECT_EQ(curl("'" + base_ + "/fast'"), "GET /fast?||");
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.open = true;
  }
  gate.changed.notify_all();
  EXPECT_EQ(slow.get(), "slow");
  std::unique_lock<std::mutex> lock(gate.mutex);
  EXPECT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate.left; }));
}

TEST_F(HttpServerTest, AFileBodyIsSentFromTheFile) {
  const Served& served = servedFile();
  const std::string part = served.bytes.substr(Served::kOffset);
  RawConnection connection(port_);
  // The HEAD and the final GET follow on the same connection, so a file body that is one byte too
  // long or too short would shift the answers behind it.
  connection.Send(
      "GET /file HTTP/1.1\r\nHost: x\r\n\r\n"
      "HEAD /file HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string head = connection.ReadUntil("\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: " + std::to_string(part.size()) + "\r\n"), std::string::npos)
      << head;
  const std::string rest = connection.ReadAll();
  ASSERT_GE(rest.size(), part.size());
  // Compared as a bool, so a mismatch does not print megabytes of text.
  EXPECT_TRUE(rest.compare(0, part.size(), part) == 0);
  // The HEAD's answer has the length and no body; the next request follows.
  const std::string after = rest.substr(part.size());
  EXPECT_EQ(after.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << after.substr(0, 200);
  // Skips the HEAD's header and its blank line; the 17 characters found there must already be the
  // next status line.
  const size_t next = after.find("\r\n\r\n") + 4;
  EXPECT_EQ(after.compare(next, 17, "HTTP/1.1 200 OK\r\n"), 0) << after;
  EXPECT_NE(after.find("GET /after?||"), std::string::npos);
}

TEST_F(HttpServerTest, AFileBodyOutOfThePageCacheIsReadAndSentWhole) {
  const Served& served = coldFile();
  const std::string part = served.bytes.substr(Served::kOffset);
  // Out of the page cache, the file goes out a piece at a time from the disk
  // threads and the cache (as what they read, and the kernel's read-ahead,
  // come in), at offsets that fall between pages.
  const int fd = ::open(served.path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fdatasync(fd), 0);  // only clean pages leave
  ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  char byte;
  iovec into{&byte, 1};
  const bool dropped = ::preadv2(fd, &into, 1, 1 << 20, RWF_NOWAIT) < 0 && errno == EAGAIN;
  ::close(fd);
  if (!dropped) GTEST_SKIP() << "the file system keeps " << served.path << " in memory";
  RawConnection connection(port_);
  connection.Send(
      "GET /cold HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string head = connection.ReadUntil("\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  const std::string rest = connection.ReadAll();
  ASSERT_GE(rest.size(), part.size());
  EXPECT_TRUE(rest.compare(0, part.size(), part) == 0);
  EXPECT_NE(rest.find("GET /after?||", part.size()), std::string::npos);
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  RawConnection connection(port_);
  // A stray line break follows the POST's body and must be skipped before the next request line.
  // The last request is HTTP/1.0 without keep-alive, so its answer ends the connection and thereby
  // ReadAll.
  connection.Send(
      "GET /1 HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /2 HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody\r\n"
      "HEAD /3 HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /4 HTTP/1.0\r\n\r\n");
  std::string all = connection.ReadAll();
  size_t first = all.find("GET /1?||");
  size_t second = all.find("POST /2?|body|");
  // Searching from the POST's echo finds the HEAD's status line, since a HEAD leaves no echo to
  // look for.
  size_t third = all.find("HTTP/1.1 200 OK", second);
  size_t fourth = all.find("GET /4?||");
  ASSERT_NE(fourth, std::string::npos) << all;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_LT(third, fourth);
  EXPECT_EQ(all.find("HEAD /3"), std::string::npos) << all;  // no body for HEAD
  EXPECT_NE(all.find("HTTP/1.0 200 OK", third), std::string::npos) << all;
}

TEST_F(HttpServerTest, ARequestSentByteByByteHoldsUpNobody) {
  RawConnection slow(port_);
  const std::string request = "GET /trickle HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (size_t i = 0; i < request.size(); ++i) {
    slow.Send(request.substr(i, 1));
    // At this point 11 bytes are out, "GET /trickl", so the request line itself is unfinished
    // while another client is served.
    if (i == 10) {
      EXPECT_EQ(curl("'" + base_ + "/meanwhile'"), "GET /meanwhile?||");
    }
    // The client under test is a slow one: each byte comes in a read of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_NE(slow.ReadAll().find("GET /trickle?||"), std::string::npos);
}

TEST_F(HttpServerTest, ABodyLargerThanTheSocketBuffersArrivesWhole) {
  RawConnection connection(port_);
  connection.Send("GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string answer = connection.ReadAll();
  const size_t body = answer.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_NE(answer.find("Content-Length: 16777216\r\n"), std::string::npos);
  EXPECT_TRUE(answer.compare(body + 4, std::string::npos, bigBody()) == 0)
      << answer.size() - body - 4 << " bytes of body";
}

TEST_F(HttpServerTest, AClientVanishingMidAnswerLeavesTheRestServed) {
  for (int i = 0; i < 4; ++i) {
    RawConnection gone(port_);
    gone.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    gone.ReadUntil("\r\n\r\n");
  }  // each closes with megabytes unsent
  EXPECT_EQ(curl("'" + base_ + "/after'"), "GET /after?||");
  EXPECT_TRUE(WaitUntil([&] { return server_->OpenConnections() == 0; }))
      << server_->OpenConnections();
}

TEST(HttpPoolTest, WaitingRequestsHoldNoThread) {
  // One thread for everything: requests parked in an asynchronous route must
  // not keep others from being answered.
  std::unique_ptr<HttpServer> server;
  ASSERT_TRUE(HttpServer::Listen("127.0.0.1:0", &server, 1).ok());
  std::thread serving([&] { (void)server->Serve(testRouter()); });
  const int port = server->port();
  std::vector<std::unique_ptr<RawConnection>> waiting;
  for (int i = 0; i < 5; ++i) {
    waiting.push_back(std::make_unique<RawConnection>(port));
    waiting.back()->Send("GET /park HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  Parked& p = parked();
  ASSERT_TRUE(WaitUntil([] { return parkedCount() == 5; })) << parkedCount();
  EXPECT_EQ(RunCommand("curl -s http://127.0.0.1:" + std::to_string(port) + "/free").output,
            "GET /free?||");
  std::vector<Reply> replies;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    replies.swap(p.replies);
  }
  ASSERT_EQ(replies.size(), 5u);
  std::thread answerer([&] {
    for (size_t i = 0; i < replies.size(); ++i) {
      Response response;
      response.body = "parked " + std::to_string(i);
      replies[i](response, {});
    }
  });
  answerer.join();
  for (size_t i = 0; i < waiting.size(); ++i) {
    EXPECT_NE(waiting[i]->ReadAll().find("parked " + std::to_string(i)), std::string::npos);
  }
  server->Shutdown();
  serving.join();
}

TEST(HttpHangUpTest, AClientThatHangsUpWhileWaitingIsNoticed) {
  std::unique_ptr<HttpServer> server;
  ASSERT_TRUE(HttpServer::Listen("127.0.0.1:0", &server, 1).ok());
  std::thread serving([&] { (void)server->Serve(testRouter()); });
  Parked& p = parked();
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    p.replies.clear();
    p.gone = nullptr;
  }
  std::shared_ptr<const std::atomic<bool>> gone;
  {
    RawConnection leaving(server->port());
    leaving.Send("GET /park HTTP/1.1\r\nHost: x\r\n\r\n");
    WaitUntil([&] {
      std::lock_guard<std::mutex> lock(p.mutex);
      gone = p.gone;
      return gone != nullptr;
    });
    ASSERT_NE(gone, nullptr);
    EXPECT_FALSE(gone->load());
  }  // hangs up
  EXPECT_TRUE(WaitUntil([&] { return gone->load(); }));
  {
    Observed& last = observed();
    std::lock_guard<std::mutex> lock(last.mutex);
    EXPECT_EQ(last.path, "/park");
    EXPECT_EQ(last.status, 499);
  }
  // The answer that comes after all goes nowhere and is not counted again.
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    ASSERT_EQ(p.replies.size(), 1u);
    {
      std::lock_guard<std::mutex> seen(observed().mutex);
      observed().status = 0;
    }
    Response response;
    response.body = "for nobody";
    p.replies[0](response, {});
    p.replies.clear();
  }
  EXPECT_TRUE(WaitUntil([&] { return server->OpenConnections() == 0; }))
      << server->OpenConnections();
  {
    std::lock_guard<std::mutex> seen(observed().mutex);
    EXPECT_EQ(observed().status, 0);
  }

  // A client still there, with its next request already sent, is answered.
  RawConnection staying(server->port());
  staying.Send("GET /park HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(WaitUntil([] { return parkedCount() > 0; }));
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    ASSERT_EQ(p.replies.size(), 1u);
    EXPECT_FALSE(p.gone->load());
    Response response;
    response.body = "parked answer";
    p.replies[0](response, {});
    p.replies.clear();
  }
  EXPECT_NE(staying.ReadUntil("parked answer").find("200 OK"), std::string::npos);
  EXPECT_NE(staying.ReadUntil("GET /next?||").find("200 OK"), std::string::npos);
  server->Shutdown();
  serving.join();
}

TEST(HttpStopTest, ClosesIdleConnectionsAndFinishesRequestsInFlight) {
  std::unique_ptr<HttpServer> server;
  ASSERT_TRUE(HttpServer::Listen("127.0.0.1:0", &server).ok());
  std::thread serving([&] { (void)server->Serve(testRouter()); });
  const int port = server->port();
  RawConnection idle(port);
  idle.Send("GET /once HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(idle.ReadUntil("GET /once?||").find("200 OK"), std::string::npos);

  Parked& p = parked();
  RawConnection busy(port);
  busy.Send("GET /park HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(WaitUntil([] { return parkedCount() > 0; }));
  EXPECT_EQ(server->OpenConnections(), 2u);
  std::thread stopping([&] { server->Stop(std::chrono::seconds(20)); });
  EXPECT_EQ(idle.ReadAll(), "");  // closed without a word
  EXPECT_TRUE(WaitUntil([&] { return server->OpenConnections() == 1; }))
      << server->OpenConnections();
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    ASSERT_EQ(p.replies.size(), 1u);
    Response response;
    response.body = "finished";
    p.replies[0](response, {});
    p.replies.clear();
  }
  std::string answer = busy.ReadAll();
  EXPECT_NE(answer.find("finished"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  stopping.join();
  EXPECT_EQ(server->OpenConnections(), 0u);
  serving.join();
}

// A listener whose time-outs are short enough to watch.
class HttpTimeoutTest : public ::testing::Test {
 protected:
  // Long enough that pauses of a quarter of it stay well inside the limit, short enough to wait
  // out in a test.
  static constexpr auto kTimeout = std::chrono::milliseconds(1000);

  void SetUp() override {
    HttpLimits limits;
    limits.header = limits.body = limits.keepAlive = limits.send = kTimeout;
    ASSERT_TRUE(HttpServer::Listen("127.0.0.1:0", &server_, 1, limits).ok());
    port_ = server_->port();
    serving_ = std::thread([this] { (void)server_->Serve(testRouter()); });
  }

  void TearDown() override {
    server_->Shutdown();
    serving_.join();
  }

  // Waits for the server to close `connection`; how long it took.
  static std::chrono::milliseconds untilClosed(RawConnection& connection, std::string* got) {
    // Counts only from the call, so time spent sending pieces beforehand is not part of the
    // result.
    const auto start = std::chrono::steady_clock::now();
    *got = connection.ReadAll();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }

  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
  std::thread serving_;
};

TEST_F(HttpTimeoutTest, AClientThatStallsIsClosed) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent kTimeout / 4 apart
    bool answered;                    // a whole answer comes before the close
  };
  const std::string start = "POST / HTTP/1.1\r\nHost: x\r\n";
  // Pieces go out 250 ms apart, so the ten of the trickling header take 2.5 s and outlast the
  // one-second limit while bytes still arrive. The stopped body announces 10 bytes and sends 5.
  const Case kCases[] = {
      {"silent from the accept", {}, false},
      {"half a request line", {"GET / HT"}, false},
      {"half a header", {start}, false},
      // The header's time counts from its first byte, however it trickles.
      {"a header that trickles", {"G", "E", "T", " ", "/", " ", "H", "T", "T", "P"}, false},
      {"a body that stops", {start + "Content-Length: 10\r\n\r\n12345"}, false},
      {"a kept-alive connection left idle", {start + "Content-Length: 0\r\n\r\n"}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(port_);
    for (const std::string& piece : c.pieces) {
      connection.Send(piece);
      // The stall under test: time passes between the pieces.
      std::this_thread::sleep_for(kTimeout / 4);
    }
    std::string got;
    const auto waited = untilClosed(connection, &got);
    // RawConnection gives up after ten seconds of silence.
    EXPECT_LT(waited, std::chrono::seconds(5));
    // Works both ways: the kept-alive row must have had its answer before the close, and the other
    // rows must be closed without one.
    EXPECT_EQ(got.find("HTTP/1.1 200 OK") != std::string::npos, c.answered) << got;
  }
  EXPECT_GE(server_->TimedOut(), std::size(kCases));
}

TEST_F(HttpTimeoutTest, ABodyThatKeepsMovingIsRead) {
  // Each read is within the body's time, though the whole body is not.
  RawConnection connection(port_);
  // Eight bytes at 250 ms each take 2 s, twice the body limit, but every gap is a quarter of it.
  // The read succeeds only if the limit starts anew with each read.
  connection.Send("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\nConnection: close\r\n\r\n");
  for (char c : std::string("abcdefgh")) {
    connection.Send(std::string(1, c));
    // A slow body under test: its whole takes longer than one time-out.
    std::this_thread::sleep_for(kTimeout / 4);
  }
  EXPECT_NE(connection.ReadAll().find("POST /b?|abcdefgh|"), std::string::npos);
}

TEST_F(HttpTimeoutTest, AnAnswerLeftUnreadIsDropped) {
  RawConnection connection(port_);
  connection.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  // 16 MiB does not fit in the socket buffers: the writes stall.
  WaitUntil([&] { return server_->TimedOut() > 0; });
  EXPECT_EQ(server_->TimedOut(), 1u);
  EXPECT_TRUE(WaitUntil([&] { return server_->OpenConnections() == 0; }))
      << server_->OpenConnections();
}

TEST_F(HttpTimeoutTest, ARequestWaitingForItsAnswerHasNoTimeOut) {
  Parked& p = parked();
  RawConnection waiting(port_);
  waiting.Send("GET /park HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(WaitUntil([] { return parkedCount() == 1; }));
  // What is under test is that this much time passes with no time-out.
  std::this_thread::sleep_for(kTimeout * 4);
  std::vector<Reply> replies;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    replies.swap(p.replies);
  }
  ASSERT_EQ(replies.size(), 1u);
  Response response;
  response.body = "late but kept";
  replies[0](response, {});
  EXPECT_NE(waiting.ReadAll().find("late but kept"), std::string::npos);
  EXPECT_EQ(server_->TimedOut(), 0u);
}

// The bytes that the server's end of the connection from local port `from`
// to `port` has not read yet; SIZE_MAX until it has accepted it. This process
// holds both ends, so the server's socket is among its descriptors.
size_t unreadByServer(int port, int from) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return SIZE_MAX;
  size_t unread = SIZE_MAX;
  while (dirent* entry = ::readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_in self{}, peer{};
    socklen_t selfSize = sizeof self, peerSize = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfSize) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 ||
        self.sin_family != AF_INET || ntohs(self.sin_port) != port ||
        ntohs(peer.sin_port) != from) {
      continue;
    }
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) == 0) unread = static_cast<size_t>(queued);
  }
  ::closedir(fds);
  return unread;
}

TEST(HttpBudgetTest, UnfinishedRequestsShareOneBudget) {
  HttpLimits limits;
  limits.unfinishedBytes = 256 << 10;
  std::unique_ptr<HttpServer> server;
  ASSERT_TRUE(HttpServer::Listen("127.0.0.1:0", &server, 1, limits).ok());
  std::thread serving([&] { (void)server->Serve(testRouter()); });
  // Bodies that stop halfway, 64 KiB each: a few fit, the rest are refused.
  const std::string start = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> waiting;
  for (int i = 0; i < 8 && server->Rejected(503) == 0; ++i) {
    waiting.push_back(std::make_unique<RawConnection>(server->port()));
    waiting.back()->Send(start + std::string(64 << 10, 'b'));
    const int from = waiting.back()->LocalPort();
    ASSERT_TRUE(WaitUntil(
        [&] { return server->Rejected(503) > 0 || unreadByServer(server->port(), from) == 0; }));
  }
  // The server may refuse the last one only once the next has come: the
  // first that hears anything is the first refused.
  auto answered = [&] {
    size_t n = 0;
    for (const auto& c : waiting) n += c->Readable() ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(
      WaitUntil([&] { return server->Rejected(503) > 0 && answered() == server->Rejected(503); }));
  size_t first = 0;
  while (!waiting[first]->Readable()) ++first;
  const std::string refused = waiting[first]->ReadAll();
  EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused.substr(0, 200);
  EXPECT_GE(first, 2u);  // those before it were let in
  // Once they go, there is room again.
  waiting.clear();
  ASSERT_TRUE(WaitUntil([&] { return server->OpenConnections() == 0; }));
  RawConnection after(server->port());
  after.Send(
      "POST /again HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n" +
      std::string(100000, 'c'));
  EXPECT_NE(after.ReadAll().find("POST /again?|c"), std::string::npos);
  server->Shutdown();
  serving.join();
}

// A client socket of its own, for a test that opens more than RawConnection
// would let it close.
int connectTo(int port) {
  // Close-on-exec keeps these sockets out of programs the process starts; an inherited copy would
  // keep a connection open after this side closed it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Also the result when the process has no descriptor left, which the caller expects and answers
  // by trying again later.
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closes the sockets of `fds` that the server has closed; returns how many.
size_t closeThoseClosed(std::vector<int>* fds) {
  size_t closed = 0;
  for (auto it = fds->begin(); it != fds->end();) {
    pollfd ready{*it, POLLIN, 0};
    char byte;
    // A closed connection polls as readable and then gives 0 or an error. If there is data
    // instead, one byte of it is consumed and the socket stays in the list.
    if (::poll(&ready, 1, 0) == 1 && ::recv(*it, &byte, 1, MSG_DONTWAIT) <= 0) {
      ::close(*it);
      // Erasing yields the next element, so the iterator is advanced by hand only in the other
      // branch.
      it = fds->erase(it);
      ++closed;
    } else {
      ++it;
    }
  }
  return closed;
}

TEST(HttpReclaimTest, StalledRequestsMakeRoomAndAnswersAreKept) {
  // Time-outs far off: only the reclaim may close anything here.
  std::unique_ptr<HttpServer> server;
  ASSERT_TRUE(HttpServer::Listen("127.0.0.1:0", &server, 1).ok());
  std::thread serving([&] { (void)server->Serve(testRouter()); });
  const int port = server->port();

  Parked& p = parked();
  RawConnection busy(port);
  busy.Send("GET /park HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(WaitUntil([] { return parkedCount() > 0; }));

  // This process holds both ends of every connection: a small table fills
  // after about a hundred half-sent requests.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);
  std::vector<int> stalled;
  size_t reclaimed = 0;
  for (int i = 0; i < 400; ++i) {
    reclaimed += closeThoseClosed(&stalled);
    const int fd = connectTo(port);
    if (fd < 0) {
      // Our end is out of descriptors too: it gets one back once the
      // server has closed one of the stalled.
      WaitUntil(
          [&] {
            const size_t closed = closeThoseClosed(&stalled);
            reclaimed += closed;
            return closed > 0;
          },
          std::chrono::seconds(2));
      continue;
    }
    const char kHalf[] = "GET / HTTP/1.1\r\nHo";
    (void)::send(fd, kHalf, sizeof kHalf - 1, MSG_NOSIGNAL);
    stalled.push_back(fd);
    // Clients arrive at a pace, as a crowd does; nothing waits on this one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A fresh client still gets in: at once, or after a refusal while the
  // reclaimed descriptors come back.
  std::string fresh;
  WaitUntil([&] {
    closeThoseClosed(&stalled);
    try {
      RawConnection client(port);
      client.Send("GET /fresh HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      fresh = client.ReadAll();
    } catch (const std::runtime_error&) {
    }
    return fresh.find("GET /fresh?||") != std::string::npos;
  });
  EXPECT_NE(fresh.find("GET /fresh?||"), std::string::npos) << fresh;
  EXPECT_GT(server->Reclaimed(), 0u);
  EXPECT_GT(reclaimed, 0u);
  for (int fd : stalled) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  // The request being answered was never among them.
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    ASSERT_EQ(p.replies.size(), 1u);
    Response response;
    response.body = "kept";
    p.replies[0](response, {});
    p.replies.clear();
  }
  EXPECT_NE(busy.ReadAll().find("kept"), std::string::npos);
  server->Shutdown();
  serving.join();
}

TEST(HttpListenTest, ListeningErrorsAreReported) {
  std::unique_ptr<HttpServer> first;
  // Bound but not serving: holding the port is enough to make the second attempt fail.
  ASSERT_TRUE(HttpServer::Listen("127.0.0.1:0", &first).ok());
  std::unique_ptr<HttpServer> second;
  base::Error busy = HttpServer::Listen("127.0.0.1:" + std::to_string(first->port()), &second);
  EXPECT_NE(busy.Text().find("Address already in use"), std::string::npos) << busy.Text();
  EXPECT_EQ(second, nullptr);

  EXPECT_NE(HttpServer::Listen("127.0.0.1", &second).Text().find("missing port"),
            std::string::npos);
  EXPECT_FALSE(HttpServer::Listen("127.0.0.1:notaport", &second).ok());
  // The top-level name "invalid" is reserved and does not resolve, so the failure comes from the
  // name lookup.
  EXPECT_FALSE(HttpServer::Listen("no.such.host.invalid:80", &second).ok());
}

TEST(HttpListenTest, EmptyAddressMeansPort80OnAllInterfaces) {
  std::unique_ptr<HttpServer> server;
  base::Error error = HttpServer::Listen("", &server);
  // Either outcome is accepted, since port 80 often needs privileges or is taken; the error must
  // then name ":80", which shows how the empty address was read.
  if (error) {
    EXPECT_NE(error.Text().find(":80"), std::string::npos) << error.Text();
  } else {
    EXPECT_EQ(server->port(), 80);
  }
}

TEST(HttpListenTest, PortOnlyListensOnAllInterfaces) {
  std::unique_ptr<HttpServer> server;
  ASSERT_TRUE(HttpServer::Listen(":0", &server).ok());
  std::thread serving([&] { (void)server->Serve(testRouter()); });
  EXPECT_EQ(RunCommand("curl -s http://127.0.0.1:" + std::to_string(server->port()) + "/v4").output,
            "GET /v4?||");
  server->Shutdown();
  serving.join();
}

}  // namespace
}  // namespace kelo::net
