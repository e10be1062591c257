// Themed lyrics over the whole service, asked over its real HTTP listener:
// what `q` does to "/" and "/rlg", what it leaves alone, the answers to
// themes that are bad or that no line holds, and the metrics they count.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "server/handlers/page_template.h"
#include "server/service.h"
#include "tests/support/http_client.h"
#include "tests/support/kelo_instance.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

// fontconfig keeps its parsed configuration and font sets for the life of
// the process, by design; LeakSanitizer would report them at exit (the
// themed cards are drawn in this process).
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

using testing_support::HttpGet;
using testing_support::HttpResult;
using testing_support::LoopbackUrl;

constexpr char kJson[] = "application/json; charset=UTF-8";
constexpr char kHtml[] = "text/html; charset=UTF-8";

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

class ThemeRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing_support::TempDir;
    const std::string dir = dir_->Sub("kelo");
    std::filesystem::create_directories(dir);
    testing_support::PrepareWorkDir(dir, KELO_SOURCE_DIR);
    std::unique_ptr<kelo::PageTemplate> page;
    ASSERT_FALSE(kelo::PageTemplate::Load(dir + "/tmpl/index.html", &page));
    kelo::Service::Options options;
    options.http = "127.0.0.1:0";
    options.fcgi = "tcp://127.0.0.1:0";
    options.metrics = "127.0.0.1:0";
    options.httpThreads = 2;
    options.lyricCacheBytes = size_t{8} << 20;
    options.cardCacheBytes = size_t{1} << 20;
    options.publicOrigin = "http://kelo.test";
    options.databaseDir = dir + "/kelo.db";
    options.staticDir = dir + "/pub/";
    std::unique_ptr<kelo::Service> service;
    ASSERT_FALSE(kelo::Service::Start(options, std::move(page), &service));
    service_ = service.release();
    ASSERT_TRUE(testing_support::WaitHealthy(service_->MetricsPort(), std::chrono::seconds(10)));
    // The index is built once the warm-up has read the archive; until then
    // themed requests get 503.
    ASSERT_TRUE(testing_support::WaitUntil([] { return get("/rlg?q=%E9%9B%A8&r=1").status != 503; },
                                           std::chrono::seconds(30)))
        << "the theme index never came";
  }
  static void TearDownTestSuite() {
    delete service_;
    delete dir_;
  }

  static HttpResult get(const std::string& target) {
    return HttpGet(LoopbackUrl(service_->HttpPort(), target));
  }

  static testing_support::TempDir* dir_;
  static kelo::Service* service_;
};

testing_support::TempDir* ThemeRoutesTest::dir_ = nullptr;
kelo::Service* ThemeRoutesTest::service_ = nullptr;

// An empty q is no q: the answer is today's, byte for byte.
TEST_F(ThemeRoutesTest, EmptyThemeChangesNothing) {
  for (const char* route : {"/rlg", "/"}) {
    const std::string base = get(std::string(route) + "?r=42").body;
    ASSERT_FALSE(base.empty());
    for (const char* query : {"?r=42&q=", "?q=&r=42", "?q&r=42"}) {
      EXPECT_EQ(get(std::string(route) + query).body, base) << route << query;
    }
  }
  EXPECT_FALSE(contains(get("/rlg?r=42").body, "Theme"));
  EXPECT_FALSE(contains(get("/?r=42").body, "theme-shown"));
}

