#include "server/net/fcgi_server.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "server/net/fcgi_reader.h"
#include "server/net/test_client.h"
#include "tests/support/fcgi_request.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace kelo::net {
namespace {

using testing::RunCommand;

struct Parked {
  std::mutex mutex;
  Reply reply;
  std::shared_ptr<const std::atomic<bool>> gone;
};
Parked& parked() {
  static Parked* p = new Parked;
  return *p;
}

// Answers that come late may outlive a test's server, so the table they
// read lives as long as the process.
const Router& testRouter() {
  static const Router* router = [] {
    auto* r = new Router;
    r->Handle("/", [](Response& response, const Request& request) {
      response.SetHeader("Content-Type", "text/plain; charset=utf-8");
      response.body = request.method + " " + request.path + "?" + request.rawQuery + "|" +
                      request.body + "|" + std::string(request.Header("X-Test")) + "|" +
                      std::string(request.Header("Content-Type"));
    });
    r->Handle("/throw", [](Response& response, const Request&) {
      response.body = "partial";
      throw std::runtime_error("composer failed on purpose");
    });
    // Counts the requests that the serving thread, and so the connection,
    // has seen.
    r->Handle("/count", [](Response& response, const Request&) {
      thread_local int served = 0;
      response.body = std::to_string(++served) + " ";
    });
    r->Handle("/scheme", [](Response& response, const Request& request) {
      response.body = "scheme=" + request.scheme;
    });
    // Keeps its reply for the test to give, and what says the front server
    // has given up on it.
    r->HandleAsync("/park", [](const Request& request, Reply reply) {
      Parked& p = parked();
      std::lock_guard<std::mutex> lock(p.mutex);
      p.reply = std::move(reply);
      p.gone = request.gone;
    });
    r->Handle("/slow", [](Response& response, const Request&) {
      // A handler that is busy a while is what the tests of stopping need.
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      response.body = "slow done";
    });
    return r;
  }();
  return *router;
}

// The header of the END_REQUEST record that closes the answer to request 1.
const std::string kEndRequest("\x01\x03\x00\x01\x00\x08\x00\x00", 8);

// A FastCGI server on its own thread, stopped when this goes.
class RunningServer {
 public:
  explicit RunningServer(const std::string& address) {
    base::Error error = FcgiServer::Listen(address, &server_);
    if (error) throw std::runtime_error(error.Text());
    thread_ = std::thread([this] { (void)server_->Serve(testRouter()); });
  }
  ~RunningServer() {
    server_->Shutdown();
    thread_.join();
  }
  int port() const { return server_->port(); }

 private:
  std::unique_ptr<FcgiServer> server_;
  std::thread thread_;
};

// Stop cuts a connection waiting between requests at once, lets a request
// being served finish, serves a connection whose request was still on its
// way, closes kept connections once answered, and returns when all are done.
TEST(FcgiServerTest, StopFinishesRequestsInFlightAndClosesIdleConnections) {
  std::unique_ptr<FcgiServer> server;
  ASSERT_FALSE(FcgiServer::Listen("tcp://127.0.0.1:0", &server));
  std::thread serving([&server] { (void)server->Serve(testRouter()); });

  testing::RawConnection idle(server->port());
  idle.Send(testing_support::FcgiRequest("/count", /*keep=*/true));
  EXPECT_NE(idle.ReadUntil(kEndRequest).find("Status: 200"), std::string::npos);
  testing::RawConnection busy(server->port());
  busy.Send(testing_support::FcgiRequest("/slow", /*keep=*/true));
  testing::RawConnection late(server->port());
  testing_support::WaitUntil([&] { return server->OpenConnections() >= 3; });
  EXPECT_EQ(server->OpenConnections(), 3u);

  const auto began = std::chrono::steady_clock::now();
  std::thread stopping([&server] { server->Stop(std::chrono::seconds(5)); });
  // The rest of the first answer's end record, then the end of the stream.
  EXPECT_EQ(idle.ReadAll(), std::string(8, '\0'));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(400));
  late.Send(testing_support::FcgiRequest("/late", /*keep=*/true));
  EXPECT_NE(late.ReadAll().find("GET /late?"), std::string::npos);
  std::string slow = busy.ReadAll();
  EXPECT_NE(slow.find("slow done"), std::string::npos);
  EXPECT_NE(slow.find(kEndRequest), std::string::npos);
  stopping.join();
  serving.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
  EXPECT_EQ(server->OpenConnections(), 0u);
}

