/*
 * Checks how songs classify their pages and how the document layer beneath them parses, selects
 * and serializes. The page tests put markup straight into a Song and ask it for a verdict, so each
 * runs the parse, the cache and the classification together. The document tests mostly call
 * Document directly and pin down selector order, text content, the depth cap and the parse budget.
 * Large generated pages check that deep nesting and many tokens change neither the verdict nor the
 * extracted entries.
 */
#include "vesk/internal/page.h"

#include <gtest/gtest.h>

#include <string>

#include "vesk/internal/document.h"
#include "vesk/song.h"

namespace vesk {
namespace {

// Has to stand above kCases: globals of one file are initialized in the order of their definition,
// and the table below concatenates this string.
const std::string kMarker(kNothingFoundMarker);

// Both arguments go in unescaped, so a case can pass tags, comments or elements left open and have
// the parser meet them as written.
std::string page(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html><html><head><title>" + title + "</title></head><body>" + body +
         "</body></html>";
}

// The song gets no archive (the null); these tests work from its HTML alone.
std::unique_ptr<Song> songWith(std::string html) {
  auto song = std::make_unique<Song>(1, nullptr);
  song->HTML = std::move(html);
  return song;
}

// The outcomes of HTMLIsNotFound. kNothingFound is the one that sets the flag; kInvalid and
// kTooMany both return an error and are told apart by its kind.
enum class Class { kSongList, kNothingFound, kInvalid, kTooMany };

struct PageCase {
  const char* name;
  std::string html;
  // What HTMLIsValid should say. Kept apart from cls because a page can pass the title check and
  // still be kInvalid, as one with neither outline nor marker does.
  bool valid;
  Class cls;
};

// The cases without a doctype are parsed in quirks mode, where CSS would match ids regardless of
// case. The one with id=CONTENTS_OUTLINE expects the selector not to match even so: no outline is
// counted, and the marker then makes the page kNothingFound. The cases with both outline and
// marker fix the order of the checks: one outline beats the marker, and two are an error whether
// or not the marker is there.
const PageCase kCases[] = {
    {"song list", page("歌詞 赤とんぼ", "<div id=contents_outline></div>"), true, Class::kSongList},
    {"no title marker", page("とんぼ", "<div id=contents_outline></div>"), false, Class::kInvalid},
    {"marker only in the body", page("x", "赤とんぼ<div id=contents_outline></div>"), false,
     Class::kInvalid},
    {"marker in the second title",
     "<title>a</title><body><title>赤とんぼ</title><div id=contents_outline>", true,
     Class::kSongList},
    {"marker across two titles", "<title>赤と</title><body><title>んぼ</title>" + kMarker, true,
     Class::kNothingFound},
    {"outline wins over the marker", page("赤とんぼ", kMarker + "<p id=contents_outline>"), true,
     Class::kSongList},
    {"two outlines", page("赤とんぼ", "<p id=contents_outline><b id=contents_outline>"), true,
     Class::kTooMany},
    {"two outlines and the marker",
     page("赤とんぼ", kMarker + "<p id=contents_outline></p><p id=contents_outline>"), true,
     Class::kTooMany},
    {"id case counts on a quirks-mode page",
     "<title>赤とんぼ</title><p id=CONTENTS_OUTLINE>" + kMarker, true, Class::kNothingFound},
    {"id must match exactly",
     page("赤とんぼ", "<p id=contents_outline2><p class=contents_outline>"), true, Class::kInvalid},
    {"marker in text", page("赤とんぼ", "<p>" + kMarker + "</p>"), true, Class::kNothingFound},
    {"marker in a comment", page("赤とんぼ", "<!--" + kMarker + "-->"), true, Class::kNothingFound},
    {"marker in an attribute", page("赤とんぼ", "<p data-x='" + kMarker + "'>"), true,
     Class::kNothingFound},
    {"marker in a script", page("赤とんぼ", "<script>var m='" + kMarker + "'</script>"), true,
     Class::kNothingFound},
    {"marker before the doctype", "<!--" + kMarker + "--><!DOCTYPE html><title>赤とんぼ</title>",
     true, Class::kNothingFound},
    {"marker with a full-width space", page("赤とんぼ", "何も見つからないお（　＾ω＾）"), true,
     Class::kInvalid},
    {"neither outline nor marker", page("赤とんぼ", "<p>hello</p>"), true, Class::kInvalid},
    {"declared charset is not applied",
     "<meta charset=shift_jis><title>赤とんぼ</title><div id=contents_outline>", true,
     Class::kSongList},
    {"empty page", "", false, Class::kInvalid},
    {"bytes that are not UTF-8", "\xff\xfe\x00<title>\x80\x81</title>", false, Class::kInvalid},
};

TEST(PageTest, ClassifiesPages) {
  for (const PageCase& c : kCases) {
    SCOPED_TRACE(c.name);
    auto song = songWith(c.html);
    Error valid = song->HTMLIsValid();
    if (c.valid) {
      EXPECT_FALSE(valid) << valid.Text();
    } else {
      EXPECT_TRUE(valid.IsInvalidHTMLState());
    }

    // Starts out true so that the comparison below also proves the flag is cleared, on the error
    // paths too.
    bool notFound = true;
    Error err = song->HTMLIsNotFound(&notFound);
    EXPECT_EQ(notFound, c.cls == Class::kNothingFound);
    switch (c.cls) {
      case Class::kSongList:
      case Class::kNothingFound:
        EXPECT_FALSE(err) << err.Text();
        break;
      case Class::kInvalid:
        EXPECT_TRUE(err.IsInvalidHTMLState());
        break;
      case Class::kTooMany:
        // Too many outlines must not pass for an invalid page, since callers can tell the two
        // errors apart by kind.
        EXPECT_FALSE(err.IsInvalidHTMLState());
        EXPECT_EQ(err.Text(), "too many #contents_outline(2)");
        break;
    }
  }
}

// The table above covers a count of one digit; twelve outlines make it two.
TEST(PageTest, CountIsWrittenInDecimal) {
  std::string outlines;
  for (int i = 0; i < 12; i++) outlines += "<i id=contents_outline></i>";
  auto song = songWith(page("赤とんぼ", outlines));
  bool notFound = true;
  EXPECT_EQ(song->HTMLIsNotFound(&notFound).Text(), "too many #contents_outline(12)");
  EXPECT_FALSE(notFound);
}

TEST(PageTest, DocumentIsParsedOnceAndKept) {
  auto song = songWith(page("赤とんぼ", "<div id=contents_outline></div>"));
  const Document* first = nullptr;
  ASSERT_FALSE(song->GetDocument(&first));
  ASSERT_NE(first, nullptr);
  bool notFound = false;
  EXPECT_FALSE(song->HTMLIsValid());
  EXPECT_FALSE(song->HTMLIsNotFound(&notFound));
  // A changed page is not parsed again: the cached document stays.
  song->HTML = page("x", "");
  // The new page has the title x, which would fail this check if it were parsed. Passing shows
  // that the answer still comes from the first page's document.
  EXPECT_FALSE(song->HTMLIsValid());
  const Document* again = nullptr;
  ASSERT_FALSE(song->GetDocument(&again));
  EXPECT_EQ(first, again);
}

// HTML was never set, so an empty page is parsed. It has no title text for the marker to be found
// in, and the result is an invalid state rather than a parse error.
TEST(PageTest, SongWithoutPageIsInvalid) {
  Song song(7, nullptr);
  EXPECT_TRUE(song.HTMLIsValid().IsInvalidHTMLState());
}

// The document queries that the page tests and the extraction rest on.
TEST(DocumentTest, SelectsInDocumentOrderAndTakesTextContent) {
  std::unique_ptr<Document> doc;
  ASSERT_FALSE(Document::Parse(
      "<div id=o><div class=lyric_contents>1</div><b>2<!--c--><br>3</b><p><b>4</b></p>"
      "<div class='x lyric_contents'>5&amp;&#13;</div><b></b></div>",
      &doc));
  std::vector<Element> outlines;
  ASSERT_FALSE(doc->Select("#o", &outlines));
  ASSERT_EQ(outlines.size(), 1u);

  // A selector list comes back in document order, not grouped by selector.
  std::vector<Element> all;
  ASSERT_FALSE(doc->Select("b, div.lyric_contents", &all));
  std::string texts;
  for (Element e : all) texts += "[" + doc->TextContent(e) + "]";
  // The comment and the br inside the first b add nothing, giving 23. The entity &#13; survives as
  // a carriage return, and the empty b still counts as a match with empty text.
  EXPECT_EQ(texts, "[1][23][4][5&\r][]");

  std::vector<Element> children;
  ASSERT_FALSE(doc->SelectChildren(outlines[0], "b, div.lyric_contents", &children));
  texts.clear();
  for (Element e : children) texts += "[" + doc->TextContent(e) + "]";
  // The b holding 4 is gone: it sits inside a p, so it is a descendant of the outline but not a
  // child.
  EXPECT_EQ(texts, "[1][23][5&\r][]");

  bool match = true;
  // Set to the opposite of the expected answer, so a call that left it untouched would fail.
  ASSERT_FALSE(doc->Matches(children[0], "b", &match));
  EXPECT_FALSE(match);
  ASSERT_FALSE(doc->Matches(children[1], "b", &match));
  EXPECT_TRUE(match);
  // The outline itself is no child of itself, whatever it matches.
  ASSERT_FALSE(doc->SelectChildren(outlines[0], "div", &children));
  // The two lyric divs. The vector held four elements from the earlier call, so this also shows
  // that results replace its contents instead of being appended.
  EXPECT_EQ(children.size(), 2u);

  // A selector that cannot be parsed is reported as an error, not as an empty result.
  EXPECT_TRUE(doc->Select("b:::", &all));
}

TEST(DocumentTest, SerializesTheChildrenOfTheDocumentNode) {
  std::unique_ptr<Document> doc;
  ASSERT_FALSE(Document::Parse("<!DOCTYPE html><!--a--><p title='&lt;x&gt;'>a&lt;b", &doc));
  std::string markup;
  ASSERT_FALSE(doc->Serialize(&markup));
  // The html, head and body tags come from the parser, as does the closing p. A less-than sign is
  // escaped again in text but written bare inside an attribute value.
  EXPECT_EQ(markup,
            "<!DOCTYPE html><!--a--><html><head></head><body><p title=\"<x>\">a&lt;b</p></body>"
            "</html>");
}

TEST(DocumentTest, DeepNestingDoesNotExhaustTheStack) {
  std::string html = "<title>赤とんぼ</title><div id=contents_outline><b>t</b>";
  for (int i = 0; i < 20000; i++) html += "<span>";
  html += "x";
  auto song = songWith(html);
  ASSERT_FALSE(song->RegenerateSongEntriesFromHTML());
  // The one entry is the b in front of the spans; the 20,000 open spans after it add none.
  ASSERT_EQ(song->Entries->size(), 1u);
}

// `open` repeated `levels` times around `inner`, each closed again by `close`.
std::string nested(const std::string& open, const std::string& close, int levels,
                   const std::string& inner) {
  std::string html;
  // The exact final length: 100,000 levels of a div take (5 + 6) * 100,000 bytes, or 1.1 MB, plus
  // the inner text.
  html.reserve((open.size() + close.size()) * static_cast<size_t>(levels) + inner.size());
  for (int i = 0; i < levels; i++) html += open;
  html += inner;
  for (int i = 0; i < levels; i++) html += close;
  return html;
}

TEST(DocumentTest, TreeDepthIsCappedAndDeeperElementsStandSideBySide) {
  // html and body are the first two levels; the divs d0, d1, ... follow.
  std::string html = "<!DOCTYPE html><body>";
  // Div number i would stand at level i + 3, so d509 is the first to reach 512 and d510 the first
  // that has to be moved up.
  for (int i = 0; i < 600; i++) html += "<div id=d" + std::to_string(i) + ">";
  html += "x";
  std::unique_ptr<Document> doc;
  ASSERT_FALSE(Document::Parse(html, &doc));
  std::vector<Element> found;
  ASSERT_FALSE(doc->Select("div", &found));
  EXPECT_EQ(found.size(), 600u);  // nothing is dropped
  // d509 stands at level 512, the deepest; every later div is its sibling.
  ASSERT_FALSE(doc->Select("#d507 > div", &found));
  EXPECT_EQ(found.size(), 1u);
  ASSERT_FALSE(doc->Select("#d508 > div", &found));
  // d509 to d599, that is 600 - 509 = 91 divs, all children of d508 at level 511.
  EXPECT_EQ(found.size(), 91u);
  ASSERT_FALSE(doc->Select("#d509 div, #d599 div", &found));
  // Neither the first div at the cap nor the last one has a div inside it.
  EXPECT_EQ(found.size(), 0u);

  // Formatting elements closed at the cap stay closed: none is opened again
  // as a copy by the start tags that follow.
  html = "<body>";
  // Distinct ids keep the elements from being alike. The HTML standard has a parser remember at
  // most three identical formatting elements, so equal ones would leave few candidates for opening
  // again. Any copy would push the count past 600.
  for (int i = 0; i < 600; i++) html += "<b id=b" + std::to_string(i) + ">";
  ASSERT_FALSE(Document::Parse(html + "x", &doc));
  ASSERT_FALSE(doc->Select("b", &found));
  EXPECT_EQ(found.size(), 600u);
}

// `piece` repeated `times` times.
std::string repeated(const std::string& piece, int times) {
  std::string out;
  out.reserve(piece.size() * static_cast<size_t>(times));
  for (int i = 0; i < times; i++) out += piece;
  return out;
}

// A parse budget counts what the parser keeps for each tag, run of text and
// element. Every shape below holds at least 2,000 tokens (a tag, a text run
// or a comment each), read in the insertion modes and tokenizer states a
// hostile page could put the parser in when the budget runs out: a budget
// of 1,000 refuses each, without a crash or a hang, and one far above the
// page's size parses it exactly as no budget does.
TEST(DocumentTest, AParseBudgetRefusesPagesOfMorePiecesAndChangesNoOther) {
  // Each row puts its repeated tokens in a different context, so the budget runs out in a
  // different parser state for each.
  const struct {
    const char* name;
    std::string html;
  } kShapes[] = {
      {"entries in the body", page("赤とんぼ", repeated("<b>1</b>\n", 1000))},
      {"end tags that close nothing", page("赤とんぼ", repeated("</b>", 2000))},
      {"comments", page("赤とんぼ", repeated("<!--c-->", 2000))},
      {"inside a table", page("赤とんぼ", "<table>" + repeated("<tr><td>x</td></tr>", 1000))},
      {"inside a select", page("赤とんぼ", "<select>" + repeated("<option>x</b>", 1000))},
      {"a frameset", "<title>赤とんぼ</title><frameset>" + repeated("<frame></p>", 1000)},
      {"foreign content", page("赤とんぼ", "<svg>" + repeated("<g>x</g>", 1000))},
      {"a template", page("赤とんぼ", "<template>" + repeated("<b>1</b>", 1000))},
      {"after the end of the page", page("赤とんぼ", "") + repeated("<p>x</p>", 1000)},
      {"formatting elements opened again",
       page("赤とんぼ", "<b><i><u><s>" + repeated("<p>x</p>", 1000))},
      {"textareas and scripts",
       page("赤とんぼ", repeated("<textarea>x</textarea><script>y</script>", 500))},
      {"before the head", repeated("<!--c-->", 2000) + page("赤とんぼ", "")},
  };
  for (const auto& c : kShapes) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Document> unlimited, limited, refused;
    ASSERT_FALSE(Document::Parse(c.html, &unlimited));
    std::string want, got;
    ASSERT_FALSE(unlimited->Serialize(&want));
    // A hundred pieces for each byte. The 2,000 comments alone take 16,000 bytes, so that page
    // gets a budget of more than 1.6 million for some 2,000 tokens.
    ASSERT_FALSE(Document::Parse(c.html, &limited, 100 * c.html.size()));
    ASSERT_FALSE(limited->Serialize(&got));
    EXPECT_EQ(got, want);

    Error err = Document::Parse(c.html, &refused, 1000);
    EXPECT_TRUE(err.IsTooLarge()) << err.Text();
    EXPECT_EQ(err.Text(), "page has more than 1000 tags, runs of text and elements");
    // A refused parse hands out no partial document.
    EXPECT_EQ(refused, nullptr);
  }

