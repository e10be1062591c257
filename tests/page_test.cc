// The lyric page as a browser sees it: the real service over the fixture
// archive, loaded in headless Chromium. The lines a browser shows are checked
// against the lyric composed in this process over the same songs.
// GCC 12 reports a false -Wmaybe-uninitialized inside <regex> when it
// inlines std::function at -O1, as the sanitizer build does.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "server/lyric/lyric.h"
#include "server/lyric/lyric_cache.h"
#include "server/lyric/theme_index.h"
#include "server/lyric/themed_lyric.h"
#include "tests/support/child_process.h"
#include "tests/support/chromium.h"
#include "tests/support/fixture_archive.h"
#include "tests/support/http_client.h"
#include "tests/support/kelo_instance.h"
#include "tests/support/memory_kvs.h"
#include "tests/support/temp_dir.h"
#include "vesk/vesk.h"

namespace {

using testing_support::CommandResult;
using testing_support::HttpGet;
using testing_support::HttpResult;
using testing_support::KeloInstance;
using testing_support::RunCommand;
using testing_support::TempDir;

// One entry of a lyric as shown: a gap, or a line with its source.
struct ShownLine {
  bool blank = false;
  std::string text;
  std::optional<std::pair<int64_t, std::string>> source;  // none for a fallback line

