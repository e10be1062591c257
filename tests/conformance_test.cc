// HTTP/1.1 at the service's front door, byte for byte: raw requests against
// the real binary, and the same bytes through the shipped nginx site (over
// FastCGI) where the case is the service's to answer rather than nginx's.
// Also what a hostile client can make the service hold.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/net/router.h"
#include "tests/support/child_process.h"
#include "tests/support/http_client.h"
#include "tests/support/kelo_instance.h"
#include "tests/support/nginx_server.h"
#include "tests/support/raw_socket.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Exchange;
using testing_support::FcgiListen;
using testing_support::KeloInstance;
using testing_support::NginxServer;
using testing_support::ReadFile;
using testing_support::SendAll;
using testing_support::TempDir;

// A raw response split into its parts. The status stays 0 when the text holds no complete head,
// which matches no status in the tables below, so an empty or cut-off reply fails there.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;                            // up to the end of the stream
  bool Has(const std::string& name) const { return headers.count(name) != 0; }
};

// Splits at the first blank line and leaves the body as it came, so any chunked framing would
// still be in it. Header names are lowered for lookup, and a repeated header keeps its last value.
// A head with no number where the status belongs makes std::stoi throw.
Answer parse(const std::string& raw) {
  Answer answer;
  size_t end = raw.find("\r\n\r\n");
  // Twelve characters are the least that hold a status: in "HTTP/1.1 404" the version takes
  // positions 0 to 7, a space 8 and the digits 9 to 11.
  if (raw.size() < 12 || end == std::string::npos) return answer;
  answer.status = std::stoi(raw.substr(9, 3));
  size_t at = raw.find("\r\n") + 2;
  // The last header's line end is also the first half of the blank line, so there eol equals end
  // and at moves to end + 2, which stops the loop. Without headers, at starts at end + 2 and the
  // loop is skipped.
  while (at < end) {
    size_t eol = raw.find("\r\n", at);
    std::string line = raw.substr(at, eol - at);
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    // The lambda takes an unsigned char because std::tolower is undefined for negative values
    // other than EOF, and a plain char from 0x80 up may be negative.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    // For a value that is empty or all spaces the search gives npos, and erasing npos characters
    // from 0 leaves an empty string. Trailing spaces stay.
    value.erase(0, value.find_first_not_of(' '));
    answer.headers[name] = value;
    at = eol + 2;
  }
  answer.body = raw.substr(end + 4);
  return answer;
}

// Changes the first occurrence and throws when there is none, so a reworded deploy file stops the
// suite's setup instead of leaving nginx on an address the tests do not use.
void replaceOnce(std::string* text, const std::string& from, const std::string& to) {
  size_t at = text->find(from);
  if (at == std::string::npos) throw std::runtime_error("no \"" + from + "\" in the deploy file");
  text->replace(at, from.size(), to);
}

// One service and one nginx in front of it serve the whole suite, so they start once. Tests share
// their state: whatever one test leaves in the service's memory is there for the next.
class ConformanceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    // This sets mode 0755 exactly, so that a process running as another user, as nginx workers
    // may, can pass through the directory to the files below it.
    fs::permissions(dir_->path(), fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
    fs::create_directory(dir_->Sub("kelo"));
    testing_support::PrepareWorkDir(dir_->Sub("kelo"), KELO_SOURCE_DIR);
    kelo_ = new KeloInstance(KELO_BINARY, dir_->Sub("kelo"), FcgiListen::kTcp);
    fs::create_directories(dir_->Sub("nginx"));
    fs::copy_file("/etc/nginx/fastcgi_params", dir_->Sub("nginx") + "/fastcgi_params",
                  fs::copy_options::overwrite_existing);
    nginx_ = new NginxServer(dir_->Sub("nginx"), [](int port) {
      std::string site = ReadFile(std::string(KELO_SOURCE_DIR) + "/deploy/nginx/kelo-tcp.conf");
      replaceOnce(&site, "listen 80 default_server;",
                  "listen 127.0.0.1:" + std::to_string(port) + " default_server;");
      replaceOnce(&site, "listen [::]:80 default_server;", "");
      replaceOnce(&site, "fastcgi_pass 127.0.0.1:10081;",
                  "fastcgi_pass " + kelo_->NginxFcgiAddress() + ";");
      return site;
    });
  }

  static void TearDownTestSuite() {
    // The reverse of the setup order: nginx forwards to the service, and both work inside the
    // directory, which therefore goes last.
    delete nginx_;
    delete kelo_;
    delete dir_;
  }

  // Static because the suite's setup runs without a fixture object, while each test gets a new one
  // and still has to reach the same processes.
  static TempDir* dir_;
  static KeloInstance* kelo_;
  static NginxServer* nginx_;
};