  // A song's limit reaches the page tests and the extraction, which leaves
  // the entries as they were.
  auto song = songWith(page("赤とんぼ", "<div id=contents_outline>" + repeated("<b>1</b>", 1000)));
  // Set before the first query, because GetDocument passes the limit on only when it parses; a
  // document already cached is returned without regard to it.
  song->LimitParse(1000);
  bool notFound = false;
  EXPECT_TRUE(song->HTMLIsNotFound(&notFound).IsTooLarge());
  EXPECT_TRUE(song->RegenerateSongEntriesFromHTML().IsTooLarge());
  // Unset, not merely empty: the failed extraction did not store a list of no entries.
  EXPECT_FALSE(song->Entries.has_value());
  // Zero lifts the limit. The refused parse left no document behind, so the same HTML can now be
  // read in full.
  song->LimitParse(0);
  ASSERT_FALSE(song->RegenerateSongEntriesFromHTML());
  EXPECT_EQ(song->Entries->size(), 1000u);
}

// Pages built to make the parser's time grow with the square of their depth.
// Each must classify as its shallow part says (their time per megabyte is
// measured in bench/parse_bench.cc).
TEST(PageTest, HostileDeepPagesClassifyByTheirShallowPart) {
  // The shallow part that must survive: one title and its lyric, which the loop below writes as
  // A=x.
  const std::string entries = "<b>A</b><div class=lyric_contents>x</div>";
  // In the first page a b reading deep lies under 25,000 divs inside the outline. It must not turn
  // into a second entry, although the depth cap makes siblings of the elements below it. The table
  // page has neither outline nor marker and is therefore invalid.
  const struct {
    const char* name;
    std::string html;
    Class cls;
    // Each entry's title, followed by an equals sign and the lyric when it has one, all joined
    // together. Null for an invalid page, which is never compared.
    const char* entries;
  } kHostile[] = {
      {"25k nested divs inside the outline",
       page("赤とんぼ", "<div id=contents_outline>" + entries +
                            nested("<div>", "</div>", 25000, "<b>deep</b>") + "</div>"),
       Class::kSongList, "A=x"},
      {"50k nested divs after the outline",
       page("赤とんぼ", "<div id=contents_outline>" + entries + "</div>" +
                            nested("<div>", "</div>", 50000, "")),
       Class::kSongList, "A=x"},
      {"100k levels, 1.1 MB, marker at the bottom",
       page("赤とんぼ", nested("<div>", "</div>", 100000, kMarker)), Class::kNothingFound, ""},
      {"200k levels, 2.2 MB, never closed",
       page("赤とんぼ", kMarker + nested("<div>", "", 200000, "")), Class::kNothingFound, ""},
      {"100k nested formatting elements",
       page("赤とんぼ", kMarker + nested("<b class=c>", "", 100000, "")), Class::kNothingFound, ""},
      {"50k nested table cells", page("赤とんぼ", nested("<table><tr><td><div>", "", 50000, "")),
       Class::kInvalid, nullptr},
      {"50k nested templates", page("赤とんぼ", kMarker + nested("<template><div>", "", 50000, "")),
       Class::kNothingFound, ""},
  };
  for (const auto& c : kHostile) {
    SCOPED_TRACE(c.name);
    auto song = songWith(c.html);
    bool notFound = false;
    Error err = song->HTMLIsNotFound(&notFound);
    if (c.cls == Class::kInvalid) {
      EXPECT_TRUE(err.IsInvalidHTMLState());
      // Leaves before the comparison below, which would build a string from the null in entries.
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(notFound, c.cls == Class::kNothingFound);
    // Runs for the nothing-found pages as well: extraction must succeed there and yield an empty
    // list, matching the empty string in the table.
    ASSERT_FALSE(song->RegenerateSongEntriesFromHTML());
    std::string got;
    for (const auto& entry : *song->Entries) {
      got += entry->Title;
      // An entry may have no lyric attached, in which case its title stands alone.
      if (entry->AttachedLyric()) got += "=" + entry->AttachedLyric()->Body;
    }
    EXPECT_EQ(got, c.entries);
  }
}

}  // namespace
}  // namespace vesk
