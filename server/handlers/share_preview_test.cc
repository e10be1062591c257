/*
 * Holds the share preview to its contract from the origin up to the finished page head. Tables of
 * inputs and expected results cover which hosts and option strings may become an origin. The text
 * tests compare PreviewText with a simpler reference on random input, then pin down single edge
 * cases by hand. The page tests render the real template through a cache of their own, pick out
 * the meta tags and compare their values still escaped, so an escaping change shows up there as
 * well as a wrong value.
 */
#include "server/handlers/share_preview.h"

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/lyric_builder.h"
#include "text/utf8.h"

namespace kelo {
namespace {

// The refused hosts fall into groups: bad ports (empty, 0, 65536, a second one), bad labels (an
// outer hyphen, an empty label, an underscore, a final dot), broken brackets, and characters that
// would end an attribute, a header line or the host part of a URL.
TEST(SharePreviewTest, HostsWeWriteIntoUrls) {
  struct Case {
    const char* host;
    bool valid;
  };
  constexpr Case kCases[] = {
      {"example.org", true},
      {"Example.ORG", true},
      {"localhost:10080", true},
      {"127.0.0.1", true},
      {"127.0.0.1:8080", true},
      {"[::1]", true},
      {"[::1]:443", true},
      {"a-b.c-d.example", true},
      {"", false},
      {"example.org:", false},
      {"example.org:0", false},
      {"example.org:65536", false},
      {"example.org:80:80", false},
      {"-bad.example", false},
      {"bad-.example", false},
      {"a..b", false},
      {".example", false},
      {"example.org.", false},
      {"under_score.example", false},
      {"ex ample.org", false},
      {"example.org/path", false},
      {"user@example.org", false},
      {"example.org\"><script>alert(1)</script>", false},
      {"example.org'onmouseover=x", false},
      {"example.org\r\nSet-Cookie: a=b", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[javascript:alert(1)]", false},
      {"例え.jp", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(IsValidHost(c.host), c.valid) << c.host;
  // These two sit on either side of the label limit: 63 bytes is the longest label accepted, 64
  // the first refused.
  EXPECT_FALSE(IsValidHost(std::string(64, 'a') + ".org"));
  EXPECT_TRUE(IsValidHost(std::string(63, 'a') + ".org"));
}

TEST(SharePreviewTest, PublicUrlOption) {
  struct Case {
    const char* url;
    const char* origin;  // null: refused
  };
  constexpr Case kCases[] = {
      {"https://example.org", "https://example.org"},
      {"https://example.org/", "https://example.org"},
      {"HTTP://Example.org:8080", "http://example.org:8080"},
      {"https://example.org/kelo", nullptr},
      {"https://example.org?x=1", nullptr},
      {"https://user@example.org", nullptr},
      {"ftp://example.org", nullptr},
      {"example.org", nullptr},
      {"https://", nullptr},
      {"javascript:alert(1)//example.org", nullptr},
  };
  for (const Case& c : kCases) {
    // The marker value shows that a refused URL leaves the output alone; an empty start value
    // could not tell "untouched" from "cleared".
    std::string origin = "unchanged";
    base::Error err = ParsePublicUrl(c.url, &origin);
    if (c.origin == nullptr) {
      EXPECT_TRUE(err.IsInvalidArgument()) << c.url;
      EXPECT_EQ(origin, "unchanged") << c.url;
    } else {
      EXPECT_EQ(err.Text(), "") << c.url;
      EXPECT_EQ(origin, c.origin) << c.url;
    }
  }
}

// An empty `host` adds no header at all, so the cases with "" stand for a request without a Host
// header, not for one with an empty value.
net::Request requestWith(std::string host, std::string scheme = "http") {
  net::Request r;
  r.method = "GET";
  r.path = "/";
  r.scheme = std::move(scheme);
  if (!host.empty()) r.headers.emplace_back("host", std::move(host));
  return r;
}

// Without -public_url a page names its own origin only for a Host that the
// allow-list admits, port kept; no list admits none.
TEST(SharePreviewTest, OriginFromOptionOrAllowedHost) {
  std::vector<std::string> allowed;
  // An Error tests true when it holds a failure, hence ASSERT_FALSE for success. The two commas at
  // the end leave empty entries, which are dropped: three hosts remain, trimmed and in lower case.
  ASSERT_FALSE(ParseAllowedHosts(" Kelo.Example, [::1], 127.0.0.1:8080,,", &allowed));
  EXPECT_EQ(allowed, (std::vector<std::string>{"kelo.example", "[::1]", "127.0.0.1:8080"}));
  struct Case {
    const char* publicOrigin;
    bool withList;
    const char* host;
    const char* scheme;
    const char* origin;
  };
  // Entries match whole hosts, so neither a subdomain of kelo.example nor a longer name beginning
  // with it passes. The port is left out of the origin only when it is the scheme's default: 443
  // disappears under https but stays under http.
  constexpr Case kCases[] = {
      {"https://example.org", true, "evil.example", "http", "https://example.org"},
      {"https://example.org", false, "kelo.example", "http", "https://example.org"},
      {"", true, "kelo.example", "http", "http://kelo.example"},
      {"", true, "KELO.example:8443", "https", "https://kelo.example:8443"},  // any port
      {"", true, "[::1]:10080", "http", "http://[::1]:10080"},
      {"", true, "127.0.0.1:8080", "http", "http://127.0.0.1:8080"},
      {"", true, "127.0.0.1", "http", ""},  // the entry names its port
      {"", true, "127.0.0.1:80", "http", ""},
      {"", true, "kelo.example:80", "http", "http://kelo.example"},  // the default port
      {"", true, "kelo.example:443", "https", "https://kelo.example"},
      {"", true, "kelo.example:443", "http", "http://kelo.example:443"},
      {"", true, "evil.example", "http", ""},
      {"", true, "kelo.example.evil.example", "http", ""},
      {"", true, "evil.kelo.example", "http", ""},
      {"", true, "kelo.example:0", "http", ""},
      {"", true, "kelo.example\"><b>", "http", ""},
      {"", true, "", "http", ""},
      {"", false, "kelo.example", "http", ""},  // no list: no absolute URL at all
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.publicOrigin) + " " + c.host + (c.withList ? " listed" : ""));
    EXPECT_EQ(RequestOrigin(c.publicOrigin, c.withList ? allowed : std::vector<std::string>{},
                            requestWith(c.host, c.scheme)),
              c.origin);
  }
}

TEST(SharePreviewTest, AllowListRefusesWhatIsNoHost) {
  // In the first list the entry before the bad one is valid, so it also shows that the output is
  // not filled entry by entry: one bad entry refuses the whole list.
  for (const char* list : {"kelo.example,http://x", "a/b", "kelo.example:99999", "a b"}) {
    std::vector<std::string> hosts = {"unchanged"};
    base::Error err = ParseAllowedHosts(list, &hosts);
    EXPECT_EQ(err.kind(), base::Error::Kind::kInvalidArgument) << list;
    EXPECT_EQ(hosts, std::vector<std::string>{"unchanged"}) << list;
  }
}

// Walks the text by the byte count DecodeRune returns, and fails at the first sequence it cannot
// decode. An empty text counts as valid.
bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    char32_t r;
    s.remove_prefix(DecodeRune(s, &r));
    if (r == kInvalidRune) return false;
  }
  return true;
}

// The preview as first written, rune by rune and encoded again: the
// reference the one that copies runs of bytes is held to.
std::string referencePreviewText(std::string_view lyricText, size_t maxRunes) {
  // Characters that belong to the one before them: combining marks, variation selectors, emoji
  // skin tones, tag characters and the zero width joiner. A cut just before one of these would
  // change or break the character that is kept.
  auto extendsPrevious = [](char32_t r) {
    return (r >= 0x0300 && r <= 0x036F) || (r >= 0x1AB0 && r <= 0x1AFF) ||
           (r >= 0x1DC0 && r <= 0x1DFF) || (r >= 0x20D0 && r <= 0x20FF) ||
           (r >= 0xFE20 && r <= 0xFE2F) || r == 0x3099 || r == 0x309A ||
           (r >= 0xFE00 && r <= 0xFE0F) || (r >= 0xE0100 && r <= 0xE01EF) ||
           (r >= 0x1F3FB && r <= 0x1F3FF) || (r >= 0xE0020 && r <= 0xE007F) || r == 0x200D;
  };
  // Besides the ASCII and C1 controls this takes in U+2028 and U+2029, the Unicode line and
  // paragraph separators, so that the preview stays on one line.
  auto isControl = [](char32_t r) {
    return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029;
  };
  std::vector<char32_t> runes;
  // One character more than the limit is enough to know that the text is too long, and it lets the
  // cut look at the character that would follow it.
  const size_t keep = maxRunes + 1;
  bool first = true;
  while (!lyricText.empty() && runes.size() < keep) {
    size_t feed = lyricText.find('\n');
    std::string_view line = lyricText.substr(0, feed);
    // The last line has no line feed, and npos + 1 wraps to 0: without the separate case nothing
    // would be removed and that line would be read again.
    lyricText.remove_prefix(feed == std::string_view::npos ? lyricText.size() : feed + 1);
    line = TrimWhiteSpace(line);
    if (line.empty()) continue;
    if (!first) {
      // The separator goes in whole, without a check against `keep`, so `runes` can end up to two
      // longer than `keep`. Only its size compared with `maxRunes` matters later.
      for (const char* c = " / "; *c != '\0'; ++c) runes.push_back(static_cast<char32_t>(*c));
    }
    first = false;
    while (!line.empty() && runes.size() < keep) {
      char32_t r;
      line.remove_prefix(DecodeRune(line, &r));
      if (r == kInvalidRune) r = 0xFFFD;
      // This comes after the line was trimmed, so a control character that trimming leaves at a
      // line's end survives as a space.
      if (isControl(r)) r = ' ';
      runes.push_back(r);
    }
  }
  bool cut = runes.size() > maxRunes;
  size_t end = std::min(runes.size(), maxRunes);
  if (cut) {
    // Steps back while the character after the cut extends the one before it, or the one before is
    // a joiner. With "abce" plus a combining mark and limit 4, `at` goes from 4 to 3 and "abc" is
    // kept. Reading runes[at] is in range because a cut means there are more than `maxRunes`
    // characters.
    size_t at = end;
    while (at > 0 && (extendsPrevious(runes[at]) || runes[at - 1] == 0x200D)) --at;
    // Reaching 0 is accepted only if the text starts with a character that can stand alone. If it
    // starts with a mark there is no better place to cut, and `end` stays at the limit. Spaces and
    // slashes now left at the end are then dropped.
    if (at > 0 || !extendsPrevious(runes[0])) end = at;
    while (end > 0 && (runes[end - 1] == ' ' || runes[end - 1] == '/')) --end;
  }
  std::string out;
  for (size_t i = 0; i < end; ++i) AppendRune(runes[i], &out);
  if (cut) out += "…";
  return out;
}

// Random texts made of the pieces that matter to a preview: letters of one to
// four bytes, marks, joiners and selectors, white space at line ends, control
// characters, line feeds and bytes that are not UTF-8 at all.
TEST(SharePreviewTest, PreviewTextIsTheReferenceOnRandomTexts) {
  // Some pieces are broken on their own (a stray byte, a truncated sequence, an overlong form, a
  // surrogate), and joining pieces at random also puts valid bytes right after a truncated
  // sequence.
  const char* const pieces[] = {"a",
                                "Z",
                                " ",
                                "\t",
                                "\n",
                                "\n\n",
                                "あ",
                                "歌",
                                "é",
                                "\xCC\x81",
                                "\xE3\x82\x99",
                                "\xE2\x80\x8D",
                                "\xEF\xB8\x8F",
                                "🎵",
                                "👩",
                                "\xE3\x80\x80",
                                "\xC2\xA0",
                                "\x7f",
                                "\x01",
                                "\xff",
                                "\xE3\x81",
                                "\xC0\xAF",
                                "\xED\xA0\x80",
                                "/",
                                "\r"};
  // The fixed seed makes each run produce the same texts, so a failure can be repeated. Taking
  // remainders instead of using a library distribution keeps the sequence the same across standard
  // libraries.
  std::mt19937 random(20261231);
  for (int i = 0; i < 50000; ++i) {
    std::string text;
    const size_t count = random() % 60;
    for (size_t j = 0; j < count; ++j) text += pieces[random() % std::size(pieces)];
    const size_t limit = random() % 40;
    ASSERT_EQ(PreviewText(text, limit), referencePreviewText(text, limit))
        << "limit " << limit << ", text " << ::testing::PrintToString(text);

    // A lyric's preview, read from its entries, is that of its text.
    testing_support::LyricBuilder builder;
    // Blank and fallback entries are mixed in without using up any text; only the default case
    // moves `at` forward. Its last step may pass the end, which the loop condition allows for.
    for (size_t at = 0; at < text.size();) {
      switch (random() % 4) {
        case 0:
          builder.Blank();
          break;
        case 1:
          builder.Fallback();
          break;
        default: {
          const size_t length = 1 + random() % 12;
          // The slice is taken by bytes and may begin or end inside a UTF-8 sequence. The x on
          // either side keeps the string from being blank or having outer white space, whatever
          // the slice holds.
          builder.Line("x" + text.substr(at, length) + "x", 1, "t");
          at += length;
        }
      }
    }
    const Lyric lyric = builder.Build(1, i);
    ASSERT_EQ(PreviewText(lyric, limit), PreviewText(lyric.String(), limit))
        << "limit " << limit << ", text " << ::testing::PrintToString(lyric.String());
  }
}

TEST(SharePreviewTest, PreviewTextJoinsAndCutsBetweenCharacters) {
  EXPECT_EQ(PreviewText("一行目\n\n二行目\n三行目"), "一行目 / 二行目 / 三行目");
  EXPECT_EQ(PreviewText(""), "");
  EXPECT_EQ(PreviewText("\n\n"), "");
  EXPECT_EQ(PreviewText("あいうえお", 3), "あいう…");
  // A text of exactly the limit is not cut and gets no "…"; the five characters above, with the
  // same limit, are.
  EXPECT_EQ(PreviewText("あいう", 3), "あいう");
  // The joined text is "ab / cd", whose first four characters are "ab /". The slash and the space
  // before it are dropped, leaving two letters.
  EXPECT_EQ(PreviewText("ab\ncd", 4), "ab…");  // no dangling separator
  // A mark stays with its letter: the cut steps back before the pair.
  EXPECT_EQ(PreviewText("abce\xCC\x81", 4), "abc…");
  // The second character is a mark on the first, so a limit of 1 has no place to cut between them:
  // the pair goes and only the "…" is left.
  EXPECT_EQ(PreviewText("か\xE3\x82\x99き", 1), "…");
  // Invalid bytes and control characters never reach the page.
  EXPECT_EQ(PreviewText("a\xff"
                        "b\tc\x7f"),
            "a\xEF\xBF\xBD"
            "b c ");

  // Whatever the limit, the result is valid UTF-8 and at most that long.
  const std::string mixed = "日本語とEnglish🎵と\xCC\x81混ざり👩‍👧\n次の行";
  for (size_t limit = 0; limit < 40; ++limit) {
    const std::string text = PreviewText(mixed, limit);
    EXPECT_TRUE(validUtf8(text)) << limit;
    size_t runes = 0;
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which in valid UTF-8 is
    // the number of characters. The limit + 1 below leaves room for the "…".
    for (unsigned char c : text) runes += (c & 0xC0) != 0x80;
    EXPECT_LE(runes, limit + 1) << limit;
  }
  // A line of a megabyte costs no more than the limit.
  EXPECT_EQ(PreviewText(std::string(1 << 20, 'x'), 5), "xxxxx…");
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The real page template's head, rendered with the preview of `lyricText`.
std::string renderPageHead(int64_t seed, const std::string& lyricText, const std::string& origin) {
  ctemplate::TemplateCache cache;
  const std::string text = readFile(std::string(KELO_SOURCE_DIR) + "/tmpl/index.html");
  EXPECT_TRUE(cache.StringToTemplateCache("index.html", text, ctemplate::DO_NOT_STRIP));
  // ExpandNoLoad works only on a frozen cache, so the template must be put in first and the cache
  // frozen before expanding.
  cache.Freeze();
  ctemplate::TemplateDictionary dict("lyric");
  // Only the seed and the preview values are set. The template engine writes nothing for a name
  // without a value, so the rest of the page's names can stay unset.
  dict.SetValue("SEED", std::to_string(seed));
  FillSharePreview(seed, lyricText, origin, &dict);
  std::string out;
  EXPECT_TRUE(cache.ExpandNoLoad("index.html", ctemplate::DO_NOT_STRIP, &dict, nullptr, &out));
  return out.substr(0, out.find("</head>"));
}

// The content="..." values of the head's meta tags, by property or name.
std::vector<std::pair<std::string, std::string>> metaValues(const std::string& head) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t at = 0;
  while ((at = head.find("<meta ", at)) != std::string::npos) {
    // Takes the first '>' as the tag's end, which holds only while values have theirs escaped.
    // Without any '>' `end` is npos, and the next search finds nothing and ends the loop.
    size_t end = head.find('>', at);
    std::string tag = head.substr(at, end - at);
    at = end;
    size_t key = tag.find("property=\"");
    if (key == std::string::npos) key = tag.find("name=\"");
    size_t content = tag.find("content=\"");
    // Skips a meta tag that lacks a key or a content value, such as one that only declares a
    // charset.
    if (key == std::string::npos || content == std::string::npos) continue;
    key = tag.find('"', key) + 1;
    content += 9;
    out.emplace_back(tag.substr(key, tag.find('"', key) - key),
                     tag.substr(content, tag.find('"', content) - content));
  }
  return out;
}

// Returns the first match. The marker for a missing key contains angle brackets, which an escaped
// value cannot, so a tag that is absent is not confused with one that is empty.
std::string valueOf(const std::vector<std::pair<std::string, std::string>>& metas,
                    const std::string& key) {
  for (const auto& [k, v] : metas) {
    if (k == key) return v;
  }
  return "<absent>";
}

TEST(SharePreviewTest, PageHeadNamesTheLyricsOwnSeedAndCard) {
  const std::string head = renderPageHead(-7, "夜明けの街\n\n君の名前", "https://example.org");
  const auto metas = metaValues(head);
  EXPECT_EQ(valueOf(metas, "og:url"), "https://example.org/?r=-7");
  EXPECT_EQ(valueOf(metas, "og:image"), "https://example.org/card/-7.png");
  EXPECT_EQ(valueOf(metas, "twitter:image"), "https://example.org/card/-7.png");
  EXPECT_EQ(valueOf(metas, "og:image:width"), "1200");
  EXPECT_EQ(valueOf(metas, "og:image:height"), "630");
  EXPECT_EQ(valueOf(metas, "og:title"), "kelo — #-7");
  EXPECT_EQ(valueOf(metas, "og:description"), "夜明けの街 / 君の名前");
  EXPECT_EQ(valueOf(metas, "og:image:alt"), "夜明けの街 / 君の名前");
  EXPECT_EQ(valueOf(metas, "twitter:card"), "summary_large_image");
  EXPECT_EQ(valueOf(metas, "og:type"), "article");
  // The permalink, absolute, is the page's canonical address too.
  EXPECT_NE(head.find("<link rel=\"canonical\" href=\"https://example.org/?r=-7\">"),
            std::string::npos)
      << head;

  // Without a trustworthy origin there is no absolute URL, and no image.
  const auto bare = metaValues(renderPageHead(-7, "x", ""));
  EXPECT_EQ(valueOf(bare, "og:url"), "<absent>");
  EXPECT_EQ(valueOf(bare, "og:image"), "<absent>");
  EXPECT_EQ(valueOf(bare, "og:title"), "kelo — #-7");
  // A large card without its image shows nothing at all.
  EXPECT_EQ(valueOf(bare, "twitter:card"), "summary");
  EXPECT_EQ(valueOf(bare, "og:locale"), "ja_JP");
  EXPECT_EQ(valueOf(bare, "description"), "x");
}

// Lines that try to leave the attribute, the tag or the head come out inert:
// no quote, angle bracket or raw ampersand in any value, and the head holds
// exactly the tags the template wrote.
TEST(SharePreviewTest, HostileLinesStayInsideTheirAttributes) {
  constexpr const char* kLines[] = {
      "\"><script>alert(1)</script>",
      "'><img src=x onerror=alert(1)>",
      "</script><script>alert(1)</script>",
      "</head><body onload=alert(1)>",
      "a & b &amp; &#34; &quot;",
      "\" onmouseover=\"alert(1)",
      "javascript:alert(1)",
      "{{SEED}} {{%AUTOESCAPE context=\"JS\"}}",
  };
  // The same template with a harmless lyric is the baseline: tags are counted against it, so the
  // test need not know which ones the template itself writes.
  const std::string clean = renderPageHead(1, "plain", "https://example.org");
  const auto cleanMetas = metaValues(clean);
  const auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  for (const char* line : kLines) {
    // The hostile line stands between two plain ones, and the joined text stays below
    // kPreviewRunes, so the whole line reaches the page uncut.
    const std::string text = std::string("first\n") + line + "\nlast";
    const std::string head = renderPageHead(1, text, "https://example.org");
    const auto metas = metaValues(head);
    // Stops the test on a mismatch, because the loop below uses the same index for both lists.
    ASSERT_EQ(metas.size(), cleanMetas.size()) << line;
    for (size_t i = 0; i < metas.size(); ++i) {
      EXPECT_EQ(metas[i].first, cleanMetas[i].first) << line;
      const std::string& v = metas[i].second;
      EXPECT_EQ(v.find_first_of("\"'<>"), std::string::npos) << line << " in " << v;
      for (size_t amp = v.find('&'); amp != std::string::npos; amp = v.find('&', amp + 1)) {
        EXPECT_NE(v.find(';', amp), std::string::npos) << line << " in " << v;
      }
    }
    EXPECT_EQ(count(head, "<script"), count(clean, "<script")) << line;
    EXPECT_EQ(head.find("<img"), std::string::npos) << line;
    // Shows that the lyric's text did arrive; otherwise an empty description would pass the checks
    // above.
    EXPECT_NE(valueOf(metas, "og:description").find("first"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace kelo
