// kelo-archive fetch end to end against sites that misbehave: a scripted
// loopback server for stalls, errors, resets and hostile bodies, nginx for a
// well-behaved site the tool is killed while it fills an archive from.
#include <iconv.h>
#include <leveldb/db.h>
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/nginx_server.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"
#include "tools/fetch.h"
#include "tools/robots.h"
#include "tools/test_pages.h"
#include "vesk/internal/record_codec.h"
#include "vesk/song.h"

namespace kelo::tools {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing_pages::NothingFoundPage;
using testing_pages::SongListPage;
using testing_support::ChildIo;
using testing_support::ChildProcess;
using testing_support::NginxServer;
using testing_support::ReadFile;
using testing_support::ScriptedRequest;
using testing_support::ScriptedServer;
using testing_support::TempDir;
using testing_support::WriteFile;
using Reply = ScriptedServer::Reply;
using Clock = std::chrono::steady_clock;

// A run that ended by itself has its exit code in status. One stopped at the time limit gets -1,
// which matches no status the tests expect. Death by a signal shows as 128 plus the signal number,
// which the kill-at-write test relies on.
struct Result {
  int status;
  std::string out;
  std::string err;
};

// kelo-archive (or `binary`, a test build of it) started in `dir` with `env`
// added to its environment.
std::unique_ptr<ChildProcess> startTool(const TempDir& dir, const std::vector<std::string>& args,
                                        std::vector<std::string> env = {},
                                        const char* binary = KELO_ARCHIVE_BIN) {
  std::vector<std::string> argv = {binary};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildIo io{.stdoutPath = dir.Sub("tool.out"), .stderrPath = dir.Sub("tool.err"), .env = env};
  return std::make_unique<ChildProcess>(argv, dir.path().string(), io);
}

// Runs kelo-archive to its end; a run past two minutes is stopped and fails.
Result runTool(const TempDir& dir, const std::vector<std::string>& args,
               std::vector<std::string> env = {}, const char* binary = KELO_ARCHIVE_BIN) {
  auto tool = startTool(dir, args, std::move(env), binary);
  std::optional<int> status = tool->Wait(120s);
  EXPECT_TRUE(status.has_value()) << "kelo-archive did not end";
  tool->Stop();
  return {status.value_or(-1), ReadFile(dir.Sub("tool.out")), ReadFile(dir.Sub("tool.err"))};
}

// The song number a request asks for; 0 for other requests.
int64_t songNumber(const ScriptedRequest& request) {
  // The dollar anchors the number at the end of the address, so "songlist.php?key=no%3A12" gives
  // 12. The colon has to arrive escaped as %3A. A request for /robots.txt does not match and gives
  // 0, which the callers use to leave it out.
  static const std::regex kKey(R"(songlist\.php\?key=no%3A(\d+)$)");
  std::smatch m;
  return std::regex_search(request.target, m, kKey) ? std::stoll(m[1]) : 0;
}

// The page depends on nothing but the number, with one entry of two lyric lines. Fetches of the
// same number therefore store the same content, which lets tests compare the archives of separate
// runs.
std::string page(int64_t n) {
  return SongListPage({{"title " + std::to_string(n), {"line " + std::to_string(n), "end"}}});
}

// A site on the scripted server: robots.txt as given (404 when empty), and
// for each song number the answer `song` scripts for its try (0 first).
class ScriptedSite {
 public:
  using Song = std::function<void(int64_t n, int attempt, Reply&)>;

  // The handler captures this, so a site must stay where it was built. Song callbacks that capture
  // by reference need their variables declared before the site, so that those outlive the server
  // threads.
  explicit ScriptedSite(Song song, std::function<void(Reply&)> robots = nullptr)
      : song_(std::move(song)),
        robots_(std::move(robots)),
        server_([this](auto& r, auto& reply) { handle(r, reply); }) {}

  // The base ends in a slash, and the song pages lie at /site/songlist.php below it. The
  // robots.txt rules in these tests are written against that full path.
  std::string base() const { return server_.BaseUrl() + "/site/"; }
  ScriptedServer& server() { return server_; }

  // Arrival times of the requests for song `n`.
  std::vector<Clock::time_point> times(int64_t n) const {
    std::vector<Clock::time_point> out;
    for (const ScriptedRequest& r : server_.Requests()) {
      if (songNumber(r) == n) out.push_back(r.arrived);
    }
    return out;
  }
  // The song numbers requested, in order.
  std::vector<int64_t> songsRequested() const {
    std::vector<int64_t> out;
    for (const ScriptedRequest& r : server_.Requests()) {
      // A number of 0 marks a request that is not for a song, such as the one for robots.txt, and
      // is dropped here. Retries stay in the list, so a song asked for twice appears twice.
      if (int64_t n = songNumber(r)) out.push_back(n);
    }
    return out;
  }

 private:
  void handle(const ScriptedRequest& request, Reply& reply) {
    if (request.target == "/robots.txt") {
      if (robots_) {
        robots_(reply);
      } else {
        reply.Send(ScriptedServer::Response(404, "no robots here"));
      }
      return;
    }
    // An address that is neither robots.txt nor a song page reaches the song callback as number 0
    // and has its own try count under 0.
    int64_t n = songNumber(request);
    int attempt = 0;
    {
      // The lock covers the counter alone. Callbacks may stall or pause for a long time, and
      // holding the lock while they run would make parallel requests wait for each other, which
      // would spoil the tests with several jobs. The post-increment gives 0 for the first try, 1
      // for the second.
      std::lock_guard lock(mu_);
      attempt = tries_[n]++;
    }
    song_(n, attempt, reply);
  }