TempDir* ConformanceTest::dir_ = nullptr;
KeloInstance* ConformanceTest::kelo_ = nullptr;
NginxServer* ConformanceTest::nginx_ = nullptr;

// Markers in place of a header's value (a hex escape takes every hex digit
// after it, hence the dash).
constexpr char kAbsent[] = "\x01-absent";  // the header must not be there
constexpr char kAny[] = "\x01-any";        // the header must be there
// A marker is needed because an empty expected body already means that the body is not compared.
// The leading control byte keeps the markers apart from real header values and bodies.
constexpr char kNoBody[] = "\x01-none";

// One request and what must come back. Only the listed headers are checked, so a case names those
// it is about and ignores the rest. Header names are written in lower case because parse stores
// them so.
struct Case {
  const char* name;
  std::string request;
  int status;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value / kAbsent / kAny
  std::string body;  // exact; kNoBody for an empty one; "" to skip
  bool viaNginx;     // the service answers it behind nginx too
};

TEST_F(ConformanceTest, RawRequestsGetTheRightAnswer) {
  // This ends the header section as well, so a request body goes after it, as in close + "r=1".
  // HTTP/1.1 keeps connections open by default; asking for the close lets the answer end with the
  // stream.
  const std::string close = "Connection: close\r\n\r\n";
  // Built from the router's own constants, so the expected length follows the page's wording. The
  // HEAD case needs that length although no body arrives to measure.
  const std::string redirect =
      std::string(kelo::net::kRedirectHead) + "/r/" + kelo::net::kRedirectTail;
  // 1,048,576 bytes in one piece, enough to exceed the limit on the request target in one case and
  // on the header in another.
  const std::string big(1 << 20, 'a');
  // This and the next string stop before the blank line: a case appends a date or further headers,
  // and then close to finish the request.
  const std::string modified = "GET /favicon.ico HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: ";
  const std::string favicon = "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n";
  // Later than the favicon's modification time, so on its own it would give 304. The cases that
  // use it expect 200, which shows that If-None-Match took precedence or that the trailer was
  // ignored.
  const std::string future = "Sun, 06 Nov 2994 08:49:37 GMT";
  // The favicon's tag as nginx would make it: modification time and size.
  struct stat info {};
  ASSERT_EQ(::stat((dir_->Sub("kelo") + "/pub/favicon.ico").c_str(), &info), 0);
  char tag[64];
  // Both numbers are in hexadecimal: a time of 1700000000 and a size of 1150 give "6553f100-47e",
  // quotes included. Two 64-bit values need at most 36 bytes with the dash, quotes and NUL, so 64
  // are enough.
  snprintf(tag, sizeof tag, "\"%llx-%llx\"", static_cast<unsigned long long>(info.st_mtime),
           static_cast<unsigned long long>(info.st_size));
  const std::string etag = tag;
  const std::string size = std::to_string(info.st_size);
  // Compared as exact text, so order and spacing count. Pages and /rlg take POST; files and cards
  // do not.
  const std::string lyricAllow = "GET, HEAD, POST, OPTIONS";
  const std::string fileAllow = "GET, HEAD, OPTIONS";
  // Some inputs carry their point in the numbers. The two-digit year 69 must be read as 2069 to
  // give 304, while 94 is 1994 and gives 200. The oversized body is declared as 2,000,000 bytes
  // but not sent, so the refusal has to come from the header alone. The trailer case writes its
  // own Connection header, because appending close would end the trailer section in the wrong
  // place. The escaped dot segments decode to /r/../../kelo.db, which climbs no higher than the
  // root and so redirects to /kelo.db.
  const std::vector<Case> kCases = {
      {"plain GET",
       "GET /rlg?r=1 HTTP/1.1\r\nHost: x\r\n" + close,
       200,
       {{"content-type", "application/json; charset=UTF-8"}, {"date", kAny}},
       "",
       true},
      {"HEAD of a redirect has GET's length",
       "HEAD /r HTTP/1.1\r\nHost: x\r\n" + close,
       301,
       {{"content-length", std::to_string(redirect.size())}, {"location", "/r/"}},
       kNoBody,
       true},
      {"GET of a redirect",
       "GET /r HTTP/1.1\r\nHost: x\r\n" + close,
       301,
       {{"content-length", std::to_string(redirect.size())}},
       redirect,
       true},
      {"HEAD of an error has no body",
       "HEAD /%zz HTTP/1.1\r\nHost: x\r\n" + close,
       400,
       {{"date", kAny}, {"content-length", kAny}},
       kNoBody,
       false},
      {"blank line before the request",
       "\r\nGET /rlg?r=1 HTTP/1.1\r\nHost: x\r\n" + close,
       200,
       {},
       "",
       true},
      {"error answers carry Date", "garbage\r\n\r\n", 400, {{"date", kAny}}, "", false},
      {"request-target over the limit",
       "GET /" + big + " HTTP/1.1\r\nHost: x\r\n" + close,
       414,
       {{"date", kAny}},
       "414 URI Too Long\n",
       false},
      {"header over the limit",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n" + close,
       431,
       {{"date", kAny}},
       "",
       false},
      {"body over the limit",
       "POST /rlg HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n" + close,
       413,
       {{"date", kAny}},
       "",
       true},
      {"HTTP/1.1 without Host", "GET /rlg?r=1 HTTP/1.1\r\n" + close, 400, {}, "", true},
      {"two Hosts", "GET /rlg?r=1 HTTP/1.1\r\nHost: a\r\nHost: b\r\n" + close, 400, {}, "", true},
      {"HTTP/1.0 needs no Host", "GET /rlg?r=1 HTTP/1.0\r\n\r\n", 200, {}, "", true},
      // nginx answers "OPTIONS *" with 400 itself.
      {"OPTIONS *",
       "OPTIONS * HTTP/1.1\r\nHost: x\r\n" + close,
       204,
       {{"allow", "GET, HEAD, POST, OPTIONS"}, {"content-length", kAbsent}, {"location", kAbsent}},
       kNoBody,
       false},
      {"not modified, IMF-fixdate",
       modified + "Sun, 06 Nov 2994 08:49:37 GMT\r\n" + close,
       304,
       {{"content-length", kAbsent}},
       kNoBody,
       true},
      {"not modified, RFC 850",
       modified + "Wednesday, 06-Nov-69 08:49:37 GMT\r\n" + close,
       304,
       {},
       kNoBody,
       true},
      {"modified since",
       modified + "Sunday, 06-Nov-94 08:49:37 GMT\r\n" + close,
       200,
       {},
       "",
       true},
      {"not modified, asctime",
       modified + "Sun Nov  6 08:49:37 2994\r\n" + close,
       304,
       {},
       kNoBody,
       true},
      // Each route serves its own methods; nginx itself refuses TRACE.
      {"TRACE",
       "TRACE /rlg HTTP/1.1\r\nHost: x\r\n" + close,
       405,
       {{"allow", lyricAllow}},
       "",
       false},
      {"DELETE of a page",
       "DELETE /?r=1 HTTP/1.1\r\nHost: x\r\n" + close,
       405,
       {{"allow", lyricAllow}},
       "405 Method Not Allowed\n",
       true},
      {"PUT",
       "PUT /rlg HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n" + close + "r=1",
       405,
       {{"allow", lyricAllow}},
       "",
       true},
      {"a made-up method",
       "BREW /x HTTP/1.1\r\nHost: x\r\n" + close,
       405,
       {{"allow", lyricAllow}},
       "",
       true},
      {"POST of a file",
       "POST /r/style.css HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n" + close,
       405,
       {{"allow", fileAllow}},
       "",
       true},
      {"PATCH of a card",
       "PATCH /card/1.png HTTP/1.1\r\nHost: x\r\n" + close,
       405,
       {{"allow", fileAllow}},
       "",
       true},
      {"POST of a seed",
       "POST /rlg HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 3\r\n" +
           close + "r=1",
       200,
       {},
       "",
       true},
      {"OPTIONS of a page",
       "OPTIONS /?r=1 HTTP/1.1\r\nHost: x\r\n" + close,
       204,
       {{"allow", lyricAllow}},
       kNoBody,
       true},
      {"OPTIONS of a file",
       "OPTIONS /favicon.ico HTTP/1.1\r\nHost: x\r\n" + close,
       204,
       {{"allow", fileAllow}},
       kNoBody,
       true},
      // A card has one address, behind nginx too.
      {"a card's escaped address",
       "GET /card/%34%32.png HTTP/1.1\r\nHost: x\r\n" + close,
       404,
       {},
       "",
       true},
      {"a card with a query",
       "GET /card/42.png?x=1 HTTP/1.1\r\nHost: x\r\n" + close,
       404,
       {},
       "",
       true},
      {"a card",
       "HEAD /card/42.png HTTP/1.1\r\nHost: x\r\n" + close,
       200,
       {{"content-type", "image/png"}},
       kNoBody,
       true},
      {"* is only for OPTIONS",
       "GET * HTTP/1.1\r\nHost: x\r\n" + close,
       400,
       {{"location", kAbsent}},
       "",
       true},
      // Versions: a later 1.x is served as 1.1, another major refused.
      {"HTTP/1.2", "GET /rlg?r=1 HTTP/1.2\r\nHost: x\r\n" + close, 200, {}, "", true},
      {"HTTP/2.0", "GET /rlg?r=1 HTTP/2.0\r\nHost: x\r\n" + close, 505, {}, "", true},
      // Files have a tag, and the preconditions are read in RFC 9110's
      // order, as nginx reads them.
      {"a file's tag", favicon + close, 200, {{"etag", etag}, {"last-modified", kAny}}, "", true},
      {"If-None-Match: *",
       favicon + "If-None-Match: *\r\n" + close,
       304,
       {{"etag", etag}},
       kNoBody,
       true},
      {"If-None-Match names the file",
       favicon + "If-None-Match: \"a\", W/" + etag + "\r\n" + close,
       304,
       {{"etag", etag}},
       kNoBody,
       true},
      {"If-None-Match before If-Modified-Since",
       favicon + "If-None-Match: \"other\"\r\nIf-Modified-Since: " + future + "\r\n" + close,
       200,
       {{"content-length", size}},
       "",
       true},
      {"If-Match another version", favicon + "If-Match: \"other\"\r\n" + close, 412, {}, "", true},
      {"If-Match this version", favicon + "If-Match: " + etag + "\r\n" + close, 200, {}, "", true},
      {"If-Unmodified-Since before the file",
       favicon + "If-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n" + close,
       412,
       {},
       "",
       true},
      {"If-Range by tag",
       favicon + "Range: bytes=0-9\r\nIf-Range: " + etag + "\r\n" + close,
       206,
       {{"content-range", "bytes 0-9/" + size}},
       "",
       true},
      // A last byte past the end, however large, is the end; nginx gives
      // 416 for a number past 64 bits.
      {"a range past 64 bits",
       favicon + "Range: bytes=0-99999999999999999999\r\n" + close,
       206,
       {{"content-range", "bytes 0-" + std::to_string(info.st_size - 1) + "/" + size},
        {"content-length", size}},
       "",
       false},
      {"a first byte past 64 bits",
       favicon + "Range: bytes=99999999999999999999-\r\n" + close,
       416,
       {{"content-range", "bytes */" + size}},
       "",
       true},
      // A trailer's fields are not the header's.
      {"If-Modified-Since in a trailer",
       favicon +
           "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n0\r\n"
           "If-Modified-Since: " +
           future + "\r\n\r\n",
       200,
       {{"content-length", size}},
       "",
       true},
      {"dot segments stay in pub/",
       "GET /r/%2e%2e/%2e%2e/kelo.db HTTP/1.1\r\nHost: x\r\n" + close,
       301,
       {{"location", "/kelo.db"}},
       "",
       false},
      {"escaped slash stays in pub/",
       "GET /r/..%2F..%2Fkelo.db HTTP/1.1\r\nHost: x\r\n" + close,
       301,
       {},
       "",
       false},
  };
  struct Front {
    const char* name;
    int port;
  };
  // The names are more than labels: the loop compares against "nginx" to skip the cases that nginx
  // answers in its own way.
  const Front fronts[] = {{"http", kelo_->httpPort()}, {"nginx", nginx_->port()}};
  for (const Case& c : kCases) {
    for (const Front& front : fronts) {
      if (std::string(front.name) == "nginx" && !c.viaNginx) continue;
      SCOPED_TRACE(std::string(c.name) + " via " + front.name);
      Answer answer = parse(Exchange(front.port, c.request));
      EXPECT_EQ(answer.status, c.status);
      for (const auto& [name, value] : c.headers) {
        if (value == kAbsent) {
          EXPECT_FALSE(answer.Has(name)) << name;
        } else if (value == kAny) {
          EXPECT_TRUE(answer.Has(name)) << name;
        } else {
          // Looking up a missing header inserts an empty string, so absence shows up as a mismatch
          // with any non-empty expected value.
          EXPECT_EQ(answer.headers[name], value) << name;
        }
      }
      // Three outcomes: the marker demands an empty body, other text must match exactly, and an
      // empty string leaves the body unchecked, as for lyrics and for errors whose wording does
      // not matter.
      if (c.body == kNoBody) {
        EXPECT_EQ(answer.body, "");
      } else if (!c.body.empty()) {
        EXPECT_EQ(answer.body, c.body);
      }
    }
  }
}

