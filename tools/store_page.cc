#include "tools/store_page.h"

#include <memory>

namespace kelo::tools {

std::string Describe(const StoredPage& page) {
  if (page.nothingFound) return "stored, nothing found";
  return "stored, " + std::to_string(page.entries) +
         (page.entries == 1 ? " entry, " : " entries, ") + std::to_string(page.lyrics) +
         (page.lyrics == 1 ? " lyric" : " lyrics");
}

bool StorePage(vesk::Song& song, StoredPage* page, PageFailure* failure) {
  if (vesk::Error err = song.RegenerateSongEntriesFromHTML()) {
    failure->message = err == vesk::ErrInvalidHTMLStateDetected
                           ? "not a song page of the site (" + err.Text() + ")"
                           : "page not usable: " + err.Text();
    return false;
  }
  *page = StoredPage{};
  page->nothingFound = song.Entries->empty();
  if (page->nothingFound) {
    // An empty list also comes from a song-list page without entries; only
    // the page test tells the two apart. The page is parsed already.
    bool notFound = false;
    page->nothingFound = !song.HTMLIsNotFound(&notFound) && notFound;
  }
  for (const auto& entry : *song.Entries) {
    if (!entry) continue;
    ++page->entries;
    if (entry->HasLyric) ++page->lyrics;
  }
  if (vesk::Error err = song.UpdateSong()) {
    failure->message = "cannot write the archive: " + err.Text();
    failure->fatal = true;
    return false;
  }
  return true;
}

bool SongIsComplete(vesk::Vesk& archive, int64_t n) {
  std::unique_ptr<vesk::Song> song;
  if (archive.GetSong(n, &song) || !song->Entries) return false;
  for (const auto& entry : *song->Entries) {
    if (!entry) return false;
    if (!entry->HasLyric) continue;
    std::shared_ptr<vesk::SongLyric> lyric;
    if (entry->GetLyric(&lyric)) return false;
  }
  return true;
}

}  // namespace kelo::tools
