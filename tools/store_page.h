// The step fetch and import share: extract a page's entries and store the song.
#ifndef TOOLS_STORE_PAGE_H_
#define TOOLS_STORE_PAGE_H_

#include <cstdint>
#include <string>

#include "vesk/error.h"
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
  bool fatal = false;  // the archive itself cannot be written: stop the run
};

// Extracts the entries of `song` (its HTML set, its parent the archive) and
// writes it with UpdateSong. A page that is not the site's song-list or
// nothing-found page is refused and nothing is written. Returns true and
// fills *page on success, false and fills *failure otherwise; a failed write
// may leave the song's records partly written, which a later fetch repairs.
bool StorePage(vesk::Song& song, StoredPage* page, PageFailure* failure);

// Whether song `n` is stored in full: its record decodes, its entries were
// extracted, and every entry that claims a lyric has its lyric record. A run
// killed between the writes of one song leaves it incomplete.
bool SongIsComplete(vesk::Vesk& archive, int64_t n);

}  // namespace kelo::tools

#endif  // TOOLS_STORE_PAGE_H_