  bool operator==(const ShownLine&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ShownLine& l) {
  if (l.blank) return os << "<gap>";
  os << '"' << l.text << '"';
  if (l.source) os << " from No." << l.source->first << " \"" << l.source->second << '"';
  return os;
}

// Undoes the escaping Chromium applies when it serialises text and
// attribute values.
std::string unescapeHtml(const std::string& s) {
  static const std::pair<const char*, const char*> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&nbsp;", "\xC2\xA0"}, {"&amp;", "&"}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    bool replaced = false;
    if (s[i] == '&') {
      for (const auto& [entity, text] : kEntities) {
        if (s.compare(i, strlen(entity), entity) == 0) {
          out += text;
          i += strlen(entity);
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += s[i++];
  }
  return out;
}

// The entries of the lyric in a dumped DOM, top to bottom. A line's text and
// title are matched as text nodes ([^<]*): markup in them would have become
// elements and fails the match.
std::vector<ShownLine> shownLines(const std::string& dom) {
  static const std::regex kEntry(
      R"re(<div class="gap"[^>]*></div>|<p class="line"[^>]*><span class="text">([^<]*)</span>)re"
      R"re((?:<span class="source" role="note"><span class="no">No\.(-?\d+)</span>)re"
      R"re(<cite class="title">([^<]*)</cite></span>|<span class="source none"[^>]*>[^<]*</span>)</p>)re");
  std::vector<ShownLine> out;
  size_t begin = dom.find("id=\"lyric\"");
  size_t end = dom.find("</article>", begin);
  if (begin == std::string::npos || end == std::string::npos) return out;
  const std::string section = dom.substr(begin, end - begin);
  for (std::sregex_iterator it(section.begin(), section.end(), kEntry), last; it != last; ++it) {
    ShownLine line;
    if ((*it)[0].str().starts_with("<div")) {
      line.blank = true;
    } else {
      line.text = unescapeHtml((*it)[1].str());
      if ((*it)[2].matched)
        line.source.emplace(std::stoll((*it)[2].str()), unescapeHtml((*it)[3].str()));
    }
    out.push_back(std::move(line));
  }
  return out;
}

// The engine's HTML escaping writes a tab, line feed, carriage return,
// vertical tab or form feed as a space.
std::string asEscaped(std::string s) {
  for (char& c : s) {
    if (c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') c = ' ';
  }
  return s;
}

std::vector<ShownLine> expectedLines(const kelo::Lyric& lyric) {
  std::vector<ShownLine> out;
  for (const kelo::LyricLine& entry : lyric.Body) {
    ShownLine line;
    if (entry.IsBlank()) {
      line.blank = true;
    } else {
      line.text = asEscaped(std::string(entry.Body()));
      if (std::optional<kelo::LyricSource> source = entry.Source()) {
        line.source.emplace(source->No, asEscaped(std::string(source->Title)));
      }
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::string firstMatch(const std::string& text, const std::regex& re) {
  std::smatch m;
  return std::regex_search(text, m, re) ? m[1].str() : "";
}

// The plain text the page's script prepared for copying.
const std::regex kCopyText(R"re(<pre id="lyric-text"[^>]*>([^<]*)</pre>)re");

std::string permalinkOf(const std::string& dom) {
  static const std::regex kPermalink(R"re(<a class="permalink" id="permalink" href="([^"]*)")re");
  return unescapeHtml(firstMatch(dom, kPermalink));
}

class PageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // Chromium's renderers may run as another user; let them read the files.
    chmod(dir_->path().c_str(), 0755);
    std::filesystem::create_directory(dir_->Sub("work"));
    testing_support::PrepareWorkDir(dir_->Sub("work"), KELO_SOURCE_DIR);
    kelo_ = new KeloInstance(KELO_BINARY, dir_->Sub("work"), testing_support::FcgiListen::kTcp);

    // The same songs in memory, for the lyrics the page must show.
    auto kvs = std::make_unique<testing_support::MemoryKVS>();
    testing_support::WriteFixtureSongs(kvs.get());
    testing_support::WriteLocalMaxId(kvs.get(), testing_support::kFixtureMaxId);
    df_ = new vesk::Vesk(std::move(kvs));
  }

  static void TearDownTestSuite() {
    delete kelo_;
    delete df_;
    delete dir_;
    kelo_ = nullptr;
    df_ = nullptr;
    dir_ = nullptr;
  }

  // The DOM after the page's scripts ran, as Chromium serialises it.
  static std::string DumpDom(const std::string& pathAndQuery) {
    TempDir profile;
    std::vector<std::string> argv = testing_support::ChromiumArgs(profile.path().string());
    argv.push_back("--dump-dom");
    argv.push_back(kelo_->BaseUrl() + pathAndQuery);
    CommandResult r = RunCommand(argv);
    EXPECT_EQ(r.exitCode, 0) << "chromium failed on " << pathAndQuery;
    return r.output;
  }

  static std::unique_ptr<kelo::Lyric> Compose(int64_t seed) { return kelo::NewLyric(df_, seed); }

  static TempDir* dir_;
  static KeloInstance* kelo_;
  static vesk::Vesk* df_;
};

TempDir* PageTest::dir_ = nullptr;
KeloInstance* PageTest::kelo_ = nullptr;
vesk::Vesk* PageTest::df_ = nullptr;

// A seeded page shows the lyric of its seed, line by line with sources, and
// links to itself.
TEST_F(PageTest, SeededPageShowsTheLinesOfItsSeed) {
  static const int64_t kSeeds[] = {-42, 9223372036854775807};
  for (int64_t seed : kSeeds) {
    SCOPED_TRACE(seed);
    const std::string dom = DumpDom("/?r=" + std::to_string(seed));
    std::vector<ShownLine> shown = shownLines(dom);
    std::unique_ptr<kelo::Lyric> lyric = Compose(seed);
    ASSERT_FALSE(shown.empty()) << dom;
    EXPECT_EQ(shown, expectedLines(*lyric));
    EXPECT_EQ(permalinkOf(dom), "/?r=" + std::to_string(seed));
    // What the copy button copies: the lyric's text, tabs and all.
    EXPECT_EQ(unescapeHtml(firstMatch(dom, kCopyText)), lyric->String());
    EXPECT_NE(dom.find("<title>kelo — #" + std::to_string(seed) + "</title>"), std::string::npos);
  }
}

// The permalink of a queued lyric, loaded again, shows the same lyric.
TEST_F(PageTest, PermalinkOfAQueuedLyricReproducesIt) {
  const std::string dom = DumpDom("/");
  const std::string permalink = permalinkOf(dom);
  ASSERT_TRUE(permalink.starts_with("/?r=")) << dom;
  std::vector<ShownLine> shown = shownLines(dom);
  ASSERT_FALSE(shown.empty()) << dom;

  const std::string again = DumpDom(permalink);
  EXPECT_EQ(shownLines(again), shown);
  EXPECT_EQ(permalinkOf(again), permalink);
  EXPECT_EQ(shown, expectedLines(*Compose(std::stoll(permalink.substr(4)))));
}

// Titles and lines that hold markup reach the browser as text.
TEST_F(PageTest, MarkupInTitlesAndLinesShowsAsText) {
  // The first seed whose lyric holds the fixture's markup line (which comes
  // with its markup title).
  std::optional<int64_t> found;
  for (int64_t seed = 0; seed < 2000 && !found; ++seed) {
    std::unique_ptr<kelo::Lyric> lyric = Compose(seed);
    for (const kelo::LyricLine& line : lyric->Body) {
      if (line.Body() == testing_support::kMarkupLine) found = seed;
    }
  }
  ASSERT_TRUE(found) << "no seed below 2000 picks the markup line";

  const std::string dom = DumpDom("/?r=" + std::to_string(*found));
  std::vector<ShownLine> shown = shownLines(dom);
  ASSERT_EQ(shown, expectedLines(*Compose(*found)));
  EXPECT_EQ(unescapeHtml(firstMatch(dom, kCopyText)), Compose(*found)->String());
  bool sawLine = false;
  for (const ShownLine& l : shown) {
    if (l.text != testing_support::kMarkupLine) continue;
    sawLine = true;
    ASSERT_TRUE(l.source);
    EXPECT_EQ(l.source->second, testing_support::kMarkupTitle);
  }
  EXPECT_TRUE(sawLine);
  EXPECT_EQ(dom.find("<b>Bold"), std::string::npos);
  EXPECT_EQ(dom.find("<i>x"), std::string::npos);
  EXPECT_EQ(dom.find("<script>alert"), std::string::npos);
}

// The page's script ran: the buttons that need it are shown, and "#tate"
// opens the vertical view.
TEST_F(PageTest, ScriptEnablesTheButtonsAndTheVerticalView) {
  static const std::regex kCopy(R"re((<button[^>]*id="copy"[^>]*>))re");
  static const std::regex kVertical(R"re((<button[^>]*id="vertical"[^>]*>))re");
  static const std::regex kRoot(R"re((<html[^>]*>))re");

  const std::string dom = DumpDom("/?r=7");
  EXPECT_EQ(firstMatch(dom, kCopy).find("hidden"), std::string::npos) << firstMatch(dom, kCopy);
  EXPECT_NE(firstMatch(dom, kVertical).find("aria-pressed=\"false\""), std::string::npos);
  EXPECT_EQ(firstMatch(dom, kRoot).find("vertical"), std::string::npos);

  const std::string tate = DumpDom("/?r=7#tate");
  EXPECT_NE(firstMatch(tate, kRoot).find("class=\"vertical\""), std::string::npos)
      << firstMatch(tate, kRoot);
  EXPECT_NE(firstMatch(tate, kVertical).find("aria-pressed=\"true\""), std::string::npos);
  EXPECT_EQ(shownLines(tate), shownLines(dom));
}

// Every asset the page names is served, byte for byte, with a type the
// browser accepts for it.
TEST_F(PageTest, AssetsThePageNamesAreServed) {
  // The page names its own assets with their version, which lets them be
  // kept for a year; what is asked for by a fixed name is kept a day.
  static const struct {
    const char* path;
    const char* type;
    bool versioned;
  } kCases[] = {
      {"/r/style.css", "text/css", true},
      {"/r/page.js", "text/javascript", true},
      {"/r/icon.svg", "image/svg+xml", true},
      {"/favicon.ico", "image/", false},
      {"/apple-touch-icon.png", "image/png", false},
  };
  HttpResult page = HttpGet(kelo_->BaseUrl() + "/?r=1");
  ASSERT_TRUE(page.ok) << page.error;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    const std::regex named("\"(" + std::regex_replace(c.path, std::regex(R"([.])"), R"(\.)") +
                           R"((\?v=[0-9a-f]{12})?)\")");
    const std::string url = firstMatch(page.body, named);
    ASSERT_FALSE(url.empty()) << page.body;
    EXPECT_EQ(url != c.path, c.versioned) << url;
    HttpResult r = HttpGet(kelo_->BaseUrl() + url);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.Header("content-type").starts_with(c.type)) << r.Header("content-type");
    EXPECT_EQ(r.Header("cache-control"),
              c.versioned ? "public, max-age=31536000, immutable" : "public, max-age=86400");
    EXPECT_EQ(r.body, testing_support::ReadFile(std::string(KELO_SOURCE_DIR) + "/pub" + c.path));
  }
  // Crawlers' files are files, the lyric pages open to them; any other
  // name still gets a page.
  HttpResult robots = HttpGet(kelo_->BaseUrl() + "/robots.txt");
  ASSERT_TRUE(robots.ok) << robots.error;
  EXPECT_TRUE(robots.Header("content-type").starts_with("text/plain"));
  EXPECT_NE(robots.body.find("User-agent: *\nAllow: /\n"), std::string::npos) << robots.body;
  HttpResult other = HttpGet(kelo_->BaseUrl() + "/sitemap.xml");
  ASSERT_TRUE(other.ok) << other.error;
  EXPECT_TRUE(other.Header("content-type").starts_with("text/html"))
      << other.Header("content-type");
  // A real icon file: reserved 0, type 1 (icon), at least one image.
  const std::string ico =
      testing_support::ReadFile(std::string(KELO_SOURCE_DIR) + "/pub/favicon.ico");
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(ico.substr(0, 4), std::string("\0\0\1\0", 4));
  EXPECT_GE(static_cast<unsigned char>(ico[4]), 1);
}

// A themed page, in a browser that runs its script: it shows the lines of
// the seed's lyric on the theme, names the theme, links to itself and to
// another lyric on it, and names its themed permalink as the canonical
// address that the address bar, the copy and the share take. The theme form
// works without script: it is a GET form of q.
TEST_F(PageTest, ThemedPageShowsItsThemeAndLinks) {
  kelo::ArchiveLyricTexts archive(df_);
  kelo::LyricCache cache(&archive, size_t{1} << 20, testing_support::kFixtureMaxId + 1);
  cache.WarmUp(0, testing_support::kFixtureMaxId);
  std::unique_ptr<kelo::ThemeIndex> index =
      kelo::ThemeIndex::Build(cache, testing_support::kFixtureMaxId);
  const kelo::ThemeLines lines = index->Find("が");
  ASSERT_FALSE(lines.empty());
  std::unique_ptr<kelo::Lyric> lyric = kelo::NewThemedLyric(df_, 5, "が", *index, lines);

  const std::string dom = DumpDom("/?q=%E3%81%8C&r=5");
  EXPECT_EQ(shownLines(dom), expectedLines(*lyric));
  EXPECT_EQ(permalinkOf(dom), "/?r=5&q=%E3%81%8C");
  EXPECT_NE(dom.find("テーマ「<strong>が</strong>」の歌詞"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<title>kelo — #5 「が」</title>"), std::string::npos);
  EXPECT_NE(dom.find("href=\"/?q=%E3%81%8C\">このテーマでもう一曲</a>"), std::string::npos);
  EXPECT_NE(dom.find("<form class=\"theme\" action=\"/\" method=\"get\""), std::string::npos);
  EXPECT_EQ(unescapeHtml(firstMatch(dom, kCopyText)), lyric->String());
  EXPECT_NE(dom.find("<link rel=\"canonical\" href=\"http://kelo.test/?r=5&amp;q=%E3%81%8C\">"),
            std::string::npos)
      << dom;
  EXPECT_NE(dom.find("href=\"/card/5.png?q=%E3%81%8C\">"), std::string::npos);
}

// The page as readers use it, driven through puppeteer-core in chromium
// (tests/browser/page_views.mjs, whose packages scripts/deps installs): the
// address bar holds the permalink and "もう一曲" adds to the history; and
// in the vertical view at 1280x800 and 390x844, over 200 seeds, every line
// is in sight or a sign of more is shown, nothing scrolls into empty space
// and the last column's source shows whole; on a phone a second tap closes a
// source, and screen readers find every source.
TEST_F(PageTest, ReadersKeepThePermalinkAndSeeEveryVerticalLine) {
  const std::string dir = std::string(KELO_SOURCE_DIR) + "/tests/browser";
  ASSERT_TRUE(std::filesystem::exists(dir + "/node_modules/puppeteer-core"))
      << "the browser checks' packages are missing: run scripts/deps";
  CommandResult r = RunCommand({"node", dir + "/page_views.mjs", kelo_->BaseUrl(), "200"},
                               /*timeoutSeconds=*/600);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("\nok\n"), std::string::npos) << r.output;
}

// The page renders to an image at desktop and phone widths and in the
// vertical view. With KELO_PAGE_SHOTS set the pictures are kept there.
TEST_F(PageTest, RendersAtDesktopAndPhoneWidths) {
  static const struct {
    const char* name;
    const char* size;
    const char* fragment;  // or "?" and more of the query
  } kCases[] = {
      {"desktop", "1280,900", ""},
      {"phone", "390,844", ""},
      {"desktop-vertical", "1280,900", "#tate"},
      {"phone-vertical", "390,844", "#tate"},
      {"desktop-themed", "1280,900", "?q=%E3%81%8C"},
      {"phone-themed", "390,844", "?q=%E3%81%8C"},
  };
  const char* keep = getenv("KELO_PAGE_SHOTS");
  const std::string outDir = keep != nullptr ? keep : dir_->Sub("");
  if (keep != nullptr) {
    // The page itself too, for working on its style without the service.
    testing_support::WriteFile(outDir + "/page.html", HttpGet(kelo_->BaseUrl() + "/?r=42").body);
  }
  for (const auto& c : kCases) {
    // Each browser start costs seconds: without someone to look at the
    // pictures, one of each view will do.
    if (keep == nullptr && std::string_view(c.name).starts_with("phone")) continue;
    SCOPED_TRACE(c.name);
    TempDir profile;
    const std::string png = outDir + "/page-" + c.name + ".png";
    std::filesystem::remove(png);
    std::vector<std::string> argv = testing_support::ChromiumArgs(profile.path().string());
    argv.push_back("--hide-scrollbars");
    argv.push_back(std::string("--window-size=") + c.size);
    argv.push_back("--screenshot=" + png);
    const std::string_view extra = c.fragment;
    argv.push_back(
        kelo_->BaseUrl() + "/?r=42" +
        (extra.starts_with("?") ? "&" + std::string(extra.substr(1)) : std::string(extra)));
    EXPECT_EQ(RunCommand(argv).exitCode, 0);
    const std::string bytes = testing_support::ReadFile(png);
    ASSERT_GT(bytes.size(), 1000u);
    EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
  }
}

}  // namespace
