// GetSongFromRemote against a real nginx started for the suite on a free
// loopback port, plus a one-shot raw socket server for a broken answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

#include "tests/support/memory_kvs.h"
#include "tests/support/nginx_server.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "vesk/internal/page.h"
#include "vesk/song.h"
#include "vesk/vesk.h"

namespace vesk {
namespace {

using testing_support::MemoryKVS;
using testing_support::NginxServer;
using testing_support::TempDir;

// Two names, with a lyric block after the first only, so one page covers an entry with a lyric and
// one without. The CR LF inside the lyric must survive in Song::HTML but comes out as a bare LF
// once the entries are extracted.
const std::string kListPage =
    "<html><head><title>赤とんぼ</title></head><body><div id=contents_outline>"
    "<b>A</b><div class=lyric_contents>x\r\ny</div><b>B</b></div></body></html>";
const std::string kNothingFoundPage = "<html><head><title>赤とんぼ</title></head><body><p>" +
                                      std::string(kNothingFoundMarker) + "</p></body></html>";
// Bytes that must come back unchanged: CR LF, a NUL, bytes that are not UTF-8.
constexpr char kRawBytes[] = "<p>a\r\nb\0\xff\xfe</p>";
// The explicit length keeps the embedded NUL, where building from the pointer alone would stop
// after "b". The minus one drops the literal's own terminator.
const std::string kRawPage(kRawBytes, sizeof kRawBytes - 1);

// Called once to write big.html and again for the expected value, so it must give the same bytes
// on each call.
std::string bigPage() {
  std::string page = "<title>赤とんぼ</title><div id=contents_outline>";
  for (int i = 0; i < 200; i++) page += "<b>song " + std::to_string(i) + "</b>";
  return page + "</div>";
}

// The temporary stream closes at the end of the statement, so the bytes are in the file before
// nginx is started. Binary mode keeps CR LF as it is.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A loopback TCP socket bound to a port the kernel chose; listening or not.
struct BoundSocket {
  // sin_port stays 0, which asks the kernel for a free port; getsockname then reads back which one
  // it chose. A port of 0 afterwards means that binding failed, and tests check for it.
  BoundSocket() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      port = 0;
      return;
    }
    port = ntohs(addr.sin_port);
  }
  ~BoundSocket() { close(fd); }
  int fd;
  int port;
};

// The http block of the suite's nginx: the pages below www/, and the odd
// answers GetSongFromRemote must cope with.
std::string nginxSite(const std::string& dir, int port) {
  // The minimum length of 1 lets even the tiny pages be compressed, and text/html is the type
  // nginx compresses by default.
  std::string conf = "  default_type text/html;\n  gzip on;\n  gzip_min_length 1;\n";
  conf +=
      "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " + dir + "/www;\n";
  // Each location matches by prefix, so one file answers whatever script name and query SongUrl
  // appends. /echo/ returns the request address as it was sent, with %3A still encoded. /gz/
  // answers 406 to a client that does not offer gzip, so getting the page proves that the offer
  // was made.
  conf += R"(
    location /list/ { try_files /list.html =500; }
    location /raw/ { try_files /raw.html =500; }
    location /echo/ { return 200 "$request_uri"; }
    location /error/ { return 500 "<p>oops"; }
    location /missing/ { error_page 404 /notfound.html; return 404; }
    location /gz/ {
      if ($http_accept_encoding !~ gzip) { return 406; }
      try_files /big.html =500;
    }
    location /r0/ { try_files /list.html =500; }
    location /tofile/ { add_header Location "file:///etc/hostname"; return 301; }
)";
  // A chain of redirects: /rK/ sends to /r(K-1)/, keeping the query.
  for (int k = 1; k <= 11; k++) {
    // For k = 1 this sends /r1/ to /r0/, which serves the list page. /r10/ therefore takes exactly
    // ten redirects, the limit set by kMaxRedirects, and /r11/ takes one more.
    conf += "    location /r" + std::to_string(k) + "/ { return 301 /r" + std::to_string(k - 1) +
            "/songlist.php$is_args$args; }\n";
  }
  return conf + "  }\n";
}