  Song song_;
  std::function<void(Reply&)> robots_;
  std::mutex mu_;
  std::map<int64_t, int> tries_;
  ScriptedServer server_;  // last: its threads use the members above
};

// Formats a time as an HTTP date, always in GMT: 0 becomes "Thu, 01 Jan 1970 00:00:00 GMT". That
// is 29 characters, well within the buffer. gmtime_r fills a local struct, so server threads can
// call this at the same time.
std::string httpDate(std::time_t t) {
  char buf[64];
  std::tm tm;
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

class FetchTest : public testing::Test {
 protected:
  // Builds the command line for a range, both ends included. The delay is 0 so that tests run
  // without pacing unless they ask for it, and the extra options go at the end.
  std::vector<std::string> fetch(const ScriptedSite& site, int64_t from, int64_t to,
                                 std::vector<std::string> more = {}) {
    std::vector<std::string> args = {
        "fetch", "--base",           site.base(), "--from", std::to_string(from),
        "--to",  std::to_string(to), "--delay",   "0"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  TempDir dir_;
};

TEST_F(FetchTest, RetriesPassingFailuresHonoursRetryAfterAndKeepsFinalAnswers) {
  ScriptedSite site([](int64_t n, int attempt, Reply& reply) {
    const std::string ok = ScriptedServer::Response(200, page(n));
    switch (n) {
      case 1:  // busy, back in a second
        reply.Send(attempt == 0 ? ScriptedServer::Response(503, "busy", "Retry-After: 1\r\n") : ok);
        return;
      case 2:  // too many requests, back at a date
        reply.Send(attempt == 0 ? ScriptedServer::Response(
                                      429, "slow down",
                                      "Retry-After: " + httpDate(std::time(nullptr) + 2) + "\r\n")
                                : ok);
        return;
      case 3:  // reset in the middle of the body
        if (attempt == 0) {
          reply.Send("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + page(n).substr(0, 50));
          reply.Reset();
        } else {
          reply.Send(ok);
        }
        return;
      case 4:  // broken for good
        reply.Send(ScriptedServer::Response(500, "oops"));
        return;
      case 5:  // the nothing-found page comes as a 404: a result
        reply.Send(ScriptedServer::Response(404, NothingFoundPage()));
        return;
      case 6:  // a Content-Length that lies, every time
        reply.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\nshort");
        return;
      default:  // a final answer that is no song page
        reply.Send(ScriptedServer::Response(403, "<html><title>go away</title></html>"));
    }
  });
  Result r = runTool(dir_, fetch(site, 1, 7, {"--retries", "2", "--retry-wait", "20ms"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("3 songs stored, 1 nothing found, 0 skipped, 3 failed (no4, no6, "
                               "no7)\n"));
  EXPECT_THAT(r.out, HasSubstr("local maximum: 3\n"));
  EXPECT_THAT(r.err, HasSubstr("no1: the site answered 503 X; all requests pause, trying again in "
                               "1.0 s\n"));
  EXPECT_THAT(r.err, HasSubstr("no4: the site answered 500 X (try 3)\n"));
  EXPECT_THAT(r.err, HasSubstr("no6: fetch failed: Transferred a partial file"));
  EXPECT_THAT(r.err, HasSubstr("no7: not a song page of the site"));
  EXPECT_THAT(r.err, HasSubstr("(the site answered 403 X)\n"));

  const size_t kTries[] = {0, 2, 2, 2, 3, 1, 3, 1};
  for (int64_t n = 1; n <= 7; ++n) EXPECT_EQ(site.times(n).size(), kTries[n]) << "no" << n;
  // Retry-After is a floor for the wait, in seconds and as a date.
  for (int64_t n : {1, 2}) {
    auto t = site.times(n);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_GE(t[1] - t[0], 900ms) << "no" << n;
  }
}

TEST_F(FetchTest, NeverHangsAndRefusesBodiesPastTheCap) {
  // 20 MB of zeros, gzipped to some 20 KB.
  const std::string bomb =
      testing_support::RunCommand({"sh", "-c", "head -c 20000000 /dev/zero | gzip -c"}).output;
  ASSERT_GT(bomb.size(), 1000u);
  const std::string manyEntries = SongListPage(
      std::vector<std::pair<std::string, std::vector<std::string>>>(100000, {"t", {}}));

  ScriptedSite site([&](int64_t n, int, Reply& reply) {
    switch (n) {
      case 1:  // accepts and says nothing
        reply.Stall();
        return;
      case 2:  // a byte now and then, for ever
        reply.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n<html>");
        while (reply.Send("x") && reply.Pause(100ms)) {
        }
        return;
      case 3: {  // 200 MB without a length
        reply.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
        const std::string chunk(1 << 20, 'a');
        for (int i = 0; i < 200 && reply.Send(chunk); ++i) {
        }
        return;
      }
      case 4:  // 200 MB announced
        reply.Send("HTTP/1.1 200 OK\r\nContent-Length: 209715200\r\n\r\n");
        reply.Pause(5s);
        return;
      case 5:  // a small body that unpacks past the cap
        reply.Send(ScriptedServer::Response(200, bomb, "Content-Encoding: gzip\r\n"));
        return;
      case 6:  // a redirect to itself
        reply.Send(ScriptedServer::Response(302, "", "Location: songlist.php?key=no%3A6\r\n"));
        return;
      case 7:
        reply.Send(ScriptedServer::Response(200, page(7)));
        return;
      default:  // a page with a huge number of entries
        reply.Send(ScriptedServer::Response(200, manyEntries));
    }
  });
  Result r = runTool(dir_, fetch(site, 1, 8,
                                 {"--retries", "0", "--jobs", "4", "--stall-timeout", "1s",
                                  "--page-timeout", "3s", "--max-page", "1M"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("2 songs stored, 0 nothing found, 0 skipped, 6 failed (no1, no2, "
                               "no3, no4, no5, no6)\n"));
  EXPECT_THAT(r.out, HasSubstr("no8 stored, 100000 entries, 0 lyrics"));
  EXPECT_THAT(r.err, HasSubstr("no1: fetch failed: nothing received for 1 s\n"));
  EXPECT_THAT(r.err, HasSubstr("no2: fetch failed: Timeout was reached"));
  for (const char* n : {"no3", "no4", "no5"}) {
    EXPECT_THAT(r.err,
                HasSubstr(std::string(n) + ": fetch failed: page larger than 1048576 bytes"));
  }
  EXPECT_THAT(r.err, HasSubstr("no6: fetch failed: Number of redirects hit maximum amount"));
}

// Parsed, each tag, run of text and element of a page costs the same, however
// short: pages made of many tiny ones are refused before they cost more than
// an ordinary page of the size cap, and nothing of them is stored.
TEST_F(FetchTest, RefusesPagesOfTooManyPiecesAndGoesOn) {
  const std::string entries = SongListPage(
      std::vector<std::pair<std::string, std::vector<std::string>>>(200000, {"t", {}}));
  // 1,100,000 end tags that close nothing: no element, but a token each.
  std::string endTags = SongListPage({{"t", {}}});
  std::string strays;
  for (int i = 0; i < 1100000; ++i) strays += "</b>";
  endTags.insert(endTags.find("</div>"), strays);
  ScriptedSite site([&](int64_t n, int, Reply& reply) {
    reply.Send(ScriptedServer::Response(200, n == 1 ? entries : n == 2 ? endTags : page(n)));
  });
  Result r = runTool(dir_, fetch(site, 1, 3, {"--jobs", "2"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err,
              HasSubstr("1 songs stored, 0 nothing found, 0 skipped, 2 failed (no1, no2)\n"));
  EXPECT_THAT(r.out, HasSubstr("local maximum: 3\n"));
  for (const char* n : {"no1", "no2"}) {
    EXPECT_THAT(r.err, HasSubstr(std::string(n) +
                                 ": page refused: page has more than 1048576 tags, runs of text "
                                 "and elements\n"));
  }
  Result shown = runTool(dir_, {"show", "1"});
  EXPECT_EQ(shown.status, 1);
  EXPECT_THAT(shown.err, HasSubstr("song 1 is not stored"));
}

TEST_F(FetchTest, FollowsRobotsTxtAndNamesItself) {
  std::string garbage;
  std::mt19937 rng(7);
  for (int i = 0; i < 5000; ++i) garbage += static_cast<char>(rng());
  struct Case {
    std::string name;
    std::function<void(Reply&)> robots;
    std::vector<std::string> args;
    int status;
    std::string err;  // a part of standard error; empty: only the summary
    size_t songRequests;
  };
  auto text = [](std::string body) {
    return [body](Reply& reply) { reply.Send(ScriptedServer::Response(200, body)); };
  };
  const std::string ourGroup =
      "User-agent: *\nDisallow: /\n\nUser-agent: Kelo-Archive/2\nDisallow: /site/songlist\n";
  const std::string cannotRead =
      ": a site whose robots.txt cannot be read is taken to disallow everything; nothing fetched "
      "(--ignore-robots fetches anyway, if the site's owner agrees)\n";
  // A robots.txt larger than the cap whose line `rule` has its first `kept`
  // bytes below the cap and the rest above it.
  auto acrossTheCap = [&](const std::string& head, const std::string& rule, size_t kept) {
    std::string body = head;
    while (body.size() + kept + 40 < kMaxRobotsBytes) body += "# " + std::string(36, '.') + "\n";
    body += "#" + std::string(kMaxRobotsBytes - kept - body.size() - 2, '.') + "\n";
    body += rule + "\n" + std::string(1000, '#') + "\n";
    EXPECT_EQ(body.substr(kMaxRobotsBytes - kept, rule.size()), rule);
    return text(body);
  };
  const Case kCases[] = {
      {"disallowed for us", text(ourGroup), {}, 1, "disallowed by robots.txt: no1, no2\n", 0},
      {"disallowed for us, behind a byte order mark",
       text("\xEF\xBB\xBFUser-agent: kelo-archive\nDisallow: /\n"),
       {},
       1,
       "disallowed by robots.txt: no1, no2\n",
       0},
      // The line cut at the cap is dropped, not read as a shorter rule.
      {"an Allow across the cap",
       acrossTheCap("User-agent: *\nDisallow: /site/songlist.php\n",
                    "Allow: /site/songlist.php?key=no%3A99999", 30),
       {},
       1,
       "robots.txt is larger than 512 KiB; only its start was read",
       0},
      {"a Disallow across the cap",
       acrossTheCap("User-agent: *\n", "Disallow: /site/songlist.php?key=no%3A99", 11),
       {},
       0,
       "robots.txt is larger than 512 KiB; only its start was read",
       2},
      {"overridden", text(ourGroup), {"--ignore-robots"}, 0, "fetching anyway", 2},
      {"allowed to us alone",
       text("User-agent: *\nDisallow: /\n\nuser-agent: kelo-archive\nallow: /site/songlist.php$\n"
            "Allow: /site/songlist.php?\n"),
       {},
       0,
       "",
       2},
      {"binary garbage", text(garbage), {}, 0, "", 2},
      // RFC 9309 section 2.3.1.4: a robots.txt that cannot be read disallows
      // everything; one that is not there (4xx) allows everything.
      {"server error",
       [](Reply& r) { r.Send(ScriptedServer::Response(503, "down")); },
       {"--retry-wait", "10ms"},
       1,
       "robots.txt answered 503 X" + cannotRead,
       0},
      {"too many requests",
       [](Reply& r) { r.Send(ScriptedServer::Response(429, "slow down")); },
       {"--retry-wait", "10ms"},
       1,
       "robots.txt answered 429 X" + cannotRead,
       0},
      {"never answered",
       [](Reply& r) { r.Stall(); },
       {"--stall-timeout", "1s", "--retries", "0"},
       1,
       "robots.txt could not be read (nothing received for 1 s)" + cannotRead,
       0},
      {"reset", [](Reply& r) { r.Reset(); }, {"--retry-wait", "10ms"}, 1, cannotRead, 0},
      // Asked again as a page would be, a passing error is no refusal.
      {"server error, then the file",
       [tries = std::make_shared<std::atomic<int>>(0)](Reply& r) {
         r.Send(++*tries < 3 ? ScriptedServer::Response(503, "down")
                             : ScriptedServer::Response(200, "User-agent: *\nDisallow: /x\n"));
       },
       {"--retry-wait", "10ms"},
       0,
       "",
       2},
      {"server error, overridden",
       [](Reply& r) { r.Send(ScriptedServer::Response(500, "down")); },
       {"--ignore-robots", "--retry-wait", "10ms"},
       0,
       "robots.txt answered 500 X; fetching anyway as --ignore-robots asks\n",
       2},
      {"gone", [](Reply& r) { r.Send(ScriptedServer::Response(410, "gone")); }, {}, 0, "", 2},
      {"huge",
       [](Reply& r) {
         r.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nUser-agent: *\n");
         const std::string lines = [] {
           std::string s;
           for (int i = 0; i < 10000; ++i) s += "Disallow: /elsewhere/\n";
           return s;
         }();
         for (int i = 0; i < 2000 && r.Send(lines); ++i) {
         }
       },
       {},
       0,
       "robots.txt is larger than 512 KiB; only its start was read",
       2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScriptedSite site(
        [](int64_t n, int, Reply& reply) { reply.Send(ScriptedServer::Response(200, page(n))); },
        c.robots);
    std::vector<std::string> args = fetch(site, 1, 2, {"--contact", "ops@example.org"});
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = runTool(dir, args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.err.empty()) {  // nothing but the summary
      EXPECT_EQ(r.err, "2 songs stored, 0 nothing found, 0 skipped, 0 failed\n");
    } else {
      EXPECT_THAT(r.err, HasSubstr(c.err));
    }
    EXPECT_EQ(site.songsRequested().size(), c.songRequests);
    // A run that stores nothing leaves no archive it made behind.
    EXPECT_EQ(std::filesystem::exists(dir.Sub("kelo.db")), c.songRequests > 0);
    std::vector<ScriptedRequest> requests = site.server().Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].target, "/robots.txt");  // read first, once
    for (const ScriptedRequest& request : requests) {
      EXPECT_THAT(request.headers.at("user-agent"),
                  testing::MatchesRegex(R"(kelo-archive/[0-9.]+ \(\+ops@example\.org\))"));
    }
  }
}

TEST_F(FetchTest, EveryAddressIsCheckedAgainstRobotsTxtBeforeItIsRequested) {
  // "no%3A1" is a prefix of no%3A10, no%3A11 and no%3A12, however the rule
  // writes the colon.
  for (const std::string rule : {"no%3A1", "no%3a1", "no:1"}) {
    SCOPED_TRACE(rule);
    TempDir dir;
    ScriptedSite site(
        [](int64_t n, int, Reply& reply) { reply.Send(ScriptedServer::Response(200, page(n))); },
        [&](Reply& r) {
          r.Send(ScriptedServer::Response(
              200, "User-agent: *\nDisallow: /site/songlist.php?key=" + rule + "\n"));
        });
    Result r = runTool(dir, fetch(site, 2, 12, {"--jobs", "3"}));
    EXPECT_EQ(r.status, 1) << r.err;
    std::vector<int64_t> requested = site.songsRequested();
    std::sort(requested.begin(), requested.end());
    EXPECT_EQ(requested, (std::vector<int64_t>{2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_THAT(r.err, HasSubstr("8 songs stored, 0 nothing found, 0 skipped, 0 failed; "
                                 "disallowed by robots.txt: no10, no11, no12\n"));
  }
}

// A redirect is the site's word for where a page is, and its address is
// checked as the page's own: one that robots.txt disallows, or one on another
// host (whose robots.txt this run never read), is not asked for.
TEST_F(FetchTest, EveryRedirectIsCheckedBeforeItIsFollowed) {
  std::mutex mu;
  std::string base;  // set once the site listens, read by its threads
  ScriptedSite site(
      [&](int64_t n, int, Reply& reply) {
        std::string elsewhere;
        {
          std::lock_guard lock(mu);
          elsewhere = std::regex_replace(base, std::regex("127\\.0\\.0\\.1"), "127.0.0.2");
        }
        switch (n) {
          case 0:  // where no4 moved
            reply.Send(ScriptedServer::Response(200, page(4)));
            return;
          case 2:
            reply.Send(ScriptedServer::Response(302, "", "Location: /private/2\r\n"));
            return;
          case 3:
            reply.Send(ScriptedServer::Response(
                302, "", "Location: " + elsewhere + "songlist.php?key=no%3A3\r\n"));
            return;
          case 4:
            reply.Send(ScriptedServer::Response(301, "", "Location: moved.php?key=4\r\n"));
            return;
          default:
            reply.Send(ScriptedServer::Response(200, page(n)));
        }
      },
      [](Reply& r) {
        r.Send(ScriptedServer::Response(200, "User-agent: *\nDisallow: /private/\n"));
      });
  {
    std::lock_guard lock(mu);
    base = site.base();
  }
  Result r = runTool(dir_, fetch(site, 1, 5));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("3 songs stored, 0 nothing found, 0 skipped, 1 failed (no3); "
                               "disallowed by robots.txt: no2 (redirected to /private/2)\n"));
  EXPECT_THAT(r.err, HasSubstr("no3: fetch failed: redirected to http://127.0.0.2:"));
  EXPECT_THAT(r.err, HasSubstr("/site/songlist.php?key=no%3A3, not followed: it leads to another "
                               "host than --base\n"));
  EXPECT_THAT(r.out, HasSubstr("no2 disallowed by the site's robots.txt (redirected to "
                               "/private/2)"));
  for (const ScriptedRequest& request : site.server().Requests()) {
    EXPECT_THAT(request.target, Not(HasSubstr("/private/")));
  }
  Result shown = runTool(dir_, {"show", "4"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_THAT(shown.out, HasSubstr("title 4"));
}

// A run that outlives robots.txt's lifetime (a day; 300 ms here) reads it
// again and follows what it says now.
TEST_F(FetchTest, RobotsTxtIsReadAgainWhenItGrowsOld) {
  // robots.txt disallows /private/ when first read, the songs themselves after.
  auto siteCountingReads = [](std::atomic<int>* reads) {
    return std::make_unique<ScriptedSite>(
        [](int64_t n, int, Reply& reply) { reply.Send(ScriptedServer::Response(200, page(n))); },
        [reads](Reply& r) {
          r.Send(ScriptedServer::Response(200, ++*reads == 1
                                                   ? "User-agent: *\nDisallow: /private/\n"
                                                   : "User-agent: *\nDisallow: /site/\n"));
        });
  };
  auto argsFor = [this](const ScriptedSite& site) {
    std::vector<std::string> args = fetch(site, 1, 6);
    *(std::find(args.begin(), args.end(), "--delay") + 1) = "200ms";
    return args;
  };
  {
    // The shipped tool has no such seam: it keeps the file for the day.
    std::atomic<int> reads{0};
    auto site = siteCountingReads(&reads);
    TempDir shipped;
    Result r = runTool(shipped, argsFor(*site), {"KELO_ARCHIVE_TEST_ROBOTS_LIFETIME=300"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(reads.load(), 1);
    EXPECT_THAT(r.err, Not(HasSubstr("robots.txt read again")));
  }
  std::atomic<int> reads{0};
  auto owned = siteCountingReads(&reads);
  ScriptedSite& site = *owned;
  std::vector<std::string> args = argsFor(site);
  Result r = runTool(dir_, args, {"KELO_ARCHIVE_TEST_ROBOTS_LIFETIME=300"}, KELO_ARCHIVE_TEST_BIN);
  EXPECT_EQ(r.status, 1);
  EXPECT_GE(reads.load(), 2);
  EXPECT_THAT(r.err, HasSubstr("robots.txt read again\n"));
  // The numbers asked for before the new file came are stored, and no
  // number after it is asked for.
  const std::vector<int64_t> requested = site.songsRequested();
  ASSERT_FALSE(requested.empty());
  ASSERT_LT(requested.size(), 6u);
  std::string disallowed;
  for (int64_t n = static_cast<int64_t>(requested.size()) + 1; n <= 6; ++n) {
    disallowed += (disallowed.empty() ? "no" : ", no") + std::to_string(n);
  }
  EXPECT_THAT(r.err, HasSubstr(std::to_string(requested.size()) +
                               " songs stored, 0 nothing found, 0 skipped, 0 failed; disallowed "
                               "by robots.txt: " +
                               disallowed + "\n"));
}

// Whatever the number of jobs, the site sees one request at a time, a gap
// apart: the gap robots.txt asks for, or --delay.
TEST_F(FetchTest, OnePacePerSiteWhateverTheJobs) {
  struct Case {
    std::string name;
    std::string robots;
    std::string delay;
  };
  // The first case has no delay on the command line, the second no Crawl-delay in robots.txt. Both
  // come to a gap of 300 ms, each from a single source.
  const Case kCases[] = {
      {"Crawl-delay", "User-agent: *\nCrawl-delay: 0.3\n", "0"},
      {"--delay", "User-agent: *\nDisallow: /private/\n", "300ms"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScriptedSite site(
        [](int64_t n, int, Reply& reply) { reply.Send(ScriptedServer::Response(200, page(n))); },
        [&](Reply& r) { r.Send(ScriptedServer::Response(200, c.robots)); });
    // The value that follows --delay is overwritten in place, so the option appears once and its
    // result does not hang on how the tool treats a repeated option.
    std::vector<std::string> args = fetch(site, 1, 6, {"--jobs", "4"});
    *(std::find(args.begin(), args.end(), "--delay") + 1) = c.delay;
    Result r = runTool(dir, args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Clock::time_point> times;
    for (const ScriptedRequest& request : site.server().Requests()) {
      // The request for robots.txt is left out because the gap is checked between song pages.
      if (songNumber(request) != 0) times.push_back(request.arrived);
    }
    ASSERT_EQ(times.size(), 6u);
    std::sort(times.begin(), times.end());
    // The 20 ms below the 300 ms gap allow for jitter between sending and arrival. A single pair
    // closer than that means two jobs did not share the pace.
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 280ms) << i;
  }
}

// Jobs that waited out a pause the site asked for go out one gap apart after
// it, as before it, not all at its end.
TEST_F(FetchTest, ThePaceHoldsAfterAPause) {
  struct Case {
    std::string name;
    std::string robots;
    std::string delay;
    std::string jobs;
    std::chrono::milliseconds gap;
  };
  const Case kCases[] = {
      {"Crawl-delay", "User-agent: *\nCrawl-delay: 1\n", "0", "8", 1000ms},
      {"--delay", "User-agent: *\nDisallow: /private/\n", "500ms", "4", 500ms},
  };
  // A job that wakes late on a loaded machine (the whole suite at once) brings
  // its slot closer to the next one by as much; a burst comes within a
  // millisecond or two.
  constexpr std::chrono::milliseconds kLateWake = 50ms;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScriptedSite site(
        [](int64_t n, int attempt, Reply& reply) {
          reply.Send(n == 3 && attempt == 0
                         ? ScriptedServer::Response(503, "busy", "Retry-After: 2\r\n")
                         : ScriptedServer::Response(200, page(n)));
        },
        [&](Reply& r) { r.Send(ScriptedServer::Response(200, c.robots)); });
    std::vector<std::string> args = fetch(site, 1, 6, {"--jobs", c.jobs});
    *(std::find(args.begin(), args.end(), "--delay") + 1) = c.delay;
    Result r = runTool(dir, args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Clock::time_point> times;
    for (const ScriptedRequest& request : site.server().Requests()) {
      if (songNumber(request) != 0) times.push_back(request.arrived);
    }
    ASSERT_EQ(times.size(), 7u);
    std::sort(times.begin(), times.end());
    for (size_t i = 1; i < times.size(); ++i) {
      EXPECT_GE(times[i] - times[i - 1], c.gap - kLateWake)
          << "request " << i << " came "
          << std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - times[i - 1]).count()
          << " ms after the one before";
    }
    EXPECT_GE(site.times(3).at(1) - site.times(3).at(0), 1900ms);
  }
}

TEST_F(FetchTest, ASiteThatAsksForAPausePausesTheWholeRun) {
  ScriptedSite site([](int64_t n, int attempt, Reply& reply) {
    if (n == 1 && attempt == 0) {
      reply.Send(ScriptedServer::Response(503, "busy", "Retry-After: 1\r\n"));
      return;
    }
    // The 300 ms keep numbers 2 to 4 in flight while no1 gets its 503. Their jobs become free
    // about 0.3 s into the one-second pause, and would go straight on to no5 and later if the
    // pause held for no1 alone.
    if (!reply.Pause(300ms)) return;
    reply.Send(ScriptedServer::Response(200, page(n)));
  });
  Result r = runTool(dir_, fetch(site, 1, 8, {"--jobs", "4", "--retry-wait", "20ms"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("no1: the site answered 503 X; all requests pause, trying again "
                               "in 1.0 s\n"));
  // Numbers 2 to 4 went out with no1, before the site asked, and take 300 ms
  // to come; every request after them waits for the pause to end.
  const Clock::time_point busy = site.times(1).at(0);
  // Holds the second try of no1 and the first requests of 5 to 8. Using at() makes a missing
  // request throw instead of reading past the end.
  std::vector<Clock::time_point> later = {site.times(1).at(1)};
  for (int64_t n = 5; n <= 8; ++n) later.push_back(site.times(n).at(0));
  for (Clock::time_point t : later) {
    EXPECT_GE(t - busy, 950ms)
        << std::chrono::duration_cast<std::chrono::milliseconds>(t - busy).count()
        << " ms after the site asked for a pause";
  }
}

TEST_F(FetchTest, APauseLongerThanTheBoundStopsTheRunWithTheCommandToResume) {
  ScriptedSite site([](int64_t n, int, Reply& reply) {
    reply.Send(n == 3 ? ScriptedServer::Response(503, "busy", "Retry-After: 3600\r\n")
                      : ScriptedServer::Response(200, page(n)));
  });
  Result r = runTool(dir_, fetch(site, 1, 10));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(site.songsRequested(), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_THAT(r.err, HasSubstr("2 songs stored, 0 nothing found, 0 skipped, 0 failed; not "
                               "fetched: no3; not reached: no4..no10 (stopped early)\n"));
  EXPECT_THAT(r.err, HasSubstr("no3: the site answered 503 X; the site asks for a pause of 3600.0 "
                               "s, longer than the 600.0 s this tool waits; stopped. To go on "
                               "later, run:\n  kelo-archive fetch --base " +
                               site.base() + " --from 3 --to 10 --delay 0\n"));
}

// The archive's disk fills up (a file size limit stands in for it): every
// number of the range is accounted for, stored, failed, not fetched or not
// reached, however many jobs had pages in flight. A list too long for the
// summary line is written in full to a file the line names.
TEST_F(FetchTest, AFailedWriteLeavesNoNumberOutOfTheSummary) {
  const std::string big = testing_pages::SongPageOfSize(32 * 1024);
  ScriptedSite site(
      [&](int64_t, int, Reply& reply) { reply.Send(ScriptedServer::Response(200, big)); });
  constexpr int64_t kLast = 400;
  for (const char* jobs : {"4", "32"}) {
    SCOPED_TRACE(std::string(jobs) + " jobs");
    TempDir dir;
    std::vector<std::string> args = {"sh", "-c", "trap '' XFSZ; ulimit -f 1024; exec \"$0\" \"$@\"",
                                     KELO_ARCHIVE_BIN};
    for (const std::string& arg : fetch(site, 1, kLast, {"--jobs", jobs})) args.push_back(arg);
    ChildIo io{.stdoutPath = dir.Sub("tool.out"),
               .stderrPath = dir.Sub("tool.err"),
               .env = {"TMPDIR=" + dir.path().string()}};
    ChildProcess tool(args, dir.path().string(), io);
    ASSERT_EQ(tool.Wait(120s), 1);
    const std::string err = ReadFile(dir.Sub("tool.err"));
    static const std::regex kSummary(
        R"((\d+) songs stored, 0 nothing found, 0 skipped, (\d+) failed(?: \(([^)]*)\))?)"
        R"((?:; not fetched: ([^;(]*))?(?:; not reached: no(\d+)\.\.no(\d+))? \(stopped early\))");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(err, m, kSummary)) << err;
    const int64_t stored = std::stoll(m[1]), failed = std::stoll(m[2]);
    EXPECT_EQ(failed, 1) << err;
    EXPECT_GT(stored, 0);
    std::set<std::string> notFetched;
    const std::string list = m[4];
    static const std::regex kCut(R"(, \.\.\. (\d+) more, all in (\S+)$)");
    if (std::smatch cut; std::regex_search(list, cut, kCut)) {
      std::istringstream full(ReadFile(cut[2]));
      for (std::string what, n; full >> what >> n;) {
        if (what == "not-fetched") notFetched.insert(n);
      }
      EXPECT_EQ(notFetched.size(), kListed + std::stoull(cut[1])) << list;
    } else {
      EXPECT_STREQ(jobs, "4") << "32 jobs leave more than " << kListed << " pages unwritten";
      std::istringstream shown(list);
      for (std::string n; std::getline(shown >> std::ws, n, ',');) notFetched.insert(n);
    }
    const int64_t notReached = m[5].matched ? std::stoll(m[6]) - std::stoll(m[5]) + 1 : 0;
    EXPECT_EQ(stored + failed + static_cast<int64_t>(notFetched.size()) + notReached, kLast) << err;
    EXPECT_THAT(err, HasSubstr("File too large"));
  }
}

// A reader of the progress that goes away (`| head -1`) ends nothing: the
// run goes on to its end, its summary on standard error, the maximum
// recorded.
TEST_F(FetchTest, AReaderThatGoesAwayEndsNothing) {
  ScriptedSite site(
      [](int64_t n, int, Reply& reply) { reply.Send(ScriptedServer::Response(200, page(n))); });
  std::vector<std::string> args = {
      "sh", "-c", "{ \"$0\" \"$@\"; echo \"exit status $?\" >&2; } | head -1 >/dev/null",
      KELO_ARCHIVE_BIN};
  for (const std::string& arg : fetch(site, 1, 300)) args.push_back(arg);
  ChildIo io{.stdoutPath = dir_.Sub("tool.out"), .stderrPath = dir_.Sub("tool.err"), .env = {}};
  ChildProcess tool(args, dir_.path().string(), io);
  ASSERT_EQ(tool.Wait(120s), 0);
  const std::string err = ReadFile(dir_.Sub("tool.err"));
  EXPECT_THAT(err, HasSubstr("300 songs stored, 0 nothing found, 0 skipped, 0 failed\n"));
  EXPECT_THAT(err, HasSubstr("exit status 0\n"));
  Result stats = runTool(dir_, {"stats"});
  EXPECT_THAT(stats.out, testing::ContainsRegex("stored maximum: +300\n"));
}

// `utf8` in encoding `to` (a name iconv knows).
std::string encoded(const std::string& utf8, const char* to) {
  iconv_t cd = iconv_open(to, "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << to;
  std::string out(utf8.size() * 4, '\0');
  char* in = const_cast<char*>(utf8.data());
  char* dst = out.data();
  size_t inLeft = utf8.size(), outLeft = out.size();
  EXPECT_NE(iconv(cd, &in, &inLeft, &dst, &outLeft), static_cast<size_t>(-1)) << to;
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}

// Each page the tool refuses is refused with a message that names why.
TEST_F(FetchTest, EveryRefusalNamesItsCause) {
  const std::string sjisMeta =
      std::regex_replace(page(4), std::regex("charset=\"utf-8\""), "charset=\"Shift_JIS\"");
  struct Case {
    std::string answer;
    std::string message;
  };
  const Case kCases[] = {
      {"HTTP/1.1 200 OK\r\nX-Big: " + std::string(1 << 20, 'x') + "\r\nContent-Length: 2\r\n\r\nhi",
       "no1: fetch failed: the answer's head has a line longer than"},
      {ScriptedServer::Response(200, encoded(page(2), "UTF-16LE"), "Content-Type: text/html\r\n"),
       "no2: not a song page of the site (Invalid html state detected); its bytes do not all "
       "decode as UTF-8, as it declares none\n"},
      {ScriptedServer::Response(200, encoded(page(3), "SHIFT_JIS"),
                                "Content-Type: text/html; charset=UTF-8\r\n"),
       "no3: not a song page of the site (Invalid html state detected); its bytes do not all "
       "decode as UTF-8, as its Content-Type says\n"},
      {ScriptedServer::Response(200, encoded(sjisMeta, "SHIFT_JIS"),
                                "Content-Type: text/html; charset=EUC-JP\r\n"),
       "no4: not a song page of the site (Invalid html state detected); its bytes do not all "
       "decode as EUC-JP, as its Content-Type says (its meta element says SHIFT_JIS)\n"},
  };
  ScriptedSite site([&](int64_t n, int, Reply& reply) {
    reply.Send(n >= 1 && n <= 4 ? kCases[n - 1].answer : ScriptedServer::Response(200, page(n)));
  });
  Result r = runTool(dir_, fetch(site, 1, 4, {"--retries", "0"}));
  EXPECT_EQ(r.status, 1);
  for (const Case& c : kCases) EXPECT_THAT(r.err, HasSubstr(c.message));
}

TEST_F(FetchTest, CrawlDelayIsAFloorForTheDelay) {
  ScriptedSite site(
      [](int64_t n, int, Reply& reply) { reply.Send(ScriptedServer::Response(200, page(n))); },
      [](Reply& r) { r.Send(ScriptedServer::Response(200, "User-agent: *\nCrawl-delay: 0.4\n")); });
  Result r = runTool(dir_, fetch(site, 1, 3));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("asks for a Crawl-delay of 400 ms; using it in place of --delay"));
  ASSERT_EQ(site.songsRequested().size(), 3u);
  // The command line asks for a delay of 0, so the gap can come from the Crawl-delay alone. The
  // bound is 10 ms below 400 ms to allow for jitter.
  EXPECT_GE(site.times(2)[0] - site.times(1)[0], 390ms);
  EXPECT_GE(site.times(3)[0] - site.times(2)[0], 390ms);
}

TEST_F(FetchTest, AStopAbortsTheTransfersInFlightAndStillEndsTheRunProperly) {
  struct Case {
    int jobs;
    int signal;
    std::string notFetched;
  };
  const Case kCases[] = {{1, SIGINT, "no1; not reached: no2..no10"},
                         {3, SIGTERM, "no1, no2, no3; not reached: no4..no10"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.jobs);
    TempDir dir;
    ScriptedSite site([](int64_t, int, Reply& reply) { reply.Stall(); });
    auto tool = startTool(dir, fetch(site, 1, 10, {"--jobs", std::to_string(c.jobs)}));
    testing_support::WaitUntil(
        [&] { return site.songsRequested().size() >= static_cast<size_t>(c.jobs); }, 20s, 20ms);
    ASSERT_EQ(site.songsRequested().size(), static_cast<size_t>(c.jobs));
    kill(tool->pid(), c.signal);
    std::optional<int> status = tool->Wait(20s);
    ASSERT_TRUE(status.has_value()) << "the stop request did not end the run";
    EXPECT_EQ(*status, 1);
    EXPECT_THAT(ReadFile(dir.Sub("tool.err")),
                HasSubstr("0 songs stored, 0 nothing found, 0 skipped, 0 failed; not fetched: " +
                          c.notFetched + " (stopped early)\n"));
    EXPECT_THAT(ReadFile(dir.Sub("tool.err")),
                HasSubstr("kelo-archive: nothing stored; kelo.db is not left behind\n"));
    EXPECT_FALSE(std::filesystem::exists(dir.Sub("kelo.db")));
  }
}

// Every record of the archive at `db`, song records with their fetch time
// zeroed and the scan's memo left out: two fetches of the same pages give
// equal dumps.
std::map<std::string, std::string> dumpArchive(const std::string& db) {
  std::map<std::string, std::string> records;
  leveldb::DB* raw = nullptr;
  // LevelDB lets one process at a time open a database, so the tool must have ended before this is
  // called. The default options do not create a missing database: a wrong path is an error here,
  // not an empty dump.
  leveldb::Status status = leveldb::DB::Open(leveldb::Options(), db, &raw);
  EXPECT_TRUE(status.ok()) << status.ToString();
  if (!status.ok()) return records;
  std::unique_ptr<leveldb::DB> open(raw);
  // Declared after the database pointer so that it is destroyed first; LevelDB requires iterators
  // to be gone before their database is deleted.
  std::unique_ptr<leveldb::Iterator> it(open->NewIterator(leveldb::ReadOptions()));
  static const std::regex kSongKey(R"(no(\d+))");
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    std::string key = it->key().ToString(), value = it->value().ToString();
    // What the maximum's scan remembers is keyed by the records' bytes,
    // fetch times included: a cache, not the archive's content.
    if (key == "local-max-id-memo") continue;
    // The whole key has to match, so "no12" is decoded while a lyric key such as "no12-..." is
    // kept byte for byte.
    if (std::regex_match(key, kSongKey)) {
      vesk::Song song(0, nullptr);
      // Decoding and encoding return a value that is false on success, hence EXPECT_FALSE.
      EXPECT_FALSE(vesk::internal::DecodeSong(value, &song)) << key;
      song.Received = 0;
      value.clear();
      EXPECT_FALSE(vesk::internal::EncodeSong(song, &value));
    }
    records[key] = value;
  }
  return records;
}

// The records of song `n` (its song record and lyric records).
std::map<std::string, std::string> songRecords(const std::map<std::string, std::string>& all,
                                               int64_t n) {
  std::map<std::string, std::string> out;
  const std::string key = "no" + std::to_string(n);
  // Keys are sorted, so those starting with "no1" lie together, but "no10" and "no11-..." are
  // among them. The loop walks the whole stretch, and the test inside keeps just "no1" itself and
  // keys that go on with a dash.
  for (auto it = all.lower_bound(key); it != all.end() && it->first.starts_with(key); ++it) {
    if (it->first == key || it->first.starts_with(key + "-")) out.insert(*it);
  }
  return out;
}

TEST_F(FetchTest, JobsFetchAtOnceAndStoreWhatOneJobStores) {
  ScriptedSite site([](int64_t n, int, Reply& reply) {
    if (!reply.Pause(100ms)) return;
    reply.Send(ScriptedServer::Response(200, n % 5 == 0 ? NothingFoundPage() : page(n)));
  });
  Result r = runTool(dir_, fetch(site, 1, 16, {"--jobs", "4"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("13 songs stored, 3 nothing found, 0 skipped, 0 failed\n"));
  EXPECT_THAT(r.out, HasSubstr("local maximum: 16\n"));
  EXPECT_GE(site.server().MostAtOnce(), 2);

  TempDir single;
  ASSERT_EQ(runTool(single, fetch(site, 1, 16)).status, 0);
  EXPECT_EQ(dumpArchive(dir_.Sub("kelo.db")), dumpArchive(single.Sub("kelo.db")));
}

TEST_F(FetchTest, NothingFoundPagesAboveTheMaximumAreLookedAtAgain) {
  std::atomic<int64_t> lastSong{3};  // the site's songs are 1..lastSong
  ScriptedSite site([&](int64_t n, int, Reply& reply) {
    reply.Send(ScriptedServer::Response(200, n <= lastSong ? page(n) : NothingFoundPage()));
  });
  Result r = runTool(dir_, fetch(site, 1, 6));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("3 songs stored, 3 nothing found, 0 skipped, 0 failed\n"));
  EXPECT_THAT(r.out, HasSubstr("local maximum: 3\n"));

  lastSong = 5;  // the site added two songs
  auto requestedSince = [&](size_t before) {
    std::vector<int64_t> all = site.songsRequested();
    return std::vector<int64_t>(all.begin() + static_cast<ptrdiff_t>(before), all.end());
  };
  size_t before = site.songsRequested().size();
  r = runTool(dir_, fetch(site, 1, 6, {"--no-recheck"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(requestedSince(before).empty());
  EXPECT_THAT(r.out, HasSubstr("local maximum: 3\n"));

  before = site.songsRequested().size();
  r = runTool(dir_, fetch(site, 1, 6));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(requestedSince(before), (std::vector<int64_t>{4, 5, 6}));
  EXPECT_THAT(r.err, HasSubstr("2 songs stored, 1 nothing found, 3 skipped, 0 failed; 3 "
                               "nothing-found pages fetched again, 2 now a song\n"));
  EXPECT_THAT(r.out, HasSubstr("local maximum: 5\n"));

  // Below the new maximum nothing is fetched again; above it, it is.
  before = site.songsRequested().size();
  r = runTool(dir_, fetch(site, 1, 6));
  EXPECT_EQ(requestedSince(before), (std::vector<int64_t>{6}));
}

// nginx serving song pages from a directory that a test may rewrite:
// /site/songlist.php?key=no%3A<n> gives <dir>/www/<n>.html.
class NginxSite {
 public:
  NginxSite() {
    std::filesystem::create_directory(dir_.Sub("www"));
    nginx_ = std::make_unique<NginxServer>(dir_.path().string(), [&](int port) {
      // nginx leaves $arg_key undecoded, so the pattern matches the escaped colon. A key of
      // another form leaves $song empty, and the lookup of /.html ends in a 404. The log holds the
      // connection's serial number and the address, which SongConnections reads back.
      return "  default_type \"text/html; charset=UTF-8\";\n"
             "  map $arg_key $song {\n    default \"\";\n"
             "    \"~^no%3A(?<num>[0-9]+)$\" $num;\n  }\n"
             "  log_format connections '$connection $request_uri';\n"
             "  server {\n    listen 127.0.0.1:" +
             std::to_string(port) + ";\n    access_log " + dir_.Sub("connections.log") +
             " connections;\n    root " + dir_.Sub("www") +
             ";\n    location = /site/songlist.php { try_files /$song.html =404; }\n"
             "    location / { return 404; }\n  }\n";
    });
  }
  std::string base() const { return nginx_->BaseUrl() + "/site/"; }
  void SetPage(int64_t n, const std::string& html) {
    WriteFile(dir_.Sub("www/" + std::to_string(n) + ".html"), html);
  }
  // How many connections the song pages came over, by nginx's count.
  size_t SongConnections() const {
    std::set<std::string> connections;
    std::istringstream log(ReadFile(dir_.Sub("connections.log")));
    // Each log line is two words, so reading pairs stays in step. The set counts a connection once
    // however many pages came over it, and the address test leaves out the request for robots.txt.
    for (std::string id, uri; log >> id >> uri;) {
      if (uri.find("songlist.php") != std::string::npos) connections.insert(id);
    }
    return connections.size();
  }

 private:
  // Declared before the server so that it is destroyed after it: nginx reads its pages from here
  // and writes its log here until it stops.
  TempDir dir_;
  std::unique_ptr<NginxServer> nginx_;
};

std::vector<std::string> fetchArgs(const NginxSite& site, int64_t from, int64_t to,
                                   std::vector<std::string> more = {}) {
  std::vector<std::string> args = {
      "fetch", "--base",           site.base(), "--from", std::to_string(from),
      "--to",  std::to_string(to), "--delay",   "0"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(FetchNginxTest, EachJobKeepsItsConnection) {
  NginxSite site;
  for (int64_t n = 1; n <= 24; ++n) site.SetPage(n, SongListPage({{"t", {"x"}}}));
  struct Case {
    std::string jobs;
    size_t mostConnections;
  };
  const Case kCases[] = {{"1", 1}, {"4", 4}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.jobs + " jobs");
    TempDir dir;
    // The log goes on growing from one case to the next, so only the difference belongs to this
    // run.
    const size_t before = site.SongConnections();
    Result r = runTool(dir, fetchArgs(site, 1, 24, {"--jobs", c.jobs}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GE(site.SongConnections() - before, 1u);
    // One connection per job is the upper bound. Fewer is allowed, since a job may get no page;
    // the check above makes sure that some were counted at all.
    EXPECT_LE(site.SongConnections() - before, c.mostConnections);
  }
}

TEST(FetchKillTest, KilledAtRandomMomentsAndResumedTheArchiveEqualsACleanFetch) {
  constexpr int64_t kSongs = 300;
  NginxSite site;
  for (int64_t n = 1; n <= kSongs; ++n) {
    std::vector<std::pair<std::string, std::vector<std::string>>> entries;
    // Gives one to four entries, so songs take different numbers of writes. Where n + e is
    // divisible by 3 the entry has no lyric: song 3 has four entries, and those at 0 and 3 are
    // empty.
    for (int64_t e = 0; e <= n % 4; ++e) {
      std::vector<std::string> lines;
      if ((n + e) % 3 != 0) lines = {"song " + std::to_string(n), "entry " + std::to_string(e)};
      entries.emplace_back("title " + std::to_string(n) + "/" + std::to_string(e), lines);
    }
    site.SetPage(n, n % 10 == 7 ? NothingFoundPage() : SongListPage(entries));
  }
  TempDir clean;
  ASSERT_EQ(runTool(clean, fetchArgs(site, 1, kSongs, {"--jobs", "4"})).status, 0);
  const auto want = dumpArchive(clean.Sub("kelo.db"));
  // Makes sure that the reference archive holds the last song, so the comparisons below are not
  // made against an empty dump.
  ASSERT_EQ(want.count("no300"), 1u);

  TempDir dir;
  // A new seed on each run varies the moments of the kills. The trace prints it with a failure, so
  // it can be put in by hand to draw the same sleeps again.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // At 20 ms a number the fill takes at least 6 s, while 20 runs of 205 ms on average come to
  // about 4 s, so kills keep landing in an unfinished archive. The loop variable hides the system
  // call's name, hence the ::kill below.
  for (int kill = 0; kill < 20; ++kill) {
    // Paced so that the kills spread over the whole fill.
    auto tool = startTool(
        dir, fetchArgs(site, 1, kSongs, {"--jobs", kill % 2 ? "3" : "1", "--delay", "20ms"}));
    // A kill at a random moment is what is under test.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution(10, 400)(rng)));
    ::kill(tool->pid(), SIGKILL);
    // The killed process has to be gone before its archive is opened, because it holds LevelDB's
    // lock while it lives.
    tool->Wait(20s);
    // A kill before the archive was made (it has no CURRENT file until then)
    // leaves nothing to compare.
    if (!std::filesystem::exists(dir.Sub("kelo.db") + "/CURRENT")) continue;
    // Whatever is stored is stored in full and as in the clean fetch.
    const auto got = dumpArchive(dir.Sub("kelo.db"));
    for (const auto& [key, value] : got) {
      auto it = want.find(key);
      ASSERT_NE(it, want.end()) << key;
      ASSERT_EQ(value, it->second) << key;
    }
    for (int64_t n = 1; n <= kSongs; ++n) {
      // A song record promises that the song is complete, so its lyric records must be there too.
      // Lyric records without their song record are allowed: a kill may fall between the two, and
      // the next run has to cope.
      if (got.count("no" + std::to_string(n)) != 0) {
        ASSERT_EQ(songRecords(got, n), songRecords(want, n)) << "no" << n << " after kill " << kill;
      }
    }
  }
  // The last run is not killed and has to fill just the gaps. The full comparison would show a
  // number wrongly taken as done as well as a record left over from a broken-off store.
  Result r = runTool(dir, fetchArgs(site, 1, kSongs));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dumpArchive(dir.Sub("kelo.db")), want);
}

TEST(FetchKillTest, ARefreshKilledAtEveryStoreWriteNeverPairsATitleWithAnotherLyric) {
  NginxSite site;
  auto setSite = [&](bool reordered) {
    site.SetPage(1, SongListPage({{"A", {"a"}}, {"B", {reordered ? "b, again" : "b"}}}));
    std::vector<std::pair<std::string, std::vector<std::string>>> two = {
        {"A", {"lyric of A"}}, {"B", {"lyric of B"}}, {"C", {"lyric of C"}}};
    if (reordered) std::rotate(two.begin(), two.begin() + 2, two.end());
    site.SetPage(2, SongListPage(two));
    site.SetPage(3, SongListPage({{"X", {"x"}}, {"Y", {}}}));
  };
  setSite(false);
  TempDir before;
  ASSERT_EQ(runTool(before, fetchArgs(site, 1, 3)).status, 0);
  const auto old = dumpArchive(before.Sub("kelo.db"));
  setSite(true);
  TempDir clean;
  ASSERT_EQ(runTool(clean, fetchArgs(site, 1, 3)).status, 0);
  const auto fresh = dumpArchive(clean.Sub("kelo.db"));
  ASSERT_NE(songRecords(old, 2), songRecords(fresh, 2));

  const std::vector<std::string> refresh = fetchArgs(site, 1, 3, {"--refresh"});
  {
    // The shipped tool has no kill point.
    TempDir dir;
    std::filesystem::copy(before.Sub("kelo.db"), dir.Sub("kelo.db"));
    Result r = runTool(dir, refresh, {"KELO_ARCHIVE_TEST_KILL_AT_WRITE=1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dumpArchive(dir.Sub("kelo.db")), fresh);
  }
  int killed = 0;
  for (int write = 1;; ++write) {
    SCOPED_TRACE("killed at write " + std::to_string(write));
    TempDir dir;
    std::filesystem::copy(before.Sub("kelo.db"), dir.Sub("kelo.db"));
    Result r = runTool(dir, refresh, {"KELO_ARCHIVE_TEST_KILL_AT_WRITE=" + std::to_string(write)},
                       KELO_ARCHIVE_TEST_BIN);
    if (r.status == 0) break;  // past the last write
    ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
    ++killed;
    const auto got = dumpArchive(dir.Sub("kelo.db"));
    for (int64_t n = 1; n <= 3; ++n) {
      auto records = songRecords(got, n);
      EXPECT_TRUE(records == songRecords(old, n) || records == songRecords(fresh, n))
          << "no" << n << " is neither the old song nor the new one";
    }
    r = runTool(dir, refresh);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dumpArchive(dir.Sub("kelo.db")), fresh);
  }
  // Each song: its record, one per entry, the commit.
  EXPECT_EQ(killed, 4 + 5 + 4);
}

}  // namespace
}  // namespace kelo::tools
