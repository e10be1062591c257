// The service binary end to end: started in a temporary working directory over
// a real LevelDB archive, spoken to over HTTP (libcurl) and FastCGI
// (cgi-fcgi), and watched for its exit statuses and log files.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/leveldb_adapter.h"
#include "tests/support/child_process.h"
#include "tests/support/fixture_archive.h"
#include "tests/support/http_client.h"
#include "tests/support/kelo_instance.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kBinary[] = KELO_BINARY;
constexpr char kSourceDir[] = KELO_SOURCE_DIR;

using testing_support::ChildIo;
using testing_support::ChildProcess;
using testing_support::FreeTcpPort;
using testing_support::HttpResult;

std::string readFile(const fs::path& path) { return testing_support::ReadFile(path.string()); }

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// A working directory for the service: the shipped template and static files
// (or a broken or missing template) and a fresh copy of the fixture archive.
class Workdir {
 public:
  Workdir() { fs::create_directories(Logs()); }

  const fs::path& path() const { return dir_.path(); }
  fs::path Logs() const { return dir_.path() / "logs"; }

  void AddShippedFiles() {
    fs::create_directory_symlink(fs::path(kSourceDir) / "tmpl", path() / "tmpl");
    fs::create_directory_symlink(fs::path(kSourceDir) / "pub", path() / "pub");
  }
  // Copies of the shipped files and of the binary, for a run as another user,
  // who may not be able to read the source and build trees (a checkout under
  // a home directory of mode 0700).
  void CopyShippedFiles() {
    fs::copy(fs::path(kSourceDir) / "tmpl", path() / "tmpl", fs::copy_options::recursive);
    fs::copy(fs::path(kSourceDir) / "pub", path() / "pub", fs::copy_options::recursive);
    fs::copy_file(kBinary, Binary());
  }
  fs::path Binary() const { return path() / "kelo"; }
  void AddTemplate(const std::string& text) {
    fs::create_directories(path() / "tmpl");
    std::ofstream(path() / "tmpl" / "index.html") << text;
  }
  // The fixture songs and, unless none, the record "local-max-id".
  void AddArchive(std::optional<int64_t> localMaxId) {
    std::unique_ptr<vesk::KVS> kvs;
    vesk::Error err = kelo::OpenLevelDB((path() / "kelo.db").string(), true, &kvs);
    ASSERT_FALSE(err) << err.Text();
    testing_support::WriteFixtureSongs(kvs.get());
    if (localMaxId) testing_support::WriteLocalMaxId(kvs.get(), *localMaxId);
    ASSERT_FALSE(kvs->Close());
  }

 private:
  testing_support::TempDir dir_;
};

// Runs the service to its end; returns the exit status (none after 30 s).
std::optional<int> runToEnd(const Workdir& wd, std::vector<std::string> args, std::string* err) {
  args.insert(args.begin(), kBinary);
  ChildIo io;
  io.stdoutPath = (wd.path() / "stdout").string();
  io.stderrPath = (wd.path() / "stderr").string();
  ChildProcess child(args, wd.path().string(), io);
  std::optional<int> status = child.Wait(30s);
  *err = readFile(io.stderrPath);
  return status;
}

// Binds a Unix socket at `path` and, unless `listening`, closes it again,
// leaving the stale file that a process killed before its stop leaves.
// Returns the listening socket, or -1.
int bindAndLeave(const std::string& path, bool listening = false) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "bind " << path << ": " << std::strerror(errno);
  }
  if (listening && ::listen(fd, 4) == 0) return fd;
  ::close(fd);
  return -1;
}

