// The step fetch and import share: extract a page's entries and store the song.
#ifndef TOOLS_STORE_PAGE_H_
#define TOOLS_STORE_PAGE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "vesk/error.h"
#include "vesk/scan_memo.h"
#include "vesk/song.h"
#include "vesk/vesk.h"

namespace kelo::tools {

// What a stored page turned out to be.
struct StoredPage {
  bool nothingFound = false;  // the site's page for a number without a song
  int64_t entries = 0;
  int64_t lyrics = 0;
};

// The text of a stored page's outcome: "stored, 3 entries, 2 lyrics" or
// "stored, nothing found".
std::string Describe(const StoredPage& page);

// Why a step failed, and whether the run can go on.
struct PageFailure {
  std::string message;
  bool fatal = false;          // the archive itself cannot be written: stop the run
  bool tooManyPieces = false;  // the page parses into more pieces than allowed
  bool wrongPage = false;      // not the site's song-list or nothing-found page
};

// The most tags, runs of text and elements a page may parse into. Parsed,
// each costs about 110 bytes whatever its length, so this bounds one page's
// parse near 115 MB: what an ordinary 16 MiB page of lyrics (about 1,000,000
// pieces) costs anyway, where 13 MB of "<b>1</b>" entries took 1.2 GB.
inline constexpr size_t kMaxPagePieces = 1 << 20;

// Extracts the entries of `song` (its HTML set) and fills *page. A page that
// is not the site's song-list or nothing-found page, or that parses into more
// than `maxPieces` pieces, is refused: false and *failure filled. Touches
// no store, so it may run on any thread.
bool ExtractPage(vesk::Song& song, StoredPage* page, PageFailure* failure,
                 size_t maxPieces = kMaxPagePieces);

// Writes the extracted `song` (its parent the archive, whose store must write
// a batch at once: KVS::NewBatch) so that its song record and lyric records become visible
// together: a crash leaves the old records or the new ones, never a mix.
// False and *failure filled (fatal) when the store cannot be written.
// `verdicts` (may be null) gets what the local maximum's scan would find for
// the song record written, as `page` says, so that the scan after a run
// need not parse the page again.
bool WritePage(vesk::Song& song, PageFailure* failure, const StoredPage& page = {},
               vesk::ScanMemo* verdicts = nullptr);

// Linked only into the test build of the tool (kill_at_write_for_test.cc),
// which stops the tool there; in the shipped tool the weak reference stays
// null and no write passes a hook. Called right before each write WritePage
// makes: each Set, each Delete, each commit.
[[gnu::weak]] void WritePointForTest();

// ExtractPage, then WritePage.
bool StorePage(vesk::Song& song, StoredPage* page, PageFailure* failure,
               vesk::ScanMemo* verdicts = nullptr);

// What the archive holds for one song number.
enum class StoredKind {
  kIncomplete,    // nothing, a record that does not decode, entries never
                  // extracted, or a lyric record missing
  kSong,          // a song stored in full
  kNothingFound,  // the site's nothing-found page, stored in full
};
StoredKind StoredKindOf(vesk::Vesk& archive, int64_t n);

}  // namespace kelo::tools

#endif  // TOOLS_STORE_PAGE_H_
