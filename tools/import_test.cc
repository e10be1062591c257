/*
 * Checks the way from file names to stored songs: reading a number from a name, choosing the files
 * to import, and importing them into an archive on disk. The name cases come from one table, while
 * the other tests build real files, directories and links in a temporary directory. Collection is
 * judged by its pages and its problem messages together, so a file dropped in silence shows up as
 * well. The last test feeds the collected pages to ImportPages and reads songs back from the
 * archive.
 */
#include "tools/import.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"
#include "tools/archive.h"
#include "tools/test_pages.h"
#include "vesk/song.h"

namespace kelo::tools {
namespace {

using namespace testing_pages;

TEST(SongNumberFromFileNameTest, ReadsTheNumberOfSavedPageNames) {
  struct Case {
    std::string name;
    std::optional<int64_t> number;
  };
  // The number 9223372036854775807 is the largest int64_t; one more makes from_chars report out of
  // range. "000" is stripped only to "0", which then fails the check for a first digit of 1 to 9.
  // "nono1" loses one "no" and still starts with a letter, and in "1 " parsing stops before the
  // end.
  const Case kCases[] = {
      {"123.html", 123},
      {"no123.html", 123},
      {"7.htm", 7},
      {"9223372036854775807.html", INT64_MAX},
      {"0.html", {}},
      {"-1.html", {}},
      {"+1.html", {}},
      {"01.html", 1},
      {"007.html", 7},
      {"4.HTML", 4},
      {"No12.Htm", 12},
      {"no0.html", {}},
      {"000.html", {}},
      {"no.html", {}},
      {".html", {}},
      {"12.txt", {}},
      {"12.html.bak", {}},
      {"no:12.html", {}},
      {"nono1.html", {}},
      {"1 .html", {}},
      {"9223372036854775808.html", {}},
      {"README.md", {}},
  };
  for (const Case& c : kCases) EXPECT_EQ(SongNumberFromFileName(c.name), c.number) << c.name;
}

class ImportTest : public testing::Test {
 protected:
  // Creates no directories, so one named in `name` must exist already. The temporary stream closes
  // at the end of the statement, so the bytes can be read once this returns.
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_.Sub(name), std::ios::binary) << bytes;
  }
  testing_support::TempDir dir_;
};

TEST_F(ImportTest, CollectsPagesByNumberAndNamesWhatItLeavesOut) {
  std::filesystem::create_directory(dir_.Sub("pages"));
  write("pages/3.html", "x");
  write("pages/no1.html", "x");
  write("pages/README.md", "x");                  // passed over quietly in a directory
  write("pages/oops.html", "x");                  // a page by its name, but of no number: reported
  write("pages/004.HTML", "x");                   // leading zeros and case: song 4
  write("pages/no3.html", "x");                   // a second file for song 3
  // Twenty digits, past the nineteen of the int64_t maximum: noNumberReason sees every digit
  // consumed but out of range, and picks the message about size.
  write("pages/99999999999999999999.html", "x");  // a number, but too large
  std::filesystem::create_directories(dir_.Sub("pages/sub"));
  write("pages/sub/8.html", "x");  // not walked into, but said so
  // Empty, but reported for its own name, whereas "sub" is reported for the page it holds.
  std::filesystem::create_directories(dir_.Sub("pages/15.html"));
  std::filesystem::create_directories(dir_.Sub("pages/images"));  // no pages: passed over
  write("10.html", "x");
  write("notes.html", "x");

  std::vector<std::string> problems;
  std::vector<PageFile> pages = CollectPageFiles(
      {dir_.Sub("pages"), dir_.Sub("10.html"), dir_.Sub("notes.html"), dir_.Sub("gone")},
      &problems);
  // Entries the walk reports itself come in directory order, which differs between file systems,
  // so both lists are sorted before comparing.
  std::sort(problems.begin(), problems.end());
  ASSERT_EQ(pages.size(), 4u);
  EXPECT_EQ(pages[0].number, 1);
  EXPECT_EQ(pages[1].number, 3);
  EXPECT_EQ(pages[1].path.filename(), "3.html");  // sorted names: 3.html before no3.html
  EXPECT_EQ(pages[2].number, 4);
  EXPECT_EQ(pages[3].number, 10);
  // README.md and images must give no message. The one for notes.html lacks "; left out" because a
  // file named directly takes another branch than one found in a directory.
  std::vector<std::string> want = {
      dir_.Sub("pages/no3.html") + ": song 3 is also given by " + dir_.Sub("pages/3.html") +
          "; left out",
      dir_.Sub("pages/oops.html") +
          ": the file name carries no song number (123.html, no123.html); left out",
      dir_.Sub("pages/99999999999999999999.html") +
          ": the number in the file name is larger than any song number (at most "
          "9223372036854775807); left out",
      dir_.Sub("pages/sub") +
          ": a directory, whose pages are imported only when it is named "
          "itself; left out",
      dir_.Sub("pages/15.html") +
          ": a directory, whose pages are imported only when it is "
          "named itself; left out",
      dir_.Sub("notes.html") + ": the file name carries no song number (123.html, no123.html)",
      dir_.Sub("gone") + ": no such file or directory",
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(problems, want);
}

TEST_F(ImportTest, DanglingLinksInADirectoryAreNamedWhereverTheyStand) {
  std::filesystem::create_directory(dir_.Sub("pages"));
  write("pages/1.html", "x");
  // The checks for a regular file and a directory follow the link and fail; only is_symlink looks
  // at the link itself, which selects this message.
  std::filesystem::create_symlink(dir_.Sub("gone.html"), dir_.Sub("pages/2.html"));
  // Alone in its directory, the link is the last entry the walk meets.
  std::filesystem::create_directory(dir_.Sub("links"));
  std::filesystem::create_symlink(dir_.Sub("gone.html"), dir_.Sub("links/3.html"));

  std::vector<std::string> problems;
  std::vector<PageFile> pages = CollectPageFiles({dir_.Sub("pages"), dir_.Sub("links")}, &problems);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].number, 1);
  // No sorting is needed: each directory gives one message, and paths are handled in the order
  // given.
  EXPECT_EQ(problems,
            (std::vector<std::string>{dir_.Sub("pages/2.html") + ": a link to nothing; left out",
                                      dir_.Sub("links/3.html") + ": a link to nothing; left out"}));
}

