#include "server/net/fcgi_server.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include "server/net/test_client.h"
#include "tests/support/fcgi_request.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace kelo::net {
namespace {

using testing::RunCommand;

// Connection threads are detached and may outlive a test, so the table they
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
    r->Handle("/slow", [](Response& response, const Request&) {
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
    thread_ = std::thread([this] { server_->Serve(testRouter()); });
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
  std::thread serving([&server] { server->Serve(testRouter()); });

  testing::RawConnection idle(server->port());
  idle.Send(testing_support::FcgiRequest("/count", /*keep=*/true));
  EXPECT_NE(idle.ReadUntil(kEndRequest).find("Status: 200"), std::string::npos);
  testing::RawConnection busy(server->port());
  busy.Send(testing_support::FcgiRequest("/slow", /*keep=*/true));
  testing::RawConnection late(server->port());
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       server->OpenConnections() < 3 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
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

// A connection for which no thread can be made is closed at once and counts
// no longer: the open count comes back down, later connections are served,
// and a stop does not wait out its grace for connections that never ran.
TEST(FcgiServerTest, AConnectionWithoutAThreadIsClosedAndNotCounted) {
  std::atomic<int> refusals{3};
  std::unique_ptr<FcgiServer> server;
  ASSERT_FALSE(
      FcgiServer::Listen("tcp://127.0.0.1:0", &server, [&refusals](std::function<void()> body) {
        if (refusals.fetch_sub(1) > 0) return false;
        return StartDetachedThread(std::move(body));
      }));
  std::thread serving([&server] { server->Serve(testRouter()); });
  for (int i = 0; i < 3; ++i) {
    testing::RawConnection refused(server->port());
    refused.Send(testing_support::FcgiRequest("/count"));
    EXPECT_EQ(refused.ReadAll(), "");
  }
  // The socket is closed before the count goes down: the client may see the
  // end first.
  const auto noneOpen = [&server] { return server->OpenConnections() == 0; };
  EXPECT_TRUE(testing_support::WaitUntil(noneOpen)) << server->OpenConnections();
  {
    testing::RawConnection served(server->port());
    served.Send(testing_support::FcgiRequest("/count"));
    EXPECT_NE(served.ReadAll().find("Status: 200"), std::string::npos);
  }
  EXPECT_TRUE(testing_support::WaitUntil(noneOpen)) << server->OpenConnections();
  const auto began = std::chrono::steady_clock::now();
  server->Stop(std::chrono::seconds(10));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
  serving.join();
}

// One request through cgi-fcgi; `params` are the FastCGI parameters as
// NAME=value words.
testing::CommandResult cgiFcgi(const std::string& connect, const std::string& params,
                               const std::string& body = "") {
  return RunCommand("printf '%s' '" + body + "' | env -i " + params + " cgi-fcgi -bind -connect " +
                    connect);
}

TEST(FcgiServerTest, AnswersOverTcp) {
  RunningServer server("tcp://127.0.0.1:0");
  const std::string connect = "127.0.0.1:" + std::to_string(server.port());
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
  EXPECT_EQ(cgiFcgi(connect, "REQUEST_METHOD=GET REQUEST_URI=/%zz").output.rfind("Status: 400", 0),
            0u);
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
  // Serving has initialised libfcgi once a request has been answered.
  EXPECT_NE(
      cgiFcgi("127.0.0.1:" + std::to_string(server.port()), "REQUEST_METHOD=GET REQUEST_URI=/s")
          .output.find("GET /s?"),
      std::string::npos);
  for (int signal : {SIGTERM, SIGUSR1}) {
    struct sigaction action {};
    ASSERT_EQ(::sigaction(signal, nullptr, &action), 0);
    EXPECT_EQ(action.sa_handler, SIG_DFL) << "signal " << signal;
  }
}

TEST(FcgiServerTest, UnixSocketReplacesTheFileAndIsOpenToAll) {
  testing_support::TempDir dir;
  const std::string path = dir.Sub("x.sock");
  std::ofstream(path) << "a regular file in the way";
  ::umask(022);
  RunningServer server("unix://" + path);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0666u);
  EXPECT_NE(cgiFcgi(path, "REQUEST_METHOD=GET REQUEST_URI=/u").output.find("GET /u?||"),
            std::string::npos);
}

TEST(FcgiServerTest, AFailedListenChangesNoModeAtThePath) {
  testing_support::TempDir dir;
  // A directory where the socket should go: the listen fails, and the
  // directory keeps its mode.
  const std::string directory = dir.Sub("taken");
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  std::unique_ptr<FcgiServer> server;
  EXPECT_FALSE(FcgiServer::Listen("unix://" + directory, &server).ok());
  struct stat info {};
  ASSERT_EQ(::stat(directory.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A link to a file of the archive: the link goes, the file keeps its mode.
  const std::string archived = dir.Sub("CURRENT");
  std::ofstream(archived) << "MANIFEST-000001\n";
  ASSERT_EQ(::chmod(archived.c_str(), 0600), 0);
  const std::string link = dir.Sub("link.sock");
  ASSERT_EQ(::symlink(archived.c_str(), link.c_str()), 0);
  {
    RunningServer running("unix://" + link);
    ASSERT_EQ(::lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
  }
  ASSERT_EQ(::stat(archived.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(FcgiServerTest, UnknownBindAddress) {
  for (const char* address : {"", "127.0.0.1:10081", "UNIX:///tmp/x.sock", "Tcp://127.0.0.1:1",
                              "unix:/tmp/x.sock", "http://127.0.0.1:1"}) {
    std::unique_ptr<FcgiServer> server;
    EXPECT_EQ(FcgiServer::Listen(address, &server).Text(), "unknown server bind address")
        << address;
    EXPECT_EQ(listenAndServe(address, testRouter()).Text(), "unknown server bind address");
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
  testing::CommandResult thrown = cgiFcgi(connect, "REQUEST_METHOD=GET REQUEST_URI=/throw");
  std::string stderrText = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(thrown.output, "");
  EXPECT_NE(stderrText.find("composer failed on purpose"), std::string::npos) << stderrText;
  EXPECT_NE(cgiFcgi(connect, "REQUEST_METHOD=GET REQUEST_URI=/next").output.find("GET /next?"),
            std::string::npos);
}

// nginx in front, as deployed: a generated configuration in a temp dir,
// kept upstream connections, a free port.
class BehindNginxTest : public ::testing::Test {
 protected:
  void start(const std::string& upstream) {
    nginx_ = std::make_unique<testing_support::NginxServer>(dir_.path().string(), [&](int port) {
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
    return RunCommand("curl -s --path-as-is " + args).output;
  }

  testing_support::TempDir dir_;
  std::unique_ptr<testing_support::NginxServer> nginx_;
  std::string base_;
};

TEST_F(BehindNginxTest, KeptConnectionCarriesManyRequests) {
  RunningServer server("tcp://127.0.0.1:0");
  start("127.0.0.1:" + std::to_string(server.port()));
  std::string url = " '" + base_ + "/count'";
  EXPECT_EQ(curl(url + url + url + url + url), "1 2 3 4 5 ");
  EXPECT_EQ(curl(url), "6 ");  // a new client, the same upstream connection
}

TEST_F(BehindNginxTest, StatusHeadersAndBodiesPassThrough) {
  const std::string socket = dir_.Sub("app.sock");
  RunningServer server("unix://" + socket);
  start("unix:" + socket);
  EXPECT_EQ(curl("-H 'X-Test: hi' '" + base_ + "/a%20b?x=1'"), "GET /a b?x=1||hi|");
  EXPECT_EQ(curl("--data-binary 'r=5' '" + base_ + "/p'"),
            "POST /p?|r=5||application/x-www-form-urlencoded");
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code} %{redirect_url}' '" + base_ + "/a/../x?r=1'"),
            "301 " + base_ + "/x?r=1");
  EXPECT_EQ(curl("-I -o /dev/null -w '%{http_code} %{size_download}' '" + base_ + "/h'"), "200 0");
  ::testing::internal::CaptureStderr();
  std::string thrown = curl("-o /dev/null -w '%{http_code}' '" + base_ + "/throw'");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(thrown, "502");
  EXPECT_EQ(curl("'" + base_ + "/after'"), "GET /after?|||");
}

}  // namespace
}  // namespace kelo::net