// One nginx and its directory serve the whole suite, while each test gets its own Vesk.
class RemoteTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::string d = dir_->path().string();
    std::filesystem::create_directory(d + "/www");
    writeFile(d + "/www/list.html", kListPage);
    writeFile(d + "/www/notfound.html", kNothingFoundPage);
    writeFile(d + "/www/raw.html", kRawPage);
    writeFile(d + "/www/big.html", bigPage());
    // An exception here leaves nginx_ null and its text in error_, so SetUp can fail each test
    // with the reason.
    try {
      nginx_ = new NginxServer(d, [&](int port) { return nginxSite(d, port); });
    } catch (const std::runtime_error& e) {
      error_ = new std::string(e.what());
    }
  }

  // The server goes before the directory it serves from, the reverse of the order in which they
  // were made.
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
    delete error_;
    error_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  // A fatal failure in SetUp makes gtest skip the test body, so base() does not run with a null
  // nginx_.
  void SetUp() override {
    ASSERT_NE(nginx_, nullptr) << "nginx did not start: " << (error_ ? *error_ : "");
  }

  // The trailing slash matters: SongUrl appends "songlist.php?..." straight to the base, so "list"
  // gives ".../list/songlist.php?key=no%3A1" for song 1.
  std::string base(const std::string& dir) const { return nginx_->BaseUrl() + "/" + dir + "/"; }

  static TempDir* dir_;
  static NginxServer* nginx_;
  static std::string* error_;  // why nginx did not start
  Vesk vesk_{std::make_unique<MemoryKVS>()};
};

TempDir* RemoteTest::dir_ = nullptr;
NginxServer* RemoteTest::nginx_ = nullptr;
std::string* RemoteTest::error_ = nullptr;

// Cuts to whole seconds just as the library does for Received, so the two compare without a
// tolerance: a start at 100.9 gives 100 and a head at 101.1 gives 101.
int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_F(RemoteTest, BodyBecomesThePageWhateverTheStatus) {
  struct Case {
    const char* dir;
    int64_t n;
    std::string html;
  };
  // The echo rows check how SongUrl formats the number. The lowest int64_t is the longest case: 22
  // characters of fixed text plus 20 for the number make 42, which fits the 64-byte buffer with
  // its terminator.
  const Case kCases[] = {
      {"list", 1, kListPage},
      {"raw", 2, kRawPage},
      {"error", 3, "<p>oops"},
      {"missing", 4, kNothingFoundPage},  // a 404 answer
      {"gz", 5, bigPage()},               // gzip offered, sent and undone
      {"r10", 6, kListPage},              // ten redirects are followed
      {"echo", 123, "/echo/songlist.php?key=no%3A123"},
      {"echo", 0, "/echo/songlist.php?key=no%3A0"},
      {"echo", -5, "/echo/songlist.php?key=no%3A-5"},
      {"echo", std::numeric_limits<int64_t>::min(),
       "/echo/songlist.php?key=no%3A-9223372036854775808"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.dir) + " " + std::to_string(c.n));
    vesk_.SetRemoteBase(base(c.dir));
    std::unique_ptr<Song> song;
    const int64_t before = now();
    Error err = vesk_.GetSongFromRemote(c.n, &song);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_NE(song, nullptr);
    EXPECT_EQ(song->HTML, c.html);
    EXPECT_EQ(song->GetIndex(), c.n);
    EXPECT_EQ(song->GetParent(), &vesk_);
    // Fetching only stores the page; the entries stay unset until RegenerateSongEntriesFromHTML is
    // called.
    EXPECT_FALSE(song->Entries.has_value());
    EXPECT_GE(song->Received, before);
    EXPECT_LE(song->Received, now());
  }
}

TEST_F(RemoteTest, FetchedPagesAreClassifiedAndExtracted) {
  vesk_.SetRemoteBase(base("missing"));
  std::unique_ptr<Song> song;
  ASSERT_FALSE(vesk_.GetSongFromRemote(9, &song));
  bool notFound = false;
  // The returned Error tells whether the check itself failed; the answer comes back through the
  // pointer.
  EXPECT_FALSE(song->HTMLIsNotFound(&notFound));
  EXPECT_TRUE(notFound);

  vesk_.SetRemoteBase(base("list"));
  ASSERT_FALSE(vesk_.GetSongFromRemote(9, &song));
  ASSERT_FALSE(song->RegenerateSongEntriesFromHTML());
  // Fatal on a mismatch, because the next lines index both entries.
  ASSERT_EQ(song->Entries->size(), 2u);
  EXPECT_EQ((*song->Entries)[0]->AttachedLyric()->Body, "x\ny");
  EXPECT_FALSE((*song->Entries)[1]->HasLyric);
}