TEST_F(ImportTest, AFileThatCannotBeReachedIsReportedWithTheSystemsReason) {
  // A link to itself cannot be resolved, so exists() returns false with an error set, and that
  // error's text replaces "no such file or directory".
  std::filesystem::create_symlink(dir_.Sub("5.html"), dir_.Sub("5.html"));
  std::vector<std::string> problems;
  EXPECT_TRUE(CollectPageFiles({dir_.Sub("5.html")}, &problems).empty());
  EXPECT_EQ(problems,
            std::vector<std::string>{dir_.Sub("5.html") + ": Too many levels of symbolic links"});
}

TEST_F(ImportTest, StoresEachPageAndGoesOnPastBadOnes) {
  write("1.html", SongListPage({{"A", {"a1", "a2"}}}));
  write("2.html", NothingFoundPage());
  write("3.html", ForeignPage());
  write("4.html", SongListPage({{"B", {"b"}}, {"C", {"c"}}}));
  // Dated a year back so that a Received taken from the clock at import could not pass for the
  // file's time.
  std::filesystem::last_write_time(
      dir_.Sub("4.html"),
      std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 365));
  std::vector<std::string> problems;
  std::vector<PageFile> pages = CollectPageFiles({dir_.path().string()}, &problems);
  ASSERT_TRUE(problems.empty());

  std::unique_ptr<vesk::Vesk> archive;
  ASSERT_FALSE(OpenArchive(dir_.Sub("kelo.db"), true, &archive));
  std::ostringstream out, notes;
  Progress progress(out, notes, false, static_cast<int64_t>(pages.size()));
  ImportSummary summary = ImportPages(*archive, pages, progress);
  EXPECT_EQ(summary.songs, 2);
  EXPECT_EQ(summary.nothingFound, 1);
  EXPECT_EQ(summary.failed, std::vector<std::string>{dir_.Sub("3.html")});
  // Compared whole, so a note about one of the good pages would fail too.
  EXPECT_EQ(notes.str(),
            dir_.Sub("3.html") + ": not a song page of the site (Invalid html state detected)\n");

  std::unique_ptr<vesk::Song> song;
  // Song 4 comes after the bad page 3, so finding it shows that the loop went on.
  ASSERT_FALSE(archive->GetSong(4, &song));
  ASSERT_EQ(song->Entries->size(), 2u);
  EXPECT_EQ((*song->Entries)[1]->Title, "C");
  // The file's age stands for when the page was received.
  int64_t age = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count() -
                song->Received;
  // The 60 seconds allow for the time the test itself takes and for rounding to whole seconds.
  EXPECT_NEAR(static_cast<double>(age), 365.0 * 24 * 3600, 60);
  EXPECT_EQ(archive->GetSong(3, &song), vesk::ErrSongIdNotFound);
}

}  // namespace
}  // namespace kelo::tools