// One request through cgi-fcgi; `params` are the FastCGI parameters as
// NAME=value words.
testing::CommandResult cgiFcgi(const std::string& connect, const std::string& params,
                               const std::string& body = "") {
  // The shell parses both arguments: `body` must not contain a single quote, and a parameter with
  // a space or & needs quotes from the caller. printf adds no newline, so CONTENT_LENGTH can match
  // exactly, and env -i keeps the test's own environment out of the parameters.
  return RunCommand("printf '%s' '" + body + "' | env -i " + params + " cgi-fcgi -bind -connect " +
                    connect);
}

TEST(FcgiServerTest, AnswersOverTcp) {
  RunningServer server("tcp://127.0.0.1:0");
  const std::string connect = "127.0.0.1:" + std::to_string(server.port());
  // The path arrives decoded and the query raw: "GET /a b?x=%20y" is 15 bytes and "||hi|" 5, hence
  // the length of 20.
  EXPECT_EQ(cgiFcgi(connect,
                    "REQUEST_METHOD=GET 'REQUEST_URI=/a%20b?x=%20y' QUERY_STRING=x=%20y "
                    "HTTP_X_TEST=hi")
                .output,
            "Status: 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 20\r\n\r\nGET /a b?x=%20y||hi|");
  EXPECT_NE(cgiFcgi(connect,
                    "REQUEST_METHOD=POST REQUEST_URI=/p CONTENT_LENGTH=5 "
                    "CONTENT_TYPE=application/x-www-form-urlencoded",
                    "r=5&x")
                .output.find("POST /p?|r=5&x||application/x-www-form-urlencoded"),
            std::string::npos);
  // Without REQUEST_URI the front server's decoded path and query are used.
  EXPECT_NE(cgiFcgi(connect, "REQUEST_METHOD=GET 'DOCUMENT_URI=/d e' QUERY_STRING=q=1")
                .output.find("GET /d e?q=1|"),
            std::string::npos);
  EXPECT_NE(cgiFcgi(connect, "REQUEST_METHOD=GET REQUEST_URI=/a/../b")
                .output.find("Status: 301 Moved Permanently\r\nLocation: /b\r\n"),
            std::string::npos);
  // rfind with position 0 matches only at the very start of the output.
  EXPECT_EQ(cgiFcgi(connect, "REQUEST_METHOD=GET REQUEST_URI=/%zz").output.rfind("Status: 400", 0),
            0u);
  // The declared length alone must bring the refusal: it exceeds 1 MiB (1048576) while no body is
  // sent.
  EXPECT_EQ(cgiFcgi(connect, "REQUEST_METHOD=POST REQUEST_URI=/ CONTENT_LENGTH=9999999")
                .output.rfind("Status: 413", 0),
            0u);
}

// TLS at the front server reaches the handlers as the scheme, by either of
// the parameters nginx's fastcgi_params pass; nothing else claims it.
TEST(FcgiServerTest, SchemeFromTheFrontServer) {
  RunningServer server("tcp://127.0.0.1:0");
  const std::string connect = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    const char* params;
    const char* scheme;
  };
  // Parameters starting with HTTP_ carry the client's own headers, so the last row is a claim by
  // the client and not by the front server.
  constexpr Case kCases[] = {
      {"", "http"},
      {"REQUEST_SCHEME=https", "https"},
      {"HTTPS=on", "https"},
      {"REQUEST_SCHEME=http HTTPS=off", "http"},
      {"HTTP_X_FORWARDED_PROTO=https", "http"},
  };
  for (const Case& c : kCases) {
    const std::string out =
        cgiFcgi(connect, std::string("REQUEST_METHOD=GET REQUEST_URI=/scheme ") + c.params).output;
    EXPECT_NE(out.find(std::string("\r\n\r\nscheme=") + c.scheme), std::string::npos)
        << c.params << ": " << out;
  }
}