TEST_F(ThemeRoutesTest, ThemedLyricOfASeed) {
  HttpResult json = get("/rlg?q=%E9%9B%A8&r=42");
  ASSERT_EQ(json.status, 200) << json.body;
  EXPECT_EQ(json.Header("Content-Type"), kJson);
  EXPECT_EQ(json.body.rfind("{\"MaxId\":5,\"Seed\":42,\"Body\":[{\"Source\":{\"No\":4,", 0), 0u)
      << json.body;
  EXPECT_TRUE(json.body.ends_with("],\"Theme\":\"雨\"}")) << json.body;
  // The same seed and theme, asked again and written with "+" and in a
  // form body, give the same document; another seed names another lyric.
  EXPECT_EQ(get("/rlg?r=42&q=%E9%9B%A8").body, json.body);
  EXPECT_EQ(get("/rlg?r=42&q=+%E9%9B%A8+").body, json.body);
  // Folding: katakana and full-width Latin find what hiragana and ASCII do;
  // the theme shown is the one given.
  const std::string lower = get("/rlg?q=alert&r=7").body;
  const std::string upper = get("/rlg?q=%EF%BC%A1LERT&r=7").body;  // "Ａ" + "LERT"
  ASSERT_TRUE(lower.ends_with(",\"Theme\":\"alert\"}")) << lower;
  EXPECT_EQ(lower.substr(0, lower.find(",\"Theme\"")), upper.substr(0, upper.find(",\"Theme\"")));
  EXPECT_TRUE(upper.ends_with(",\"Theme\":\"ＡLERT\"}")) << upper;

  HttpResult page = get("/?q=%E9%9B%A8&r=42");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), kHtml);
  for (const char* part : {
           "<title>kelo — #42 「雨」</title>",
           "テーマ「<strong>雨</strong>」の歌詞",
           "id=\"theme\" name=\"q\" type=\"search\" maxlength=\"16\" placeholder=\"雨、夏、君…\" "
           "value=\"雨\"",
           "href=\"/?q=%E9%9B%A8\">このテーマでもう一曲</a>",
           "id=\"permalink\" href=\"/?r=42&amp;q=%E9%9B%A8\"",
           "href=\"/rlg?r=42&amp;q=%E9%9B%A8\">JSON</a>",
           "<meta property=\"og:url\" content=\"http://kelo.test/?r=42&amp;q=%E9%9B%A8\">",
           "<meta property=\"og:image\" content=\"http://kelo.test/card/42.png?q=%E9%9B%A8\">",
           "雨が降る",
       }) {
    EXPECT_TRUE(contains(page.body, part)) << part << "\n" << page.body;
  }
  // The card's address carries the folded theme; the permalink the given.
  const std::string katakana = get("/?q=%E3%82%BF%E3%83%96&r=1").body;  // タブ
  EXPECT_TRUE(contains(katakana, "card/1.png?q=%E3%81%9F%E3%81%B6")) << katakana;
  EXPECT_TRUE(contains(katakana, "/?r=1&amp;q=%E3%82%BF%E3%83%96"));
}

TEST_F(ThemeRoutesTest, ThemeWithoutSeedGetsAFreshOne) {
  HttpResult a = get("/rlg?q=%E5%85%89");  // 光
  HttpResult b = get("/rlg?q=%E5%85%89");
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(b.status, 200);
  EXPECT_TRUE(contains(a.body, "\"Theme\":\"光\"")) << a.body;
  const auto seedOf = [](const std::string& body) {
    const size_t at = body.find("\"Seed\":") + 7;
    return body.substr(at, body.find(',', at) - at);
  };
  EXPECT_NE(seedOf(a.body), seedOf(b.body));
  // Its permalink gives it again.
  EXPECT_EQ(get("/rlg?q=%E5%85%89&r=" + seedOf(a.body)).body, a.body);
}

