// Share cards end to end: the real service over the fixture archive, its
// page's preview tags, the card they name over HTTP, and both in headless
// Chromium. The card's bytes are checked against a card rendered in this
// process from the lyric composed here over the same songs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/card/card_renderer.h"
#include "server/lyric/lyric.h"
#include "tests/support/child_process.h"
#include "tests/support/chromium.h"
#include "tests/support/fixture_archive.h"
#include "tests/support/http_client.h"
#include "tests/support/kelo_instance.h"
#include "tests/support/memory_kvs.h"
#include "tests/support/metrics_scrape.h"
#include "tests/support/raw_socket.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"
#include "vesk/vesk.h"

// fontconfig keeps its parsed configuration and font sets for the life of
// the process, by design; LeakSanitizer would report them at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

using testing_support::HttpGet;
using testing_support::HttpResult;
using testing_support::KeloInstance;
using testing_support::RunCommand;
using testing_support::TempDir;

// The width and height a PNG's header states.
std::pair<uint32_t, uint32_t> pngSize(const std::string& png) {
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  auto be32 = [&png](size_t at) {
    return (uint32_t{static_cast<unsigned char>(png[at])} << 24) |
           (uint32_t{static_cast<unsigned char>(png[at + 1])} << 16) |
           (uint32_t{static_cast<unsigned char>(png[at + 2])} << 8) |
           uint32_t{static_cast<unsigned char>(png[at + 3])};
  };
  return {be32(16), be32(20)};
}

// The content of the first <meta> whose property or name is `key`.
std::string metaContent(const std::string& html, const std::string& key) {
  for (const char* attr : {"property=\"", "name=\""}) {
    const std::string needle = std::string(attr) + key + "\" content=\"";
    size_t at = html.find(needle);
    if (at == std::string::npos) continue;
    at += needle.size();
    return html.substr(at, html.find('"', at) - at);
  }
  return "";
}

class ShareCardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    chmod(dir_->path().c_str(), 0755);
    std::filesystem::create_directory(dir_->Sub("work"));
    testing_support::PrepareWorkDir(dir_->Sub("work"), KELO_SOURCE_DIR);
    // A page of the test's own beside the service's: it reads the preview
    // tags of a lyric page and loads the card they name, as an unfurler does.
    testing_support::WriteFile(dir_->Sub("work") + "/pub/r/unfurl.html", kUnfurlPage);
    metricsPort_ = testing_support::FreeTcpPort();
    kelo_ = new KeloInstance(
        KELO_BINARY, dir_->Sub("work"), testing_support::FcgiListen::kTcp,
        {"-logtostderr", "-card_queue", "4", "-allowed_hosts=127.0.0.1,kelo.example:8080",
         "-metrics=127.0.0.1:" + std::to_string(metricsPort_)});
    auto kvs = std::make_unique<testing_support::MemoryKVS>();
    testing_support::WriteFixtureSongs(kvs.get());
    testing_support::WriteLocalMaxId(kvs.get(), testing_support::kFixtureMaxId);
    df_ = new vesk::Vesk(std::move(kvs));
  }

  static void TearDownTestSuite() {
    delete kelo_;
    delete df_;
    delete dir_;
  }

  static constexpr char kUnfurlPage[] = R"(<!DOCTYPE html>
<html><head><meta charset="UTF-8"><title>unfurl</title></head><body><pre id="out">waiting</pre>
<script>
const out = document.getElementById('out');
fetch('/' + location.search).then(r => r.text()).then(html => {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  const meta = k => (doc.querySelector('meta[property="' + k + '"]') || {}).content;
  const img = new Image();
  img.onload = () => { out.textContent = 'loaded ' + img.naturalWidth + 'x' + img.naturalHeight +
      ' declared ' + meta('og:image:width') + 'x' + meta('og:image:height') +
      ' from ' + meta('og:image'); };
  img.onerror = () => { out.textContent = 'failed ' + meta('og:image'); };
  img.src = meta('og:image');
});
</script></body></html>
)";

  // The value of the metric line that starts with `name` and a space.
  static double Metric(const std::string& name) {
    return testing_support::MetricSample(testing_support::ScrapeMetrics(metricsPort_), name);
  }

  static TempDir* dir_;
  static KeloInstance* kelo_;
  static vesk::Vesk* df_;
  static int metricsPort_;
};

TempDir* ShareCardTest::dir_ = nullptr;
KeloInstance* ShareCardTest::kelo_ = nullptr;
vesk::Vesk* ShareCardTest::df_ = nullptr;
int ShareCardTest::metricsPort_ = 0;