TEST(ServiceExitTest, StatusAndMessage) {
  enum class Tpl { kNone, kBad, kShipped };
  struct {
    const char* name;
    Tpl tpl;
    bool archive;
    std::optional<int64_t> localMaxId;
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {"missing template",
       Tpl::kNone,
       true,
       5,
       {},
       2,
       "open tmpl/index.html: No such file or directory"},
      {"missing template before -help",
       Tpl::kNone,
       true,
       5,
       {"-help"},
       2,
       "open tmpl/index.html: No such file or directory"},
      // The options are listed all the same, for whoever asks outside the
      // working directory.
      {"missing template, -help lists the options",
       Tpl::kNone,
       true,
       5,
       {"-help"},
       2,
       "open tmpl/index.html: No such file or directory\nUsage of " + std::string(kBinary) + ":"},
      {"bad template before -help", Tpl::kBad, true, 5, {"-help"}, 2, "index.html"},
      {"help", Tpl::kShipped, true, 5, {"-help"}, 2, "Usage of " + std::string(kBinary) + ":"},
      {"undefined flag",
       Tpl::kShipped,
       true,
       5,
       {"-nope"},
       2,
       "flag provided but not defined: -nope"},
      {"no archive", Tpl::kShipped, false, 5, {}, 255, "Cannot open db: "},
      {"fcgi empty",
       Tpl::kShipped,
       true,
       5,
       {"-fcgi="},
       255,
       "Cannot start fcgi server: unknown server bind address"},
      {"fcgi without prefix",
       Tpl::kShipped,
       true,
       5,
       {"-fcgi=127.0.0.1:10081"},
       255,
       "Cannot start fcgi server: unknown server bind address"},
      {"fcgi prefix in capitals",
       Tpl::kShipped,
       true,
       5,
       {"-fcgi=UNIX:///x"},
       255,
       "Cannot start fcgi server: unknown server bind address"},
      // A port out of range or with a stray space once bound some other port.
      {"http port past 65535",
       Tpl::kShipped,
       true,
       5,
       {"-http=127.0.0.1:99999"},
       255,
       "Cannot start http server: listen tcp 127.0.0.1:99999: address 127.0.0.1:99999: "
       "invalid port\n"},
      {"http port with a space",
       Tpl::kShipped,
       true,
       5,
       {"-http=127.0.0.1: 18510"},
       255,
       "Cannot start http server: listen tcp 127.0.0.1: 18510: address 127.0.0.1: 18510: "
       "invalid port\n"},
      {"fcgi port 65536",
       Tpl::kShipped,
       true,
       5,
       {"-fcgi=tcp://127.0.0.1:65536"},
       255,
       "Cannot start fcgi server: listen tcp 127.0.0.1:65536: address 127.0.0.1:65536: "
       "invalid port\n"},
      {"fcgi unknown service",
       Tpl::kShipped,
       true,
       5,
       {"-fcgi=tcp://127.0.0.1:no-such-service"},
       255,
       "Cannot start fcgi server: listen tcp 127.0.0.1:no-such-service: address "
       "127.0.0.1:no-such-service: unknown port\n"},
      // Values that once overflowed into "stop now" or aborted on threads.
      {"grace past a day",
       Tpl::kShipped,
       true,
       5,
       {"-shutdown_grace=10000000000"},
       2,
       "invalid value \"10000000000\" for flag -shutdown_grace: value out of range"},
      {"too many http threads",
       Tpl::kShipped,
       true,
       5,
       {"-http_threads=30000"},
       2,
       "invalid value \"30000\" for flag -http_threads: value out of range"},
      {"negative http threads",
       Tpl::kShipped,
       true,
       5,
       {"-http_threads=-1"},
       2,
       "invalid value \"-1\" for flag -http_threads: value out of range"},
      {"no header time-out",
       Tpl::kShipped,
       true,
       5,
       {"-http_header_timeout=0"},
       2,
       "invalid value \"0\" for flag -http_header_timeout: value out of range"},
      // No room to wait would refuse every card the pages name.
      {"no card queue",
       Tpl::kShipped,
       true,
       5,
       {"-card_queue=0"},
       2,
       "invalid value \"0\" for flag -card_queue: at least 1 is needed"},
      {"a public url with a path",
       Tpl::kShipped,
       true,
       5,
       {"-public_url=https://example.org/kelo"},
       2,
       "invalid value \"https://example.org/kelo\" for flag -public_url"},
      {"an allowed host that is none",
       Tpl::kShipped,
       true,
       5,
       {"-allowed_hosts=example.org,http://evil.example"},
       2,
       "invalid value \"example.org,http://evil.example\" for flag -allowed_hosts: "
       "\"http://evil.example\" is not a host name or address"},
      {"no local-max-id", Tpl::kShipped, true, std::nullopt, {}, 2, "key not found"},
      {"local-max-id 0", Tpl::kShipped, true, 0, {}, 255, "invalid local-max-id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workdir wd;
    if (c.tpl == Tpl::kShipped) wd.AddShippedFiles();
    if (c.tpl == Tpl::kBad) wd.AddTemplate("{{#LINE}}never closed");
    if (c.archive) wd.AddArchive(c.localMaxId);
    std::vector<std::string> args = {"-http=127.0.0.1:" + std::to_string(FreeTcpPort()),
                                     "-fcgi=unix://" + (wd.path() / "fcgi.sock").string(),
                                     "-log_dir=" + wd.Logs().string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string err;
    EXPECT_EQ(runToEnd(wd, args, &err), c.status);
    EXPECT_TRUE(contains(err, c.message)) << err;
  }
}

TEST(ServiceExitTest, HttpPortInUse) {
  Workdir wd;
  wd.AddShippedFiles();
  wd.AddArchive(5);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string err;
  EXPECT_EQ(runToEnd(wd,
                     {"-http=127.0.0.1:" + std::to_string(ntohs(addr.sin_port)),
                      "-fcgi=unix://" + (wd.path() / "fcgi.sock").string(),
                      "-log_dir=" + wd.Logs().string()},
                     &err),
            255);
  close(fd);
  EXPECT_TRUE(contains(err, "Cannot start http server: ")) << err;
}

// Whatever else is at the socket's path stays there, and the start fails
// with a message that says what is in the way.
TEST(ServiceExitTest, AFileOrALiveSocketAtTheSocketPathIsKept) {
  struct Case {
    const char* name;
    bool regularFile;  // else a socket that another process listens on
    const char* message;
  };
  constexpr Case kCases[] = {
      {"regular file", true, "the path is taken by a file that is not a socket"},
      {"live socket", false, "another process listens on the socket"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Workdir wd;
    wd.AddShippedFiles();
    wd.AddArchive(5);
    const std::string path = (wd.path() / "kelo.sock").string();
    int live = -1;
    if (c.regularFile) {
      std::ofstream(path) << "not ours";
    } else {
      live = bindAndLeave(path, /*listening=*/true);
    }
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    std::string err;
    EXPECT_EQ(runToEnd(wd,
                       {"-http=127.0.0.1:" + std::to_string(FreeTcpPort()), "-fcgi=unix://" + path,
                        "-logtostderr"},
                       &err),
              255);
    EXPECT_TRUE(contains(err, "Cannot start fcgi server: listen unix " + path + ": " + c.message))
        << err;
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    if (c.regularFile) EXPECT_EQ(readFile(path), "not ours");
    if (live >= 0) {
      // Still the other process's: it takes a connection.
      const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, path.data(), path.size());
      EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ::close(client);
      ::close(live);
    }
  }
}

// A link at the socket path that the service may not remove: the start fails
// with a clear message and the file the link points at keeps its mode, which
// a chmod that follows links would have opened to everyone. Run as a user
// who owns that file, so that such a chmod would succeed, but not the
// directory of the link, so that the unlink fails.
TEST(ServiceExitTest, ALinkAtTheSocketPathKeepsItsTargetsMode) {
  const bool root = ::geteuid() == 0;
  const std::string setpriv = "/usr/bin/setpriv";
  if (root && ::access(setpriv.c_str(), X_OK) != 0) {
    GTEST_SKIP() << setpriv << " (util-linux) is missing: no way to run the service unprivileged";
  }
  Workdir wd;
  if (root) {
    wd.CopyShippedFiles();
  } else {
    wd.AddShippedFiles();
  }
  wd.AddArchive(5);
  const fs::path owned = wd.path() / "owned";
  const fs::path locked = wd.path() / "locked";
  fs::create_directory(owned);
  fs::create_directory(locked);
  const fs::path target = owned / "CURRENT";
  std::ofstream(target) << "MANIFEST-000001\n";
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  const fs::path link = locked / "kelo.sock";
  fs::create_symlink(target, link);
  std::vector<std::string> args;
  if (root) {
    // nobody gets the archive, the file and its directory; the directory of
    // the link stays root's.
    for (const auto& entry : fs::recursive_directory_iterator(wd.path() / "kelo.db")) {
      ASSERT_EQ(::chown(entry.path().c_str(), 65534, 65534), 0);
    }
    for (const fs::path& mine : {wd.path() / "kelo.db", owned, target}) {
      ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(wd.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
    args = {setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
  } else {
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
  }
  args.insert(args.end(), {root ? wd.Binary().string() : kBinary,
                           "-http=127.0.0.1:" + std::to_string(FreeTcpPort()),
                           "-fcgi=unix://" + link.string(), "-logtostderr"});
  ChildIo io;
  io.stdoutPath = (wd.path() / "stdout").string();
  io.stderrPath = (wd.path() / "stderr").string();
  std::optional<int> status;
  {
    ChildProcess child(args, wd.path().string(), io);
    status = child.Wait(30s);
  }
  ::chmod(locked.c_str(), 0755);  // so that the directory can be removed
  const std::string err = readFile(io.stderrPath);
  EXPECT_EQ(status, 255) << err;
  EXPECT_TRUE(contains(err, "Cannot start fcgi server: ")) << err;
  EXPECT_TRUE(contains(err, link.string())) << err;
  struct stat info {};
  ASSERT_EQ(::lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Options stop at the first word that is not one; what is left is named on
// standard error before "Starting...", so that options dropped by a stray word
// do not go unnoticed.
TEST(ServiceExitTest, IgnoredArgumentsNamed) {
  Workdir wd;
  wd.AddShippedFiles();  // no archive: the process ends right after "Starting..."
  const std::string http = "-http=127.0.0.1:" + std::to_string(FreeTcpPort());
  std::string err;
  ASSERT_EQ(runToEnd(wd, {"-logtostderr", "false", http, "-v=1"}, &err), 255);
  const std::string line =
      "ignored arguments (options end at the first non-option): false " + http + " -v=1\n";
  const size_t named = err.find(line);
  ASSERT_NE(named, std::string::npos) << err;
  EXPECT_TRUE(named == 0 || err[named - 1] == '\n') << err;
  const size_t starting = err.find("] Starting...\n");
  ASSERT_NE(starting, std::string::npos) << err;
  EXPECT_LT(named, starting);

  ASSERT_EQ(runToEnd(wd, {"-logtostderr", "--", "-v=1"}, &err), 255);
  EXPECT_TRUE(contains(err, "ignored arguments (options end at \"--\"): -v=1\n")) << err;

  ASSERT_EQ(runToEnd(wd, {"-logtostderr", http}, &err), 255);
  EXPECT_FALSE(contains(err, "ignored")) << err;
  EXPECT_TRUE(contains(err, "] Starting...\n")) << err;
}

// A FATAL line ends up on standard error and in every log file, in the fixed
// line format, after the INFO line "Starting...".
TEST(ServiceExitTest, LogFilesAndLineFormat) {
  Workdir wd;
  wd.AddShippedFiles();  // no archive: the store does not open
  std::string err;
  ASSERT_EQ(runToEnd(wd, {"-log_dir=" + wd.Logs().string()}, &err), 255);
  const std::regex kFatal(
      R"(F\d{4} \d\d:\d\d:\d\d\.\d{6} \d{5} main\.cc:\d+\] Cannot open db: .+)");
  EXPECT_TRUE(std::regex_search(err, kFatal)) << err;

  std::string info = readFile(wd.Logs() / "kelo.INFO");  // through the symlink
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info.rfind("Log file created at: ", 0), 0u) << info;
  EXPECT_TRUE(
      contains(info, "\nLog line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n"));
  const std::regex kStarting(
      R"(\nI\d{4} \d\d:\d\d:\d\d\.\d{6} \d{5} main\.cc:\d+\] Starting\.\.\.\n)");
  EXPECT_TRUE(std::regex_search(info, kStarting)) << info;
  EXPECT_TRUE(std::regex_search(info, kFatal)) << info;
  for (const char* severity : {"WARNING", "ERROR", "FATAL"}) {
    std::string log = readFile(wd.Logs() / (std::string("kelo.") + severity));
    EXPECT_TRUE(std::regex_search(log, kFatal)) << severity;
    EXPECT_FALSE(contains(log, "Starting...")) << severity;
  }
  bool named = false;
  const std::regex kName(R"(kelo\.[^.]+\.[^.]+\.log\.INFO\.\d{8}-\d{6}\.\d+)");
  for (const auto& entry : fs::directory_iterator(wd.Logs())) {
    named |= std::regex_match(entry.path().filename().string(), kName);
  }
  EXPECT_TRUE(named);
}

// One HTTP request to the loopback interface; the path is sent as it is
// (dot segments included) and redirects are not followed.
HttpResult httpRequest(int port, const std::string& target, const std::string& method = "GET",
                       const std::string& body = "", const std::string& contentType = "") {
  HttpResult reply = testing_support::HttpRequest(
      method, "http://127.0.0.1:" + std::to_string(port) + target, body, contentType);
  EXPECT_TRUE(reply.ok) << method << " " << target << ": " << reply.error;
  return reply;
}

// A running service over the fixture archive: HTTP on a free loopback port,
// FastCGI on the Unix socket kelo.sock in its working directory (or on a
// free loopback port).
class Service {
 public:
  explicit Service(testing_support::FcgiListen fcgi = testing_support::FcgiListen::kUnix,
                   bool presetStaleSocket = false) {
    wd_.AddShippedFiles();
    wd_.AddArchive(testing_support::kFixtureMaxId);
    if (presetStaleSocket) bindAndLeave((wd_.path() / "kelo.sock").string());
    // Pages name their own origin in their link previews, taken from each
    // request's Host unless fixed; fixed here, so that a page is the same
    // byte for byte over every transport.
    kelo_ = std::make_unique<testing_support::KeloInstance>(
        kBinary, wd_.path().string(), fcgi,
        std::vector<std::string>{"-log_dir=" + wd_.Logs().string(),
                                 "-public_url=http://kelo.test"});
  }

  // Sanitizer builds of the service report their findings on its standard
  // error; they fail the test that drove it there.
  ~Service() {
    if (!kelo_) return;
    kelo_->Stop();
    std::string err = kelo_->Output();
    EXPECT_FALSE(contains(err, "Sanitizer") || contains(err, "runtime error:")) << err;
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  int port() const { return kelo_->httpPort(); }
  const std::string& socket() const { return kelo_->FcgiSocket(); }
  // The FastCGI listener in nginx's form: "127.0.0.1:<port>" or "unix:<path>".
  std::string fcgiAddress() const { return kelo_->NginxFcgiAddress(); }
  const Workdir& workdir() const { return wd_; }
  bool Running() { return kelo_->Running(); }
  // The orderly stop, as SIGTERM asks for it.
  void Stop() { kelo_->Stop(); }

  HttpResult Get(const std::string& target) { return httpRequest(port(), target); }

  // One request through the FastCGI listener (its socket path or
  // host:port), made by cgi-fcgi.
  HttpResult FastCgi(const std::string& method, const std::string& uri,
                     const std::string& body = "", const std::string& contentType = "") {
    const std::string connect = socket().empty() ? fcgiAddress() : socket();
    testing_support::TempDir io;
    std::ofstream(io.path() / "stdin") << body;
    size_t mark = uri.find('?');
    ChildIo child;
    child.stdinPath = io.Sub("stdin");
    child.stdoutPath = io.Sub("stdout");
    child.stderrPath = io.Sub("stderr");
    child.env = {
        "GATEWAY_INTERFACE=CGI/1.1",
        "SERVER_PROTOCOL=HTTP/1.1",
        "REQUEST_METHOD=" + method,
        "REQUEST_URI=" + uri,
        "DOCUMENT_URI=" + uri.substr(0, mark),
        "QUERY_STRING=" + (mark == std::string::npos ? "" : uri.substr(mark + 1)),
        "CONTENT_LENGTH=" + std::to_string(body.size()),
        "CONTENT_TYPE=" + contentType,
    };
    ChildProcess client({"/usr/bin/cgi-fcgi", "-bind", "-connect", connect}, io.path().string(),
                        child);
    EXPECT_EQ(client.Wait(30s), 0) << readFile(child.stderrPath);
    return parseCgi(readFile(child.stdoutPath));
  }

 private:
  static HttpResult parseCgi(const std::string& out) {
    HttpResult reply;
    size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos) return reply;
    std::istringstream head(out.substr(0, end));
    std::string line;
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(": ");
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      reply.headers.emplace(name, line.substr(colon + 2));
    }
    reply.ok = true;
    std::string status = reply.Header("Status");
    reply.status = status.empty() ? 200 : std::stol(status);
    reply.body = out.substr(end + 4);
    return reply;
  }

  Workdir wd_;
  std::unique_ptr<testing_support::KeloInstance> kelo_;
};

constexpr char kHtml[] = "text/html; charset=UTF-8";
constexpr char kJson[] = "application/json; charset=UTF-8";

TEST(ServiceTest, Routes) {
  Service s;
  struct {
    std::string method, target;
    long status;
    std::string contentType, location;
  } cases[] = {
      {"GET", "/", 200, kHtml, ""},
      {"GET", "/?r=1", 200, kHtml, ""},
      {"GET", "/rlg?r=1", 200, kJson, ""},
      {"POST", "/rlg?r=1", 200, kJson, ""},
      {"GET", "/rlg/?r=1", 200, kHtml, ""},
      {"GET", "/x/y?r=1", 200, kHtml, ""},
      {"GET", "/index.html?r=1", 200, kHtml, ""},
      {"GET", "/RLG?r=1", 200, kHtml, ""},
      {"GET", "/r", 301, "", "/r/"},
      {"GET", "/a/../rlg", 301, "", "/rlg"},
      {"GET", "//rlg", 301, "", "/rlg"},
      {"GET", "/r/style.css", 200, "text/css; charset=utf-8", ""},
      {"GET", "/favicon.ico", 200, "image/x-icon", ""},
      {"GET", "/robots.txt", 200, "text/plain; charset=utf-8", ""},
      {"GET", "/apple-touch-icon.png", 200, "image/png", ""},
      {"GET", "/sitemap.xml", 200, kHtml, ""},
      {"GET", "/r/missing.css", 404, "", ""},
      {"GET", "/r/../../etc/passwd", 301, "", "/etc/passwd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpResult r = httpRequest(s.port(), c.target, c.method);
    EXPECT_EQ(r.status, c.status);
    if (!c.contentType.empty()) {
      EXPECT_EQ(r.Header("Content-Type"), c.contentType);
    }
    if (!c.location.empty()) {
      EXPECT_EQ(r.Header("Location"), c.location);
    }
  }
  EXPECT_EQ(s.Get("/r/style.css").body, readFile(fs::path(kSourceDir) / "pub/r/style.css"));
  EXPECT_EQ(s.Get("/favicon.ico").body, readFile(fs::path(kSourceDir) / "pub/favicon.ico"));
  EXPECT_TRUE(s.Running());
}

TEST(ServiceTest, SeedFromParameter) {
  Service s;
  HttpResult base = s.Get("/rlg?r=42");
  ASSERT_EQ(base.status, 200);
  EXPECT_EQ(base.body.rfind("{\"MaxId\":5,\"Seed\":42,\"Body\":[", 0), 0u) << base.body;
  EXPECT_EQ(base.body.back(), '}');  // the document and nothing after it
  for (const char* query : {"r=42", "r=42abc", "r=%2042", "r=+42", "r=%2B42", "r=0042&r=7"}) {
    EXPECT_EQ(s.Get(std::string("/rlg?") + query).body, base.body) << query;
  }
  EXPECT_EQ(s.Get("/rlg?r=-42").body.rfind("{\"MaxId\":5,\"Seed\":-42,", 0), 0u);
  EXPECT_NE(s.Get("/rlg?r=43").body, base.body);
}

// Over the real listener: a seeded answer carries the archive's tag and a
// client holding it gets 304; a queued lyric is never kept and names its
// seed, digit for digit as the body has it, for other sites' scripts.
TEST(ServiceTest, SeededAnswersAreTaggedQueuedOnesNamedAndNeverKept) {
  Service s;
  const std::string base = testing_support::LoopbackUrl(s.port(), "");
  for (const char* path : {"/rlg?r=42", "/?r=42"}) {
    SCOPED_TRACE(path);
    HttpResult first = s.Get(path);
    ASSERT_EQ(first.status, 200);
    const std::string tag = first.Header("ETag");
    EXPECT_FALSE(tag.empty());
    EXPECT_EQ(first.Header("Cache-Control"), "public, max-age=3600");
    EXPECT_EQ(s.Get(path).Header("ETag"), tag);
    HttpResult held = testing_support::HttpGetWith(base + path, {"If-None-Match: " + tag});
    EXPECT_EQ(held.status, 304);
    EXPECT_TRUE(held.body.empty());
  }
  for (int i = 0; i < 3; ++i) {
    HttpResult queued = s.Get("/rlg");
    ASSERT_EQ(queued.status, 200);
    EXPECT_EQ(queued.Header("Cache-Control"), "no-store");
    EXPECT_EQ(queued.Header("ETag"), "");
    EXPECT_EQ(queued.Header("Access-Control-Allow-Origin"), "*");
    const std::string seed = queued.Header("X-Kelo-Seed");
    EXPECT_EQ(queued.body.rfind("{\"MaxId\":5,\"Seed\":" + seed + ",\"Body\":", 0), 0u)
        << seed << " " << queued.body;
  }
}

TEST(ServiceTest, SameLyricOverHttpAndFastCgi) {
  Service s;
  HttpResult http = s.Get("/rlg?r=42");
  HttpResult fcgi = s.FastCgi("GET", "/rlg?r=42");
  EXPECT_EQ(fcgi.status, 200);
  EXPECT_EQ(fcgi.Header("Content-Type"), kJson);
  EXPECT_EQ(fcgi.body, http.body);

  HttpResult page = s.FastCgi("GET", "/?r=42");
  EXPECT_EQ(page.Header("Content-Type"), kHtml);
  EXPECT_EQ(page.body, s.Get("/?r=42").body);
  EXPECT_EQ(s.FastCgi("GET", "/r").status, 301);
}

TEST(ServiceTest, FastCgiOverTcp) {
  Service s(testing_support::FcgiListen::kTcp);
  ASSERT_TRUE(s.socket().empty());
  HttpResult fcgi = s.FastCgi("GET", "/rlg?r=7");
  EXPECT_EQ(fcgi.status, 200);
  EXPECT_EQ(fcgi.body, s.Get("/rlg?r=7").body);
}

// The page of a seed carries that seed's lyric: its JSON document unchanged,
// and every line and title as text, never as markup.
TEST(ServiceTest, PageShowsTheLyricOfTheSeed) {
  Service s;
  // Find a seed whose lyric holds the fixture's line with markup.
  std::string seed, json;
  for (int r = 0; r < 200 && seed.empty(); ++r) {
    std::string body = s.Get("/rlg?r=" + std::to_string(r)).body;
    if (contains(body, "\\u003cscript\\u003ealert(1)")) seed = std::to_string(r), json = body;
  }
  ASSERT_FALSE(seed.empty());
  std::string page = s.Get("/?r=" + seed).body;
  EXPECT_TRUE(contains(page, json));
  EXPECT_TRUE(contains(page, "&lt;script&gt;alert(1)&lt;/script&gt; &amp; &lt;i&gt;x&lt;/i&gt;"));
  EXPECT_FALSE(contains(page, "<script>alert"));
  EXPECT_FALSE(contains(page, "<i>x</i>"));
}

TEST(ServiceTest, QueueServesRequestsWithoutSeed) {
  Service s;
  std::set<std::string> seen;
  const std::regex kSeed(R"(^\{"MaxId":5,"Seed":(\d+),"Body":\[)");
  for (const char* target : {"/rlg", "/rlg?r=", "/rlg?r=abc", "/rlg?r=-", "/rlg?x=1",
                             "/rlg?r=9223372036854775808", "/rlg?r=%0A42"}) {
    HttpResult r = s.Get(target);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.body, m, kSeed)) << target << ": " << r.body;
    // \d+ has no sign; the value must also fit 63 bits.
    EXPECT_LE(m[1].str().size(), 19u);
    if (m[1].str().size() == 19) {
      EXPECT_LE(m[1].str(), "9223372036854775807");
    }
    seen.insert(m[1].str());
  }
  EXPECT_EQ(seen.size(), 7u);  // each queued lyric goes to one request
  HttpResult page = s.Get("/x");
  EXPECT_EQ(page.Header("Content-Type"), kHtml);
}

// Damaged records are read past: the generator composes on with fallback
// lines where a song cannot be read, and the service keeps serving. Only a
// composition that fails outright ends it (status 2, as a missing maximum).
TEST(ServiceTest, TheGeneratorReadsPastCorruptRecords) {
  testing_support::TempDir dir;
  testing_support::PrepareWorkDir(dir.path().string(), KELO_SOURCE_DIR, [](vesk::KVS* kvs) {
    testing_support::WriteFixtureSongs(kvs);
    testing_support::WriteLocalMaxId(kvs, testing_support::kFixtureMaxId);
    for (const std::string& key : {vesk::internal::LyricKey(1, 0), vesk::internal::LyricKey(1, 2),
                                   vesk::internal::LyricKey(2, 0), vesk::internal::SongKey(4)}) {
      ASSERT_FALSE(kvs->Set(key, std::string("\xc1\xff\x00not a record", 15)));
    }
  });
  testing_support::KeloInstance kelo(KELO_BINARY, dir.path().string(),
                                     testing_support::FcgiListen::kUnix);
  const std::regex kQueued(R"(^\{"MaxId":5,"Seed":\d+,"Body":\[)");
  // More than the queue holds, so that lyrics composed after the first
  // damaged reads are served too.
  for (int i = 0; i < 3 * 11; ++i) {
    SCOPED_TRACE(i);
    HttpResult r = testing_support::HttpGet(kelo.BaseUrl() + "/rlg");
    ASSERT_TRUE(r.ok) << r.error << kelo.Output();
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(std::regex_search(r.body, kQueued)) << r.body;
  }
  EXPECT_TRUE(kelo.Running()) << kelo.Output();
}

TEST(ServiceTest, FormBodyBeforeQuery) {
  Service s;
  const std::string kForm = "application/x-www-form-urlencoded";
  std::string five = s.Get("/rlg?r=5").body;
  EXPECT_EQ(httpRequest(s.port(), "/rlg?r=6", "POST", "r=5", kForm).body, five);
  EXPECT_EQ(httpRequest(s.port(), "/rlg?r=5", "POST", "x=1", kForm).body, five);
  EXPECT_EQ(httpRequest(s.port(), "/rlg?r=5", "POST", "r=6", "text/plain").body, five);
  EXPECT_EQ(s.FastCgi("POST", "/rlg?r=6", "r=5", kForm).body, five);
}

// The socket is usable by any local user, a stale socket at its path (one
// left by a process that has gone) is replaced, and the socket goes when the
// service stops.
TEST(ServiceTest, UnixSocketMode) {
  Service s(testing_support::FcgiListen::kUnix, /*presetStaleSocket=*/true);
  struct stat st {};
  ASSERT_EQ(stat(s.socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_EQ(s.FastCgi("GET", "/rlg?r=1").status, 200);
  s.Stop();
  EXPECT_NE(lstat(s.socket().c_str(), &st), 0);
  EXPECT_EQ(errno, ENOENT);
}

// Requests on many connections at once, seeded and not, over both listeners:
// every one is answered, seeded ones with their seed's lyric, and no queued
// lyric goes to two requests.
TEST(ServiceTest, ConcurrentRequests) {
  Service s;
  const std::string seeded = s.Get("/rlg?r=9").body;
  const std::string page = s.Get("/?r=9").body;
  constexpr int kThreads = 6, kPerThread = 8;
  std::vector<std::vector<std::string>> unseeded(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        switch ((t + i) % 4) {
          case 0:
            unseeded[t].push_back(httpRequest(s.port(), "/rlg").body);
            break;
          case 1:
            mismatches += httpRequest(s.port(), "/rlg?r=9").body != seeded;
            break;
          case 2:
            mismatches += httpRequest(s.port(), "/?r=9").body != page;
            break;
          case 3:
            mismatches += s.FastCgi("GET", "/rlg?r=9").body != seeded;
            break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, 0);
  std::set<std::string> distinct;
  size_t total = 0;
  for (const auto& bodies : unseeded) {
    for (const auto& b : bodies) {
      EXPECT_EQ(b.rfind("{\"MaxId\":5,\"Seed\":", 0), 0u) << b;
      distinct.insert(b.substr(0, b.find(",\"Body\"")));
      ++total;
    }
  }
  EXPECT_EQ(distinct.size(), total);
  EXPECT_TRUE(s.Running());
}

// The deployed shape: nginx in front of the FastCGI socket, keeping its
// connections to the service open between requests.
TEST(ServiceTest, BehindNginx) {
  Service s;
  testing_support::TempDir ngx;
  testing_support::NginxServer nginx(ngx.path().string(), [&](int port) {
    return "  upstream kelo { server " + s.fcgiAddress() +
           "; keepalive 2; }\n"
           "  server {\n    listen 127.0.0.1:" +
           std::to_string(port) +
           ";\n"
           "    location / {\n      include /etc/nginx/fastcgi_params;\n"
           "      fastcgi_keep_conn on;\n      fastcgi_pass kelo;\n    }\n  }\n";
  });
  const int port = nginx.port();

  std::string direct = s.Get("/rlg?r=42").body;
  for (int i = 0; i < 5; ++i) {
    HttpResult r = httpRequest(port, "/rlg?r=42");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), kJson);
    EXPECT_EQ(r.body, direct);
  }
  EXPECT_EQ(httpRequest(port, "/rlg?r=6", "POST", "r=42", "application/x-www-form-urlencoded").body,
            direct);
  EXPECT_EQ(httpRequest(port, "/?r=42").body, s.Get("/?r=42").body);
  HttpResult redirect = httpRequest(port, "/r");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("Location"), "/r/");
  EXPECT_EQ(httpRequest(port, "/r/style.css").body,
            readFile(fs::path(kSourceDir) / "pub/r/style.css"));
}

}  // namespace
