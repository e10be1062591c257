// The service binary end to end: started in a temporary working directory over
// a real LevelDB archive, spoken to over HTTP (libcurl) and FastCGI
// (cgi-fcgi), and watched for its exit statuses and log files.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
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

#include "server/adapter/leveldb_adapter.h"
#include "tests/support/fixture_archive.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kBinary[] = KELO_BINARY;
constexpr char kSourceDir[] = KELO_SOURCE_DIR;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// A TCP port on the loopback interface that was free a moment ago.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return 0;
  }
  close(fd);
  return ntohs(addr.sin_port);
}

bool canConnectTcp(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

bool canConnectUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// A child process with its standard input read from a file and its output
// written to files; killed and reaped when the object goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& outDir,
        const std::vector<std::string>& env = {}, const fs::path& stdinPath = "/dev/null")
      : outPath_(outDir / "stdout"), errPath_(outDir / "stderr") {
    // Everything the child needs is made before fork: other threads of the
    // test may hold locks that the child would never see released.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(cwd.c_str()) != 0) _exit(127);
      int in = open(stdinPath.c_str(), O_RDONLY);
      int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0 || err < 0) _exit(127);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
  }
  // Asks the child to end (SIGTERM lets nginx take its workers along), and
  // kills it if it has not ended within 5 seconds.
  ~Child() {
    if (pid_ <= 0 || Wait(0ms)) return;
    kill(pid_, SIGTERM);
    if (Wait(5s)) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit status (128 + the signal for a killed child) once the child has
  // ended, waiting at most `timeout`; none while it still runs.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      } else if (std::chrono::steady_clock::now() >= deadline) {
        break;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return status_;
  }

  std::string Stdout() const { return readFile(outPath_); }
  std::string Stderr() const { return readFile(errPath_); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  fs::path outPath_, errPath_;
};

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
    kvs->Close();
  }

 private:
  testing_support::TempDir dir_;
};

// Runs the service to its end; returns the exit status (none after 30 s).
std::optional<int> runToEnd(const Workdir& wd, std::vector<std::string> args, std::string* err) {
  args.insert(args.begin(), kBinary);
  Child child(args, wd.path(), wd.path());
  std::optional<int> status = child.Wait(30s);
  *err = child.Stderr();
  return status;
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
      {"no local-max-id", Tpl::kShipped, true, std::nullopt, {}, 2, "key not found"},
      {"local-max-id 0", Tpl::kShipped, true, 0, {}, 255, "invalid local-max-id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workdir wd;
    if (c.tpl == Tpl::kShipped) wd.AddShippedFiles();
    if (c.tpl == Tpl::kBad) wd.AddTemplate("{{#LINE}}never closed");
    if (c.archive) wd.AddArchive(c.localMaxId);
    std::vector<std::string> args = {"-http=127.0.0.1:" + std::to_string(freePort()),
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

// An HTTP answer as the client saw it.
struct Reply {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string Header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    }
    return "";
  }
};

size_t appendBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

size_t appendHeader(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    value.erase(value.find_last_not_of("\r\n") + 1);
    static_cast<Reply*>(out)->headers.emplace_back(line.substr(0, colon), value);
  }
  return size * n;
}

