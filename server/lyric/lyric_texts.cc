#include "server/lyric/lyric_texts.h"

#include "vesk/vesk.h"

namespace kelo {

void ArchiveLyricTexts::Read(int64_t n, std::vector<LyricText>* texts) {
  texts->clear();
  std::unique_ptr<vesk::Song> read;
  // No line uses the page: it is left unread, so that a song with a large page
  // costs a pick no more than its bytes, and a composed lyric never holds a
  // page alive through its lines.
  if (df_->GetSong(n, &read, vesk::SongRead::WithoutPage) || read == nullptr || !read->Entries) {
    return;
  }
  std::shared_ptr<const vesk::Song> song = std::move(read);
  for (const std::unique_ptr<vesk::SongEntry>& entry : *song->Entries) {
    if (entry == nullptr || !entry->HasLyric) continue;
    std::shared_ptr<vesk::SongLyric> lyric;
    if (entry->GetLyric(&lyric) || lyric == nullptr) continue;
    // Shares ownership of the song, which owns the entry that holds the text.
    texts->push_back({std::shared_ptr<const vesk::SongLyric>(song, lyric.get()), entry->Title});
  }
}

}  // namespace kelo