// Compares the two fronts with each other rather than with fixed text, so it covers bodies too
// long to spell out. The seed in the first two targets makes both requests ask for the same lyric.
// Headers such as Date are left out because they may differ between two correct answers.
TEST_F(ConformanceTest, SameAnswerOverHttpAndFastCgi) {
  for (const char* target :
       {"/rlg?r=7", "/?r=7", "/r/style.css", "/r", "/r/missing.css", "/a/../rlg"}) {
    SCOPED_TRACE(target);
    const std::string request =
        std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    Answer direct = parse(Exchange(kelo_->httpPort(), request));
    Answer proxied = parse(Exchange(nginx_->port(), request));
    EXPECT_EQ(direct.status, proxied.status);
    EXPECT_EQ(direct.body, proxied.body);
    EXPECT_EQ(direct.headers["content-type"], proxied.headers["content-type"]);
  }
}

// Sends lines that do not end and measures how much the service's resident memory grows. Growth is
// compared, not the total, because the process has already served other tests.
TEST_F(ConformanceTest, UnendingChunkExtensionOrTrailerHoldsNoMemory) {
  const std::string chunked =
      "POST /rlg?r=1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Unending {
    const char* name;
    std::string start;
    int status;
  };
  // Each start stops inside an unfinished line. The first is a chunk of size 1 whose extension has
  // no end; the second sends the one-byte chunk "a" and the final chunk 0, then opens a trailer
  // field. The filler that follows extends that same line, so the parser gets no line end to
  // finish on.
  const Unending kCases[] = {
      {"chunk extension", chunked + "1;a=", 400},
      {"trailer", chunked + "1\r\na\r\n0\r\nX-T: ", 431},
  };
  // Taken once, ahead of both cases, so the bound applies to what they leave behind together.
  const long before = testing_support::ResidentKb(kelo_->pid());
  for (const Unending& c : kCases) {
    SCOPED_TRACE(c.name);
    const int fd = testing_support::ConnectLoopback(kelo_->httpPort());
    ASSERT_GE(fd, 0);
    SendAll(fd, c.start);
    // 32 MiB without a line end; the service answers once its bound is hit
    // and stops reading, so sending may fail midway.
    const std::string filler(1 << 20, 'x');
    // The sending happens in the condition, and the first failed send ends the loop. Such a
    // failure is not a test failure; the status read afterwards decides.
    for (int i = 0; i < 32 && SendAll(fd, filler); ++i) {
    }
    // Read even when sending broke off, because the service may already have answered by then.
    const std::string got = testing_support::ReadAll(fd);
    ::close(fd);
    EXPECT_EQ(parse(got).status, c.status) << got.substr(0, 200);
  }
  const long after = testing_support::ResidentKb(kelo_->pid());
  // AddressSanitizer holds freed memory back for a while; its bound still
  // stays below the 32 MiB that buffering a case whole would take.
#if defined(__SANITIZE_ADDRESS__)
  constexpr long kBoundKb = 24 * 1024;
#else
  // Values are in kB: 8,192 here, a quarter of the 32,768 that a single case would add if it were
  // buffered whole.
  constexpr long kBoundKb = 8 * 1024;
#endif
  EXPECT_LT(after - before, kBoundKb) << before << " kB before, " << after << " kB after";
}

}  // namespace