TEST(FcgiServerTest, LeavesTheProcessSignalHandlingAlone) {
  RunningServer server("tcp://127.0.0.1:0");
  // Serving has set up whatever it needs once a request has been answered.
  EXPECT_NE(
      cgiFcgi("127.0.0.1:" + std::to_string(server.port()), "REQUEST_METHOD=GET REQUEST_URI=/s")
          .output.find("GET /s?"),
      std::string::npos);
  // A null new action only reads the current one. Handlers belong to the whole process, so one
  // installed by a library would change how the host program reacts to these signals.
  for (int signal : {SIGTERM, SIGUSR1}) {
    struct sigaction action {};
    ASSERT_EQ(::sigaction(signal, nullptr, &action), 0);
    EXPECT_EQ(action.sa_handler, SIG_DFL) << "signal " << signal;
  }
}

// A socket file bound and left behind by a process that has gone.
void makeStaleSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// What a unix:// listen finds at its path: only nothing or a stale socket
// makes way; anything else stays as it was and the listen says why. The
// socket the server made is open to all, answers, and goes on an orderly
// stop.
TEST(FcgiServerTest, UnixSocketTakesOnlyAFreePathOrAStaleSocket) {
  testing_support::TempDir dir;
  const std::string archived = dir.Sub("CURRENT");
  std::ofstream(archived) << "MANIFEST-000001\n";
  ASSERT_EQ(::chmod(archived.c_str(), 0600), 0);
  std::unique_ptr<FcgiServer> live;
  ASSERT_FALSE(FcgiServer::Listen("unix://" + dir.Sub("live.sock"), &live));

  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* refusal;  // nullptr: the listen succeeds
  };
  const Case kCases[] = {
      {"nothing", [](const std::string&) {}, nullptr},
      {"stale socket", makeStaleSocket, nullptr},
      {"regular file", [](const std::string& p) { std::ofstream(p) << "kept"; },
       "the path is taken by a file that is not a socket"},
      {"directory", [](const std::string& p) { ::mkdir(p.c_str(), 0700); },
       "the path is taken by a file that is not a socket"},
      {"link to a file of the archive",
       [&archived](const std::string& p) { (void)::symlink(archived.c_str(), p.c_str()); },
       "the path is taken by a file that is not a socket"},
      {"live socket", [](const std::string&) {}, "another process listens on the socket"},
  };
  ::umask(022);
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const bool isLive = std::string_view(c.name) == "live socket";
    const std::string path = isLive ? dir.Sub("live.sock") : dir.Sub(std::to_string(n++) + ".sock");
    c.make(path);
    struct stat before {};
    ::lstat(path.c_str(), &before);
    std::unique_ptr<FcgiServer> server;
    base::Error error = FcgiServer::Listen("unix://" + path, &server);
    struct stat after {};
    if (c.refusal != nullptr) {
      EXPECT_EQ(error.Text(), "listen unix " + path + ": " + c.refusal);
      ASSERT_EQ(::lstat(path.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
      continue;
    }
    ASSERT_FALSE(error) << error.Text();
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_TRUE(S_ISSOCK(after.st_mode));
    EXPECT_EQ(after.st_mode & 0777, 0666u);
    std::thread serving([&server] { (void)server->Serve(testRouter()); });
    EXPECT_NE(cgiFcgi(path, "REQUEST_METHOD=GET REQUEST_URI=/u").output.find("GET /u?||"),
              std::string::npos);
    server->Stop(std::chrono::seconds(1));
    serving.join();
    EXPECT_NE(::lstat(path.c_str(), &after), 0);
  }
  std::ifstream kept(dir.Sub("2.sock"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
  struct stat info {};
  ASSERT_EQ(::stat(archived.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A socket file that is no longer the server's (replaced while it ran) is
// left alone when the server goes.
TEST(FcgiServerTest, StopRemovesOnlyItsOwnSocketFile) {
  testing_support::TempDir dir;
  const std::string path = dir.Sub("x.sock");
  {
    std::unique_ptr<FcgiServer> server;
    ASSERT_FALSE(FcgiServer::Listen("unix://" + path, &server));
    ASSERT_EQ(::unlink(path.c_str()), 0);
    std::ofstream(path) << "someone else's";
  }
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
}

TEST(FcgiServerTest, UnknownBindAddress) {
  for (const char* address : {"", "127.0.0.1:10081", "UNIX:///tmp/x.sock", "Tcp://127.0.0.1:1",
                              "unix:/tmp/x.sock", "http://127.0.0.1:1"}) {
    std::unique_ptr<FcgiServer> server;
    EXPECT_EQ(FcgiServer::Listen(address, &server).Text(), "unknown server bind address")
        << address;
  }
}

TEST(FcgiServerTest, ListeningErrorsAreReported) {
  RunningServer server("tcp://127.0.0.1:0");
  std::unique_ptr<FcgiServer> second;
  base::Error busy =
      FcgiServer::Listen("tcp://127.0.0.1:" + std::to_string(server.port()), &second);
  EXPECT_NE(busy.Text().find("Address already in use"), std::string::npos) << busy.Text();
  base::Error noDir = FcgiServer::Listen("unix:///nonexistent-dir/x.sock", &second);
  EXPECT_NE(noDir.Text().find("No such file or directory"), std::string::npos) << noDir.Text();
}

TEST(FcgiServerTest, ThrowingHandlerDropsOnlyItsRequest) {
  RunningServer server("tcp://127.0.0.1:0");
  const std::string connect = "127.0.0.1:" + std::to_string(server.port());
  ::testing::internal::CaptureStderr();
  // The captured text is read as soon as the client ends, so the test relies on the failure being
  // written before the connection closes.
  testing::CommandResult thrown = cgiFcgi(connect, "REQUEST_METHOD=GET REQUEST_URI=/throw");
  std::string stderrText = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(thrown.output, "");
  EXPECT_NE(stderrText.find("composer failed on purpose"), std::string::npos) << stderrText;
  EXPECT_NE(cgiFcgi(connect, "REQUEST_METHOD=GET REQUEST_URI=/next").output.find("GET /next?"),
            std::string::npos);
}

using testing_support::FcgiBegin;
using testing_support::FcgiLength;
using testing_support::FcgiPair;
using testing_support::FcgiRecord;

// Param lengths that no params could hold, as a hostile local process
// sends them: each request is refused with 431 and its connection closed,
// and the server goes on serving.
TEST(FcgiServerTest, ImpossibleParamLengthsAreRefused) {
  RunningServer server("tcp://127.0.0.1:0");
  struct Case {
    size_t name, value;
  };
  constexpr Case kCases[] = {
      {0x40000000, 0x40000000}, {0x3fffffff, 0x3fffffff}, {0x7ffffff0, 0x10},
      {0x7fffffff, 0x7fffffff}, {0x10, 0x7ffffff0},       {FcgiReader::kMaxParamsBytes + 1, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.name) + "/" + std::to_string(c.value));
    testing::RawConnection hostile(server.port());
    hostile.Send(FcgiBegin(1, /*keep=*/true) +
                 FcgiRecord(4, 1, FcgiLength(c.name) + FcgiLength(c.value) + "ab"));
    const std::string answer = hostile.ReadAll();
    EXPECT_NE(answer.find("Status: 431"), std::string::npos) << answer;
    EXPECT_NE(answer.find(kEndRequest), std::string::npos);
    testing::RawConnection next(server.port());
    next.Send(testing_support::FcgiRequest("/after"));
    EXPECT_NE(next.ReadAll().find("GET /after?"), std::string::npos);
  }
}

// The records a responder answers itself, each sent ahead of a request on a
// kept connection: the answer comes first, byte for byte, then the request
// is served as if nothing had come before it.
TEST(FcgiServerTest, ManagementAndRefusedRecordsAreAnsweredInStep) {
  RunningServer server("tcp://127.0.0.1:0");
  const std::string get = "\x01\x04\x00\x01";  // REQUEST_METHOD is GET...
  struct Case {
    const char* name;
    std::string before;    // sent ahead of the request, or amid it (see `amid`)
    std::string expected;  // what comes back ahead of the request's answer
    bool amid = false;     // sent after the request's BEGIN_REQUEST
  };
  const Case kCases[] = {
      {"get values",
       FcgiRecord(9, 0, FcgiPair("FCGI_MAX_CONNS", "") + FcgiPair("FCGI_MPXS_CONNS", "")),
       FcgiRecord(10, 0, FcgiPair("FCGI_MPXS_CONNS", "0"))},
      {"get values of nothing known", FcgiRecord(9, 0, FcgiPair("X", "")), FcgiRecord(10, 0, "")},
      {"an unknown management type", FcgiRecord(77, 0, "xyz", 5),
       FcgiRecord(11, 0, std::string("\x4d\0\0\0\0\0\0\0", 8))},
      {"a request's type as management", FcgiBegin(0, true),
       FcgiRecord(11, 0, std::string("\x01\0\0\0\0\0\0\0", 8))},
      {"another role", FcgiBegin(3, true, /*role=*/2),
       FcgiRecord(3, 3, std::string("\0\0\0\0\x03\0\0\0", 8))},
      {"a second request at once", FcgiBegin(2, true),
       FcgiRecord(3, 2, std::string("\0\0\0\0\x01\0\0\0", 8)), /*amid=*/true},
      {"an aborted request",
       FcgiBegin(5, true) + FcgiRecord(4, 5, FcgiPair("A", "b")) + FcgiRecord(2, 5, ""),
       FcgiRecord(3, 5, std::string(8, '\0'))},
      {"records of no request", FcgiRecord(5, 9, "stray") + FcgiRecord(8, 1, "data"), ""},
  };
  const std::string request = testing_support::FcgiRequest("/count", /*keep=*/true);
  const std::string begin = FcgiBegin(1, true);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::RawConnection connection(server.port());
    connection.Send(c.amid ? begin + c.before + request.substr(begin.size()) : c.before + request);
    const std::string answer = connection.ReadUntil(kEndRequest);
    EXPECT_EQ(answer.substr(0, c.expected.size()), c.expected);
    EXPECT_EQ(answer.find("Status: 200"), c.expected.size() + 8) << answer;
  }
}

// ABORT_REQUEST for a request being answered tells the handler that its
// front server has given up, and the answer that comes anyway is only the
// request's end; the connection goes on with the next request.
TEST(FcgiServerTest, AnAbortedRequestIsEndedWithoutItsAnswer) {
  RunningServer server("tcp://127.0.0.1:0");
  testing::RawConnection connection(server.port());
  connection.Send(testing_support::FcgiRequest("/park", /*keep=*/true));
  auto gone = [] {
    Parked& p = parked();
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.gone && p.gone->load();
  };
  using testing_support::WaitUntil;
  ASSERT_TRUE(WaitUntil([] {
    Parked& p = parked();
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.reply != nullptr;
  }));
  EXPECT_FALSE(gone());
  connection.Send(FcgiRecord(2, 1, ""));
  ASSERT_TRUE(WaitUntil(gone));
  Reply reply;
  {
    Parked& p = parked();
    std::lock_guard<std::mutex> lock(p.mutex);
    reply = std::move(p.reply);
    p.reply = nullptr;
  }
  Response response;
  response.body = "too late";
  reply(std::move(response), {});
  reply = nullptr;
  EXPECT_EQ(connection.ReadUntil(kEndRequest), kEndRequest);
  EXPECT_EQ(connection.ReadUntil(std::string(8, '\0')), std::string(8, '\0'));
  connection.Send(testing_support::FcgiRequest("/next", /*keep=*/true));
  EXPECT_NE(connection.ReadUntil(kEndRequest).find("GET /next?"), std::string::npos);
}

// Management records keep nothing: a long run of them on one connection is
// answered as it comes, while the front server reads the answers.
TEST(FcgiServerTest, AFloodOfManagementRecordsIsAnsweredRecordByRecord) {
  RunningServer server("tcp://127.0.0.1:0");
  testing::RawConnection connection(server.port());
  const std::string one = FcgiRecord(77, 0, "");
  constexpr int kRecords = 100000;
  std::thread sending([&] {
    std::string many;
    for (int i = 0; i < 1000; ++i) many += one;
    for (int i = 0; i < kRecords / 1000; ++i) connection.Send(many);
    connection.Send(testing_support::FcgiRequest("/count"));
  });
  const std::string answer = connection.ReadAll();
  sending.join();
  const std::string unknown = FcgiRecord(11, 0, std::string("\x4d\0\0\0\0\0\0\0", 8));
  ASSERT_GE(answer.size(), size_t{kRecords} * 16);
  size_t wrong = 0;
  for (size_t i = 0; i < kRecords; ++i) wrong += answer.compare(i * 16, 16, unknown) != 0;
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(answer.find("Status: 200"), size_t{kRecords} * 16 + 8);
}

// Between requests each management record is an exchange of its own, with
// the header's time from its own first byte: a front server that keeps
// asking, each record arriving split, is answered for longer than one
// time-out (amid a request's params the params' one clock still runs).
TEST(FcgiServerTest, ManagementRecordsBetweenRequestsEachHaveTheirOwnTime) {
  HttpLimits limits;
  limits.header = std::chrono::milliseconds(300);
  std::unique_ptr<FcgiServer> server;
  ASSERT_FALSE(FcgiServer::Listen("tcp://127.0.0.1:0", &server, 1, limits));
  std::thread serving([&server] { (void)server->Serve(testRouter()); });
  testing::RawConnection connection(server->port());
  const std::string one = FcgiRecord(77, 0, "");
  const std::string unknown = FcgiRecord(11, 0, std::string("\x4d\0\0\0\0\0\0\0", 8));
  const auto began = std::chrono::steady_clock::now();
  connection.Send(one.substr(0, 4));
  int answered = 0;
  while (std::chrono::steady_clock::now() - began < std::chrono::milliseconds(1200)) {
    // The rest of this record and the first half of the next: the reader
    // always holds part of a record when it answers one.
    connection.Send(one.substr(4) + one.substr(0, 4));
    const std::string answer = connection.ReadUntil(unknown);
    if (answer != unknown) {
      ADD_FAILURE() << "cut after " << answered << " answers";
      break;
    }
    ++answered;
    // The time that must pass: the exchange outlasts the header's time-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  connection.Send(one.substr(4) + testing_support::FcgiRequest("/count"));
  const std::string rest = connection.ReadAll();
  EXPECT_EQ(rest.substr(0, 16), unknown);
  EXPECT_NE(rest.find("Status: 200"), std::string::npos);
  server->Stop(std::chrono::seconds(1));
  serving.join();
}

// A front server that stalls loses its connection after the time-out of
// what it stalls in, and it is counted; a request answered in time is not
// cut.
TEST(FcgiServerTest, StalledConnectionsAreClosedAfterTheirTimeOut) {
  HttpLimits limits;
  limits.header = limits.body = limits.keepAlive = limits.send = std::chrono::milliseconds(300);
  std::unique_ptr<FcgiServer> server;
  ASSERT_FALSE(FcgiServer::Listen("tcp://127.0.0.1:0", &server, 2, limits));
  std::thread serving([&server] { (void)server->Serve(testRouter()); });
  const std::string request = testing_support::FcgiRequest("/count", /*keep=*/true);
  const std::string params =
      FcgiBegin(1, true) + FcgiRecord(4, 1, FcgiPair("REQUEST_METHOD", "POST"));
  struct Case {
    const char* name;
    std::string sent;
  };
  const Case kCases[] = {
      {"silent", ""},
      {"half a record header", params.substr(0, 4)},
      {"params begun", params},
      {"body begun", params + FcgiRecord(4, 1, "") + FcgiRecord(5, 1, "x=1")},
      {"kept after an answer", request},
  };
  std::vector<std::unique_ptr<testing::RawConnection>> connections;
  for (const Case& c : kCases) {
    connections.push_back(std::make_unique<testing::RawConnection>(server->port()));
    if (!c.sent.empty()) connections.back()->Send(c.sent);
  }
  const auto began = std::chrono::steady_clock::now();
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].name);
    const std::string got = connections[i]->ReadAll();
    EXPECT_EQ(got.find("Status:") != std::string::npos, i == std::size(kCases) - 1) << got;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
  EXPECT_EQ(server->TimedOut(), std::size(kCases));
  // A connection is counted until its last pending step has run, just after
  // its close.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return server->OpenConnections() == 0; }))
      << server->OpenConnections();
  server->Stop(std::chrono::seconds(1));
  serving.join();
}

// nginx in front, as deployed: a generated configuration in a temp dir,
// kept upstream connections, a free port.
class BehindNginxTest : public ::testing::Test {
 protected:
  void start(const std::string& upstream) {
    nginx_ = std::make_unique<testing_support::NginxServer>(dir_.path().string(), [&](int port) {
      // Reuse needs both keepalive, which holds idle upstream connections, and fastcgi_keep_conn,
      // which asks the application not to close them. Without either, /count would start again at
      // 1.
      return "  upstream app { server " + upstream +
             "; keepalive 4; }\n"
             "  server {\n"
             "    listen 127.0.0.1:" +
             std::to_string(port) +
             ";\n"
             "    location / {\n"
             "      fastcgi_param REQUEST_METHOD $request_method;\n"
             "      fastcgi_param REQUEST_URI $request_uri;\n"
             "      fastcgi_param DOCUMENT_URI $document_uri;\n"
             "      fastcgi_param QUERY_STRING $query_string;\n"
             "      fastcgi_param CONTENT_TYPE $content_type;\n"
             "      fastcgi_param CONTENT_LENGTH $content_length;\n"
             "      fastcgi_keep_conn on;\n"
             "      fastcgi_pass app;\n"
             "    }\n"
             "  }\n";
    });
    base_ = nginx_->BaseUrl();
  }

  std::string curl(const std::string& args) {
    // --path-as-is stops curl from resolving "/a/../x" itself, which would hide the server's
    // redirect.
    return RunCommand("curl -s --path-as-is " + args).output;
  }

  // Declared before nginx_ and so destroyed after it: the directory outlasts the nginx that uses
  // it.
  testing_support::TempDir dir_;
  std::unique_ptr<testing_support::NginxServer> nginx_;
  std::string base_;
};

TEST_F(BehindNginxTest, KeptConnectionCarriesManyRequests) {
  RunningServer server("tcp://127.0.0.1:0");
  start("127.0.0.1:" + std::to_string(server.port()));
  std::string url = " '" + base_ + "/count'";
  // One curl run fetches the URLs in turn. The count is per connection thread, so reaching 5 means
  // that one upstream connection carried them all.
  EXPECT_EQ(curl(url + url + url + url + url), "1 2 3 4 5 ");
  EXPECT_EQ(curl(url), "6 ");  // a new client, the same upstream connection
}

// The largest request nginx takes in by default (its header buffers are
// four lines of 8 kB) fits the params' bound, though nginx passes the target
// again in several params.
TEST_F(BehindNginxTest, TheLargestHeaderNginxTakesFitsTheParams) {
  RunningServer server("tcp://127.0.0.1:0");
  start("127.0.0.1:" + std::to_string(server.port()));
  const std::string field(7000, 'f');
  const std::string query(7000, 'q');
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' -H 'X-A: " + field + "' -H 'X-B: " + field +
                 "' -H 'X-Test: " + field + "' '" + base_ + "/big?" + query + "'"),
            "200");
}