TEST_F(RemoteTest, FailedRequestsGiveNoSong) {
  // Holding the port for the whole test keeps another process from binding and listening on it.
  BoundSocket refusing;  // bound, never listening: connections are refused
  ASSERT_NE(refusing.port, 0);
  const std::string kBases[] = {
      base("r11"),     // one redirect too many
      base("tofile"),  // a redirect away from the web
      "http://127.0.0.1:" + std::to_string(refusing.port) + "/",
      "http://[::1/",  // not an address
      "file:///etc/",  // web pages only
      "",              // never set
  };
  for (const std::string& b : kBases) {
    SCOPED_TRACE(b);
    vesk_.SetRemoteBase(b);
    // Starts with a song in place, so the null check below proves that a failed call clears the
    // caller's pointer, even for the empty base, which is turned down before any transfer.
    auto song = std::make_unique<Song>(1, nullptr);
    Error err = vesk_.GetSongFromRemote(1, &song);
    EXPECT_TRUE(err);
    EXPECT_FALSE(err.Text().empty());
    EXPECT_EQ(song, nullptr);
  }
}

TEST_F(RemoteTest, BodyCutShortGivesNoSong) {
  BoundSocket server;
  // Listening starts before the client connects, so the connection waits in the queue even if the
  // thread has not reached accept yet.
  ASSERT_EQ(listen(server.fd, 1), 0);
  // The answer needs its own thread because GetSongFromRemote blocks until the transfer ends.
  std::thread answer([&] {
    int fd = accept(server.fd, nullptr, nullptr);
    if (fd < 0) return;
    std::string request;
    char buf[1024];
    // Reads up to the blank line that ends the request. Closing a socket with unread input can
    // reset the connection and lose the reply, which would then test a different failure.
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t got = recv(fd, buf, sizeof buf, 0);
      if (got <= 0) break;
      request.append(buf, static_cast<size_t>(got));
    }
    // Announces 100 bytes but delivers 3 before the close, so the client can tell that the body is
    // incomplete.
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc";
    (void)!send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    close(fd);
  });
  vesk_.SetRemoteBase("http://127.0.0.1:" + std::to_string(server.port) + "/");
  std::unique_ptr<Song> song;
  EXPECT_TRUE(vesk_.GetSongFromRemote(1, &song));
  EXPECT_EQ(song, nullptr);
  // The checks above are non-fatal, so this join is reached even when they fail; destroying a
  // thread that is still joinable would terminate the process.
  answer.join();
}

using testing_support::ScriptedRequest;
using testing_support::ScriptedServer;
using namespace std::chrono_literals;

