#include "server/lyric/lyric_texts.h"

#include "vesk/song_scan.h"
#include "vesk/vesk.h"

namespace kelo {

void ArchiveLyricTexts::Read(int64_t n, std::vector<LyricText>* texts) {
  texts->clear();
  std::unique_ptr<vesk::Song> read;
  // No line uses the page: it is left uncopied, and the song's lyric records
  // come in the same pass over the store as its record.
  if (df_->GetSongWithLyrics(n, &read) || read == nullptr || !read->Entries) return;
  std::shared_ptr<const vesk::Song> song = std::move(read);
  for (const std::unique_ptr<vesk::SongEntry>& entry : *song->Entries) {
    if (entry == nullptr || !entry->HasLyric) continue;
    const std::shared_ptr<vesk::SongLyric>& lyric = entry->AttachedLyric();
    if (lyric == nullptr) continue;
    // Shares ownership of the song, which owns the entry that holds the text.
    texts->push_back({std::shared_ptr<const vesk::SongLyric>(song, lyric.get()), entry->Title});
  }
}

std::shared_ptr<const SongTexts> ArchiveLyricTexts::PreparedWithOutline(
    int64_t n, std::shared_ptr<const SongOutline>* outline) {
  outline->reset();
  std::vector<LyricText> texts;
  Read(n, &texts);
  std::shared_ptr<const SongTexts> prepared = SongTexts::Make(n, texts);
  if (prepared != nullptr) *outline = SongOutline::Make(*prepared, texts, this);
  return prepared;
}

std::shared_ptr<const SongTexts> ArchiveLyricTexts::PreparedText(int64_t n, int64_t position,
                                                                 std::string_view title) {
  std::shared_ptr<vesk::SongLyric> lyric;
  // As Read takes a candidate: a record that reads and decodes whole.
  if (df_->GetEntryLyric(n, position, &lyric) || lyric == nullptr) return nullptr;
  return SongTexts::Make(n, {{std::move(lyric), std::string(title)}});
}

bool ArchiveLyricTexts::Scan(int64_t first, int64_t last, const ScanVisit& visit) {
  bool ended = false;
  base::Error err = vesk::ScanSongs(df_->db(), first, last, [&](int64_t n, vesk::Vesk* song) {
    ArchiveLyricTexts view(song);
    if (visit(n, view.Prepared(n))) return true;
    ended = true;
    return false;
  });
  if (err.IsScanUnsupported()) return LyricTexts::Scan(first, last, visit);
  // A store that fails part way leaves the songs not yet visited to be read
  // one by one, as a cache does on a miss; the scan itself is not redone.
  return !ended && !err;
}

std::shared_ptr<const SongTexts> LyricTexts::Prepared(int64_t n) {
  std::vector<LyricText> texts;
  Read(n, &texts);
  return SongTexts::Make(n, texts);
}

bool LyricTexts::Scan(int64_t first, int64_t last, const ScanVisit& visit) {
  for (int64_t n = first; n <= last; ++n) {
    if (!visit(n, Prepared(n))) return false;
    if (n == last) break;  // n + 1 would overflow at INT64_MAX
  }
  return true;
}

}  // namespace kelo