TEST_F(BehindNginxTest, StatusHeadersAndBodiesPassThrough) {
  const std::string socket = dir_.Sub("app.sock");
  RunningServer server("unix://" + socket);
  start("unix:" + socket);
  EXPECT_EQ(curl("-H 'X-Test: hi' '" + base_ + "/a%20b?x=1'"), "GET /a b?x=1||hi|");
  // curl adds the form content type to posted data by default.
  EXPECT_EQ(curl("--data-binary 'r=5' '" + base_ + "/p'"),
            "POST /p?|r=5||application/x-www-form-urlencoded");
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code} %{redirect_url}' '" + base_ + "/a/../x?r=1'"),
            "301 " + base_ + "/x?r=1");
  EXPECT_EQ(curl("-I -o /dev/null -w '%{http_code} %{size_download}' '" + base_ + "/h'"), "200 0");
  ::testing::internal::CaptureStderr();
  std::string thrown = curl("-o /dev/null -w '%{http_code}' '" + base_ + "/throw'");
  ::testing::internal::GetCapturedStderr();
  // nginx turns an upstream that closes without an answer into 502.
  EXPECT_EQ(thrown, "502");
  EXPECT_EQ(curl("'" + base_ + "/after'"), "GET /after?|||");
}

}  // namespace
}  // namespace kelo::net
