#include <gtest/gtest.h>

#include <string>

#include "vesk/internal/document.h"
#include "vesk/internal/page.h"
#include "vesk/song.h"

namespace vesk {
namespace {

// Must stay above kCases, whose initialiser reads it: globals of one file are initialised from top
// to bottom.
const std::string kMarker(kNothingFoundMarker);

// A valid page whose outline element holds `outline`.
std::string listPage(const std::string& outline) {
  // The title is needed as well as the outline: without its marker text a page is rejected as
  // invalid.
  return "<html><head><title>赤とんぼ</title></head><body><div id=contents_outline>" + outline +
         "</div></body></html>";
}

// Entries as "Title" or "Title=Body", joined by "|"; "<none>" when absent.
std::string describe(const Song& song) {
  // Keeps an absent list apart from an empty one, which gives "".
  if (!song.Entries) return "<none>";
  std::string out;
  for (const auto& entry : *song.Entries) {
    if (!out.empty()) out += "|";
    out += entry->Title;
    EXPECT_EQ(entry->HasLyric, entry->AttachedLyric() != nullptr) << entry->Title;
    if (entry->AttachedLyric()) out += "=" + entry->AttachedLyric()->Body;
    // Extraction sets neither index nor parent, so even the second and later entries report 0 and
    // null.
    EXPECT_EQ(entry->GetIndex(), 0);
    EXPECT_EQ(entry->GetParent(), nullptr);
  }
  return out;
}

struct ExtractionCase {
  const char* name;
  std::string html;
  std::string entries;  // as describe() writes them
};

// Some results depend on parser rules. In the nested case the div ends the open p, so "n" becomes
// A's lyric first and "x" then replaces it. In the line-end case &#13; puts a real CR into the
// text: of "3 CR CR LF 4" the CR before the LF is dropped and the other becomes LF, giving two
// line feeds.
const ExtractionCase kCases[] = {
    {"entries in page order",
     listPage("<b>A</b><div class=lyric_contents>x</div><b>B</b><b>C</b>"
              "<div class=lyric_contents>y</div>"),
     "A=x|B|C=y"},
    {"the last lyric div wins",
     listPage("<b>A</b><div class=lyric_contents>x</div><div class=lyric_contents>z</div>"), "A=z"},
    {"empty and comment-only b are skipped",
     listPage("<b>A</b><b></b><b><!--c--></b><div class=lyric_contents>x</div>"), "A=x"},
    {"a b of one space opens an entry",
     listPage("<b>A</b><b> </b><div class=lyric_contents>x</div>"), "A| =x"},
    {"a b holding an empty element opens an entry",
     listPage("<b><i></i></b><div class=lyric_contents>x</div>"), "=x"},
    {"nested elements are ignored",
     listPage("<b>A</b><p><b>N</b><div class=lyric_contents>n</div></p><span><b>M</b></span>"
              "<div>plain</div><div class=lyric>no</div><div class=lyric_contents>x</div>"),
     "A=x"},
    {"class case counts on a quirks-mode page",
     "<title>赤とんぼ</title><div id=contents_outline><b>A</b><div class=LYRIC_CONTENTS>x</div>",
     "A"},
    {"class lists", listPage("<b>A</b><div class='big lyric_contents\tred'>x</div>"), "A=x"},
    {"other children pass", listPage("<i>i</i><b>A</b><p>p</p><div class=lyric_contents>x</div>"),
     "A=x"},
    {"text content of nested markup",
     listPage("<b>t<i>u</i><!--c-->v</b><div class=lyric_contents>a<br>b<p>c</p>&amp;</div>"),
     "tuv=abc&"},
    {"CR LF and lone CR",
     listPage("<b>A</b><div class=lyric_contents>1&#13;&#10;2&#13;3&#13;&#13;&#10;4\r\n5\r6</div>"),
     "A=1\n2\n3\n\n4\n5\n6"},
    {"nothing is trimmed", listPage("<b> A </b><div class=lyric_contents>\n x \n</div>"),
     " A =\n x \n"},
    {"outline without qualifying child", listPage("<p>p</p><div>d</div>"), ""},
    {"nothing-found page", "<title>赤とんぼ</title><p>" + kMarker, ""},
};

TEST(ExtractionTest, ExtractsEntriesAndLyrics) {
  for (const ExtractionCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Song song(3, nullptr);
    song.HTML = c.html;
    Error err = song.RegenerateSongEntriesFromHTML();
    // A failed assertion ends the whole test, so cases after it do not run; the trace names the
    // one that failed.
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(describe(song), c.entries);
  }
}

struct FailureCase {
  const char* name;
  std::string html;
  // A pointer rather than a copy, since the shared errors are initialised in another source file
  // and might not be ready when this table is built.
  const Error* shared;  // the shared error expected, or null
  const char* text;
};

// The walk stops at the first lyric without an entry, so the valid A and y that follow in the
// first case do not rescue it. An empty b opens no entry and so gives the same error.
const FailureCase kFailures[] = {
    {"lyric before any entry",
     listPage("<div class=lyric_contents>x</div><b>A</b><div class=lyric_contents>y</div>"),
     nullptr, "unknown lyric"},
    {"lyric after only empty b", listPage("<b></b><div class=lyric_contents>x</div>"), nullptr,
     "unknown lyric"},
    {"no title marker", "<title>x</title><div id=contents_outline><b>A</b>",
     &ErrInvalidHTMLStateDetected, ""},
    {"neither outline nor marker", "<title>赤とんぼ</title><b>A</b>", &ErrInvalidHTMLStateDetected,
     ""},
    {"two outlines", listPage("<b>A</b>") + "<p id=contents_outline>", nullptr,
     "too many #contents_outline(2)"},
};

TEST(ExtractionTest, FailuresLeaveEntriesAsTheyWere) {
  for (const FailureCase& c : kFailures) {
    SCOPED_TRACE(c.name);
    Song song(3, nullptr);
    song.HTML = c.html;
    song.Entries.emplace();
    song.Entries->push_back(std::make_unique<SongEntry>());
    song.Entries->back()->Title = "earlier";
    Error err = song.RegenerateSongEntriesFromHTML();
    if (c.shared != nullptr) {
      EXPECT_EQ(err.kind(), c.shared->kind());
    } else {
      EXPECT_TRUE(err);
      EXPECT_FALSE(err.IsInvalidHTMLState());
      EXPECT_EQ(err.Text(), c.text);
    }
    EXPECT_EQ(describe(song), "earlier");
  }
}

TEST(ExtractionTest, RunningTwiceGivesEqualEntriesFromOneParse) {
  Song song(3, nullptr);
  song.HTML = listPage("<b>A</b><div class=lyric_contents>x</div><b>B</b>");
  ASSERT_FALSE(song.RegenerateSongEntriesFromHTML());
  const Document* doc = nullptr;
  ASSERT_FALSE(song.GetDocument(&doc));
  const std::string first = describe(song);
  // Kept only for its address: the next extraction destroys the entry, so it must not be
  // dereferenced afterwards.
  const SongEntry* firstEntry = (*song.Entries)[0].get();

  ASSERT_FALSE(song.RegenerateSongEntriesFromHTML());
  EXPECT_EQ(describe(song), first);
  EXPECT_EQ(first, "A=x|B");
  // The comparison is reliable because the new entries are allocated while the old ones still
  // exist, so an address cannot be reused.
  EXPECT_NE((*song.Entries)[0].get(), firstEntry);  // replaced as a whole
  const Document* again = nullptr;
  ASSERT_FALSE(song.GetDocument(&again));
  // The same pointer means that the second run used the cached document instead of parsing the
  // HTML again.
  EXPECT_EQ(doc, again);
}

}  // namespace
}  // namespace vesk