// One HTTP request to the loopback interface; the path is sent as it is
// (dot segments included) and redirects are not followed.
Reply httpRequest(int port, const std::string& target, const std::string& method = "GET",
                  const std::string& body = "", const std::string& contentType = "") {
  Reply reply;
  CURL* curl = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, appendHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  curl_slist* headers = nullptr;
  if (method == "POST" || method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    headers = curl_slist_append(headers, ("Content-Type: " + contentType).c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  }
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  CURLcode rc = curl_easy_perform(curl);
  EXPECT_EQ(rc, CURLE_OK) << method << " " << target << ": " << curl_easy_strerror(rc);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

// A running service over the fixture archive: HTTP on a free loopback port,
// FastCGI on a Unix socket in its working directory (or on `fcgi`).
class Service {
 public:
  explicit Service(std::optional<std::string> fcgi = std::nullopt, bool presetSocketFile = false) {
    wd_.AddShippedFiles();
    wd_.AddArchive(testing_support::kFixtureMaxId);
    socket_ = (wd_.path() / "fcgi.sock").string();
    if (presetSocketFile) std::ofstream(socket_) << "a stale file";
    // Another process may take the free port before the service does: retry.
    for (int attempt = 0; attempt < 5 && !started_; ++attempt) {
      port_ = freePort();
      child_ = std::make_unique<Child>(
          std::vector<std::string>{kBinary, "-http=127.0.0.1:" + std::to_string(port_),
                                   "-fcgi=" + fcgi.value_or("unix://" + socket_),
                                   "-log_dir=" + wd_.Logs().string()},
          wd_.path(), wd_.path());
      for (int i = 0; i < 1000 && !started_; ++i) {
        if (child_->Wait(10ms)) break;
        started_ = canConnectTcp(port_) && (fcgi || canConnectUnix(socket_));
      }
    }
    EXPECT_TRUE(started_) << (child_ ? child_->Stderr() : "");
  }

  // Sanitizer builds of the service report their findings on its standard
  // error; they fail the test that drove it there.
  ~Service() {
    if (!child_) return;
    child_.reset();
    std::string err = readFile(wd_.path() / "stderr");
    EXPECT_FALSE(contains(err, "Sanitizer") || contains(err, "runtime error:")) << err;
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  int port() const { return port_; }
  const std::string& socket() const { return socket_; }
  const Workdir& workdir() const { return wd_; }
  bool Running() { return !child_->Wait(0ms); }

  Reply Get(const std::string& target) { return httpRequest(port_, target); }

  // One request through the FastCGI listener at `connect` (a socket path or
  // host:port; the service's own Unix socket by default), made by cgi-fcgi.
  Reply FastCgi(const std::string& method, const std::string& uri, const std::string& body = "",
                const std::string& contentType = "", std::string connect = "") {
    if (connect.empty()) connect = socket_;
    testing_support::TempDir io;
    std::ofstream(io.path() / "stdin") << body;
    size_t mark = uri.find('?');
    std::vector<std::string> env = {
        "GATEWAY_INTERFACE=CGI/1.1",
        "SERVER_PROTOCOL=HTTP/1.1",
        "REQUEST_METHOD=" + method,
        "REQUEST_URI=" + uri,
        "DOCUMENT_URI=" + uri.substr(0, mark),
        "QUERY_STRING=" + (mark == std::string::npos ? "" : uri.substr(mark + 1)),
        "CONTENT_LENGTH=" + std::to_string(body.size()),
        "CONTENT_TYPE=" + contentType,
    };
    Child client({"/usr/bin/cgi-fcgi", "-bind", "-connect", connect}, io.path(), io.path(), env,
                 io.path() / "stdin");
    EXPECT_EQ(client.Wait(30s), 0) << client.Stderr();
    return parseCgi(client.Stdout());
  }

 private:
  static Reply parseCgi(const std::string& out) {
    Reply reply;
    size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos) return reply;
    std::istringstream head(out.substr(0, end));
    std::string line;
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(": ");
      if (colon == std::string::npos) continue;
      reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    std::string status = reply.Header("Status");
    reply.status = status.empty() ? 200 : std::stol(status);
    reply.body = out.substr(end + 4);
    return reply;
  }

  Workdir wd_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
  std::string socket_;
  bool started_ = false;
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
      {"GET", "/r/missing.css", 404, "", ""},
      {"GET", "/r/../../etc/passwd", 301, "", "/etc/passwd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = httpRequest(s.port(), c.target, c.method);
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
  Reply base = s.Get("/rlg?r=42");
  ASSERT_EQ(base.status, 200);
  EXPECT_EQ(base.body.rfind("{\"MaxId\":5,\"Seed\":42,\"Body\":[", 0), 0u) << base.body;
  EXPECT_EQ(base.body.back(), '}');  // the document and nothing after it
  for (const char* query : {"r=42", "r=42abc", "r=%2042", "r=+42", "r=%2B42", "r=0042&r=7"}) {
    EXPECT_EQ(s.Get(std::string("/rlg?") + query).body, base.body) << query;
  }
  EXPECT_EQ(s.Get("/rlg?r=-42").body.rfind("{\"MaxId\":5,\"Seed\":-42,", 0), 0u);
  EXPECT_NE(s.Get("/rlg?r=43").body, base.body);
}

TEST(ServiceTest, SameLyricOverHttpAndFastCgi) {
  Service s;
  Reply http = s.Get("/rlg?r=42");
  Reply fcgi = s.FastCgi("GET", "/rlg?r=42");
  EXPECT_EQ(fcgi.status, 200);
  EXPECT_EQ(fcgi.Header("Content-Type"), kJson);
  EXPECT_EQ(fcgi.body, http.body);

  Reply page = s.FastCgi("GET", "/?r=42");
  EXPECT_EQ(page.Header("Content-Type"), kHtml);
  EXPECT_EQ(page.body, s.Get("/?r=42").body);
  EXPECT_EQ(s.FastCgi("GET", "/r").status, 301);
}

TEST(ServiceTest, FastCgiOverTcp) {
  int port = freePort();
  Service s("tcp://127.0.0.1:" + std::to_string(port));
  for (int i = 0; i < 500 && !canConnectTcp(port); ++i) std::this_thread::sleep_for(10ms);
  Reply fcgi = s.FastCgi("GET", "/rlg?r=7", "", "", "127.0.0.1:" + std::to_string(port));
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
    Reply r = s.Get(target);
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
  Reply page = s.Get("/x");
  EXPECT_EQ(page.Header("Content-Type"), kHtml);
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

// The socket is usable by any local user, and a stale file at its path is
// replaced.
TEST(ServiceTest, UnixSocketMode) {
  Service s(std::nullopt, /*presetSocketFile=*/true);
  struct stat st {};
  ASSERT_EQ(stat(s.socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_EQ(s.FastCgi("GET", "/rlg?r=1").status, 200);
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
  int port = 0;
  std::unique_ptr<Child> nginx;
  // nginx may lose its free port to another process: retry.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = freePort();
    std::ofstream conf(ngx.path() / "nginx.conf");
    conf << (geteuid() == 0 ? "user root;\n" : "") << "daemon off;\nworker_processes 1;\n"
         << "pid " << ngx.Sub("nginx.pid") << ";\nerror_log " << ngx.Sub("error.log") << ";\n"
         << "events { worker_connections 64; }\n"
         << "http {\n  access_log off;\n"
         << "  client_body_temp_path " << ngx.Sub("body") << ";\n"
         << "  fastcgi_temp_path " << ngx.Sub("fastcgi") << ";\n"
         << "  proxy_temp_path " << ngx.Sub("proxy") << ";\n"
         << "  uwsgi_temp_path " << ngx.Sub("uwsgi") << ";\n"
         << "  scgi_temp_path " << ngx.Sub("scgi") << ";\n"
         << "  upstream kelo { server unix:" << s.socket() << "; keepalive 2; }\n"
         << "  server {\n    listen 127.0.0.1:" << port << ";\n"
         << "    location / {\n      include /etc/nginx/fastcgi_params;\n"
         << "      fastcgi_keep_conn on;\n      fastcgi_pass kelo;\n    }\n  }\n}\n";
    conf.close();
    nginx = std::make_unique<Child>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", ngx.path().string(), "-c",
                                 ngx.Sub("nginx.conf")},
        ngx.path(), ngx.path());
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {
      if (nginx->Wait(10ms)) break;
      up = canConnectTcp(port);
    }
    if (up) break;
  }
  ASSERT_TRUE(canConnectTcp(port)) << readFile(ngx.path() / "error.log");

  std::string direct = s.Get("/rlg?r=42").body;
  for (int i = 0; i < 5; ++i) {
    Reply r = httpRequest(port, "/rlg?r=42");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), kJson);
    EXPECT_EQ(r.body, direct);
  }
  EXPECT_EQ(httpRequest(port, "/rlg?r=6", "POST", "r=42", "application/x-www-form-urlencoded").body,
            direct);
  EXPECT_EQ(httpRequest(port, "/?r=42").body, s.Get("/?r=42").body);
  Reply redirect = httpRequest(port, "/r");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("Location"), "/r/");
  EXPECT_EQ(httpRequest(port, "/r/style.css").body,
            readFile(fs::path(kSourceDir) / "pub/r/style.css"));
}

}  // namespace