TEST_F(ThemeRoutesTest, RefusedThemes) {
  struct Case {
    std::string query;
    long status;
    const char* says;
  } kCases[] = {
      {"q=%E8%99%B9", 404, "No line holds the theme"},  // 虹
      {"q=zzz&r=3", 404, "No line holds the theme"},
      {"q=0123456789abcdefg", 400, "too long"},
      {"q=" + std::string(10240, 'a'), 400, "too long"},
      {"q=%00", 400, "control"},
      {"q=a%0Ab", 400, "control"},
      {"q=%FF", 400, "UTF-8"},
      {"q=%E3%81", 400, "UTF-8"},
      {"q=+%E3%80%80+", 400, "white space"},
      {"q=a&q=b", 400, "more than once"},
      {"q=&q=", 400, "more than once"},
      {"q=%zz", 400, "percent-encoded"},
      {"q=%E9%9B%A", 400, "percent-encoded"},
  };
  for (const Case& c : kCases) {
    for (const char* route : {"/rlg?", "/?"}) {
      SCOPED_TRACE(route + c.query.substr(0, 40));
      HttpResult r = get(route + c.query);
      EXPECT_EQ(r.status, c.status);
      EXPECT_TRUE(contains(r.body, c.says)) << r.body;
      EXPECT_FALSE(contains(r.body, "エラーだよぉ"));
      if (route[1] == 'r') {
        EXPECT_EQ(r.Header("Content-Type"), kJson);
        EXPECT_EQ(r.body.rfind("{\"Error\":\"", 0), 0u) << r.body;
      } else {
        EXPECT_EQ(r.Header("Content-Type"), kHtml);
        EXPECT_TRUE(contains(r.body, "name=\"q\"")) << "the page offers the form again";
      }
    }
  }
  // A theme no line holds is shown back, escaped.
  EXPECT_TRUE(contains(get("/?q=%3Cb%3E").body, "value=\"&lt;b&gt;\""));
}

// A themed lyric's card has one address: the folded theme, encoded one way.
TEST_F(ThemeRoutesTest, ThemedCards) {
  HttpResult card = get("/card/1.png?q=%E3%81%9F%E3%81%B6");  // たぶ
  ASSERT_EQ(card.status, 200);
  EXPECT_EQ(card.Header("Content-Type"), "image/png");
  EXPECT_EQ(card.body.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_FALSE(card.Header("ETag").empty());
  EXPECT_NE(card.body, get("/card/1.png").body) << "the themed card shows another lyric";
  EXPECT_EQ(get("/card/1.png?q=%E3%81%9F%E3%81%B6").body, card.body);
  for (const char* query : {
           "q=%e3%81%9f%e3%81%b6",      // lower-case escapes
           "q=%E3%82%BF%E3%83%96",      // タブ: not folded
           "q=%E3%81%9F%E3%81%B6&x=1",  // more than the theme
           "q=%E3%81%9F%E3%81%B6&q=a",  // twice
           "q=+%E3%81%9F%E3%81%B6",     // white space around it
           "q=%E8%99%B9",               // 虹: no line holds it
           "q=",
           "q=%FF",
           "x=1",
       }) {
    EXPECT_EQ(get(std::string("/card/1.png?") + query).status, 404) << query;
  }
}

TEST_F(ThemeRoutesTest, Metrics) {
  auto metric = [](const std::string& name) {
    const std::string body = HttpGet(LoopbackUrl(service_->MetricsPort(), "/metrics")).body;
    const size_t at = body.find("\n" + name + " ");
    if (at == std::string::npos) return -1.0;
    return std::stod(body.substr(at + name.size() + 2));
  };
  const double themed = metric("kelo_themed_requests_total");
  const double unmatched = metric("kelo_theme_unmatched_requests_total");
  ASSERT_GE(themed, 0);
  get("/rlg?q=%E9%9B%A8&r=1");
  get("/rlg?q=%E8%99%B9");
  get("/rlg?q=%FF");
  EXPECT_EQ(metric("kelo_themed_requests_total"), themed + 3);
  EXPECT_EQ(metric("kelo_theme_unmatched_requests_total"), unmatched + 1);
  EXPECT_GT(metric("kelo_theme_index_bytes"), 0);
  EXPECT_GT(metric("kelo_theme_index_lines"), 10);
  EXPECT_GE(metric("kelo_theme_index_build_seconds"), 0);
}

}  // namespace