TEST(RemoteOptionsTest, LimitsEndTransfersAndSayWhatKindOfFailureItWas) {
  // 102400 bytes, ten times the 10240-byte cap used below.
  const std::string body(100 * 1024, 'x');
  ScriptedServer server([&](const ScriptedRequest& r, ScriptedServer::Reply& reply) {
    if (r.target.starts_with("/stall/")) {
      reply.Stall();
    } else if (r.target.starts_with("/big/")) {
      reply.Send(ScriptedServer::Response(200, body));
    } else if (r.target.starts_with("/announced/")) {
      // No body byte follows, so only the announced length can trigger the size error. The pause
      // keeps the connection open meanwhile, so that it does not look like a body cut short.
      reply.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n");
      reply.Pause(5s);
    } else if (r.target.starts_with("/trickle/")) {
      // Without a Content-Length the body lasts until the connection closes. A byte every 50 ms
      // keeps renewing lastByte, so the 300 ms stall limit stays quiet and the 500 ms total limit
      // has to end the transfer.
      reply.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      while (reply.Send("x") && reply.Pause(50ms)) {
      }
    } else {  // a redirect to itself
      reply.Send(ScriptedServer::Response(302, "", "Location: " + r.target + "\r\n"));
    }
  });
  BoundSocket refusing;
  const auto start = std::chrono::steady_clock::now();
  // The inner lambda copies both t and start, so it stays valid after this call returns. Time
  // counts from start, which is taken once before the table is built.
  auto cancelAfter = [&](std::chrono::milliseconds t) {
    return [=] { return std::chrono::steady_clock::now() - start > t; };
  };
  struct Case {
    std::string url;
    RemoteOptions options;
    Error::Kind kind;
    // Only the start is compared, since libcurl's own detail may follow after a colon.
    std::string text;  // the start of the error's text
  };
  const std::string base = server.BaseUrl();
  // The size rows expect the same text whether the cap is passed while receiving or refused from
  // the announced length, as Get reports both alike. "0.3 s" is 300 ms divided by 1000 and printed
  // with %.3g.
  const Case kCases[] = {
      {base + "/stall/",
       {.stallTimeout = 300ms},
       Error::Kind::kUnavailable,
       "nothing received for 0.3 s"},
      {base + "/trickle/",
       {.stallTimeout = 300ms, .totalTimeout = 500ms},
       Error::Kind::kUnavailable,
       "Timeout was reached"},
      {base + "/big/",
       {.maxBodyBytes = 10 * 1024},
       Error::Kind::kTooLarge,
       "page larger than 10240 bytes"},
      {base + "/announced/",
       {.maxBodyBytes = 10 * 1024},
       Error::Kind::kTooLarge,
       "page larger than 10240 bytes"},
      {base + "/stall/", {.cancelled = cancelAfter(200ms)}, Error::Kind::kCancelled, "stopped"},
      {"http://127.0.0.1:" + std::to_string(refusing.port) + "/",
       {},
       Error::Kind::kUnavailable,
       "Couldn't connect"},
      {base + "/loop/", {}, Error::Kind::kRemote, "Number of redirects"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    // Filled beforehand so that the last check shows a failed Get empties the caller's body.
    std::string got = "junk";
    RemoteReply reply;
    Error err = HttpGet(c.url, c.options, &got, &reply);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.kind(), c.kind);
    EXPECT_TRUE(err.Text().starts_with(c.text)) << err.Text();
    EXPECT_EQ(got, "");
  }

  // Asked to, the cap keeps the start of the body instead of failing.
  std::string got;
  // With truncateAtCap the announced size is not refused up front. onBody takes what still fits,
  // say 400 bytes of a chunk when 600 are held, then stops the transfer, and Get turns that write
  // error into success.
  ASSERT_FALSE(
      HttpGet(base + "/big/", {.maxBodyBytes = 1000, .truncateAtCap = true}, &got, nullptr));
  EXPECT_EQ(got, body.substr(0, 1000));
}

TEST(RemoteOptionsTest, TheReplyCarriesStatusRetryAfterTypeAndTheSongItsTime) {
  ScriptedServer server([](const ScriptedRequest& r, ScriptedServer::Reply& reply) {
    if (r.target.starts_with("/slow/")) {
      // Slower than nothing at all: the library sets no time-out of its own.
      if (!reply.Pause(1500ms)) return;
    }
    // The request's User-Agent becomes the response body, so the tests below can read what was
    // sent from the page itself.
    const std::string agent = r.headers.count("user-agent") ? r.headers.at("user-agent") : "none";
    reply.Send(ScriptedServer::Response(
        503, agent, "Retry-After: 7\r\nContent-Type: text/html; charset=Shift_JIS\r\n"));
  });
  std::string body;
  RemoteReply reply;
  // No error is expected despite the 503: a status code alone does not make a transfer fail.
  ASSERT_FALSE(
      HttpGet(server.BaseUrl() + "/", {.userAgent = "kelo-archive/1 (+me)"}, &body, &reply));
  EXPECT_EQ(body, "kelo-archive/1 (+me)");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.retryAfter, std::chrono::seconds(7));
  EXPECT_EQ(reply.contentType, "text/html; charset=Shift_JIS");

  Vesk vesk{std::make_unique<MemoryKVS>()};
  vesk.SetRemoteBase(server.BaseUrl() + "/slow/");
  std::unique_ptr<Song> song;
  const int64_t before = now();
  ASSERT_FALSE(vesk.GetSongFromRemote(3, &song));
  // The body is plain ASCII, so converting it from the declared Shift_JIS leaves it unchanged.
  EXPECT_EQ(song->HTML, "none");  // no User-Agent of ours unless asked
  EXPECT_GE(song->Received, before);
  // Reuses song and reply from earlier calls; both are reset at the start of the fetch, so the
  // values checked next belong to this answer.
  ASSERT_FALSE(vesk.GetSongFromRemote(3, {.userAgent = "a"}, &song, &reply));
  EXPECT_EQ(song->HTML, "a");
  EXPECT_EQ(reply.status, 503);
}

}  // namespace
}  // namespace vesk