// The page names its own seed's card; the card is the one this process
// renders for that lyric, byte for byte, and comes back the same from the
// cache with validators that let clients keep it.
TEST_F(ShareCardTest, PageNamesItsCardAndTheCardIsTheLyrics) {
  for (int64_t seed : {int64_t{-42}, int64_t{9223372036854775807}}) {
    SCOPED_TRACE(seed);
    const std::string s = std::to_string(seed);
    HttpResult page = HttpGet(kelo_->BaseUrl() + "/?r=" + s);
    ASSERT_TRUE(page.ok) << page.error;
    const std::string image = metaContent(page.body, "og:image");
    EXPECT_EQ(image, kelo_->BaseUrl() + "/card/" + s + ".png");
    EXPECT_EQ(metaContent(page.body, "og:url"), kelo_->BaseUrl() + "/?r=" + s);
    EXPECT_EQ(metaContent(page.body, "twitter:card"), "summary_large_image");

    HttpResult card = HttpGet(image);
    ASSERT_TRUE(card.ok) << card.error;
    EXPECT_EQ(card.status, 200);
    EXPECT_EQ(card.Header("content-type"), "image/png");
    EXPECT_EQ(card.Header("cache-control"), "public, max-age=604800");
    EXPECT_FALSE(card.Header("etag").empty());
    EXPECT_EQ(pngSize(card.body), std::make_pair(1200u, 630u));
    const std::string golden = kelo::card::RenderCard(seed, kelo::NewLyric(df_, seed)->String());
    EXPECT_TRUE(card.body == golden) << "the served card differs from the one rendered here";

    HttpResult again = HttpGet(image);
    EXPECT_TRUE(again.body == card.body);
    EXPECT_EQ(again.Header("etag"), card.Header("etag"));
    testing_support::CommandResult revalidate =
        RunCommand({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                    "If-None-Match: " + card.Header("etag"), image});
    EXPECT_EQ(revalidate.output, "304");
  }
}

// Each render, each answer from the cache and each refusal is counted.
TEST_F(ShareCardTest, MetricsCountRendersAndCacheAnswers) {
  const double rendered = Metric("kelo_cards_rendered_total");
  const double cached = Metric("kelo_cards_cached_total");
  EXPECT_GE(Metric("kelo_cards_refused_total"), 0);
  EXPECT_EQ(Metric("kelo_card_cache_budget_bytes"), 64 << 20);
  ASSERT_EQ(HttpGet(kelo_->BaseUrl() + "/card/777.png").status, 200);
  ASSERT_EQ(HttpGet(kelo_->BaseUrl() + "/card/777.png").status, 200);
  EXPECT_EQ(Metric("kelo_cards_rendered_total"), rendered + 1);
  EXPECT_EQ(Metric("kelo_cards_cached_total"), cached + 1);
  EXPECT_GT(Metric("kelo_card_cache_bytes"), 0);
}

TEST_F(ShareCardTest, OnlySeedsHaveCards) {
  // One address per card: its other spellings are no card.
  for (const char* path : {"/card/x.png", "/card/01.png", "/card/+1.png", "/card/1.gif",
                           "/card/99999999999999999999.png", "/card/", "/card/%34%32.png",
                           "/card/42%2epng", "/card/42.png?x=1", "/card/42.png?r=42"}) {
    HttpResult r = HttpGet(kelo_->BaseUrl() + path);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 404) << path;
  }
}

// Cards asked for by clients that hang up at once are dropped rather than
// drawn for nobody, and leave room for a reader's new card. Each request
// is drawn, dropped or refused, and the reader's is drawn.
TEST_F(ShareCardTest, AbandonedCardsMakeWayForAReader) {
  const double rendered = Metric("kelo_cards_rendered_total");
  const double abandoned = Metric("kelo_cards_abandoned_total");
  const double refused = Metric("kelo_cards_refused_total");
  constexpr int kAbandoned = 40;
  for (int i = 0; i < kAbandoned; ++i) {
    const int fd = testing_support::ConnectLoopback(kelo_->httpPort());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing_support::SendAll(
        fd, "GET /card/" + std::to_string(100000 + i) + ".png HTTP/1.1\r\nHost: x\r\n\r\n"));
    ::close(fd);
  }
  // Every request read and its hang-up noticed.
  auto accounted = [&] {
    return Metric("kelo_cards_rendered_total") - rendered + Metric("kelo_cards_abandoned_total") -
           abandoned + Metric("kelo_cards_refused_total") - refused;
  };
  testing_support::WaitUntil([&] { return accounted() >= kAbandoned; }, std::chrono::seconds(20),
                             std::chrono::milliseconds(10));
  HttpResult reader = HttpGet(kelo_->BaseUrl() + "/card/99.png");
  ASSERT_TRUE(reader.ok) << reader.error;
  EXPECT_EQ(reader.status, 200);
  const double dropped = Metric("kelo_cards_abandoned_total") - abandoned;
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(accounted(), kAbandoned + 1);
}

// A Host header that is no host name gives no absolute URL, and nothing of
// it reaches the page.
TEST_F(ShareCardTest, HostileHostGivesNoAbsoluteUrl) {
  testing_support::CommandResult r =
      RunCommand({"curl", "-s", "-H", "Host: x\"><b>hostile</b>", kelo_->BaseUrl() + "/?r=1"});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_NE(r.output.find("og:title"), std::string::npos);
  EXPECT_EQ(r.output.find("og:image\""), std::string::npos);
  EXPECT_EQ(r.output.find("hostile"), std::string::npos);
}

// Without -public_url a page names the address it was asked at only for a
// Host the allow-list admits, port kept; an absolute-form target's host
// wins over the Host field, and X-Forwarded-Host counts for nothing.
TEST_F(ShareCardTest, OnlyAllowedHostsAreNamed) {
  const std::string port = std::to_string(kelo_->httpPort());
  struct Case {
    std::string target;  // empty: the origin form "/?r=5"
    std::string host;
    std::string ogUrl;  // empty: none
  };
  const Case kCases[] = {
      {"", "127.0.0.1:" + port, "http://127.0.0.1:" + port + "/?r=5"},
      {"", "kelo.example:8080", "http://kelo.example:8080/?r=5"},
      {"", "kelo.example", ""},  // listed with its port only
      {"", "evil.example", ""},
      {"", "evil.example:" + port, ""},
      {"http://127.0.0.1:" + port + "/?r=5", "evil.example", "http://127.0.0.1:" + port + "/?r=5"},
      {"http://evil.example/?r=5", "127.0.0.1:" + port, ""},
      {"http://KELO.example:8080?r=5", "127.0.0.1", "http://kelo.example:8080/?r=5"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target + " Host: " + c.host);
    std::vector<std::string> argv = {
        "curl", "-s", "-H", "Host: " + c.host, "-H", "X-Forwarded-Host: evil.example"};
    if (!c.target.empty()) argv.insert(argv.end(), {"--request-target", c.target});
    argv.push_back(kelo_->BaseUrl() + "/?r=5");
    testing_support::CommandResult r = RunCommand(argv);
    ASSERT_EQ(r.exitCode, 0);
    ASSERT_NE(r.output.find("og:title"), std::string::npos) << r.output;
    EXPECT_EQ(metaContent(r.output, "og:url"), c.ogUrl);
    EXPECT_EQ(r.output.find("evil"), std::string::npos);
    if (!c.ogUrl.empty()) {
      EXPECT_EQ(metaContent(r.output, "og:image"),
                c.ogUrl.substr(0, c.ogUrl.find("/?")) + "/card/5.png");
    }
  }
}

// With neither -public_url nor -allowed_hosts, as the shipped unit starts
// until an operator sets one, no Host is named at all.
TEST(ShareCardDefaultsTest, NoOriginNamesNoHost) {
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  std::filesystem::create_directory(dir.Sub("work"));
  testing_support::PrepareWorkDir(dir.Sub("work"), KELO_SOURCE_DIR);
  KeloInstance kelo(KELO_BINARY, dir.Sub("work"), testing_support::FcgiListen::kTcp,
                    {"-logtostderr", "-public_url=", "-allowed_hosts="});
  for (const std::string& host :
       std::vector<std::string>{"127.0.0.1:" + std::to_string(kelo.httpPort()), "evil.example"}) {
    testing_support::CommandResult r =
        RunCommand({"curl", "-s", "-H", "Host: " + host, kelo.BaseUrl() + "/?r=5"});
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_NE(r.output.find("og:title"), std::string::npos) << host;
    EXPECT_EQ(metaContent(r.output, "og:url"), "") << host;
    EXPECT_EQ(r.output.find("og:image\""), std::string::npos) << host;
  }
}

// In Chromium: the page's preview tags name a card that loads and is
// 1200x630 as they declare. With KELO_PAGE_SHOTS set, a screenshot of the
// card as Chromium shows it is kept there.
TEST_F(ShareCardTest, ChromiumLoadsTheCardThePageNames) {
  TempDir profile;
  std::vector<std::string> argv = testing_support::ChromiumArgs(profile.path().string());
  argv.push_back("--virtual-time-budget=10000");
  argv.push_back("--dump-dom");
  argv.push_back(kelo_->BaseUrl() + "/r/unfurl.html?r=-42");
  testing_support::CommandResult r = RunCommand(argv);
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_NE(
      r.output.find("loaded 1200x630 declared 1200x630 from " + kelo_->BaseUrl() + "/card/-42.png"),
      std::string::npos)
      << r.output;

  const char* keep = getenv("KELO_PAGE_SHOTS");
  const std::string png = (keep != nullptr ? std::string(keep) : dir_->Sub("")) + "/card-42.png";
  TempDir shotProfile;
  std::vector<std::string> shot = testing_support::ChromiumArgs(shotProfile.path().string());
  shot.push_back("--hide-scrollbars");
  shot.push_back("--window-size=1200,630");
  shot.push_back("--screenshot=" + png);
  shot.push_back(kelo_->BaseUrl() + "/card/-42.png");
  EXPECT_EQ(RunCommand(shot).exitCode, 0);
  EXPECT_EQ(pngSize(testing_support::ReadFile(png)), std::make_pair(1200u, 630u));
}

}  // namespace
