#include "server/lyric/lyric_texts.h"

#include <algorithm>
#include <string_view>

#include "text/utf8.h"
#include "vesk/vesk.h"

namespace kelo {
namespace {

// A shared_ptr control block made by make_shared holds two counts and a
// vtable pointer before the object.
constexpr size_t kControlBlock = 16 + sizeof(void*);

size_t stringHeap(const std::string& s) {
  // Short strings live inside the object.
  return s.capacity() > 15 ? HeapBytes(s.capacity() + 1) : 0;
}

// What one read song keeps alive through its texts: the record (its page
// already dropped), the entry list, each entry with its title and attached
// text, and the texts' bodies.
size_t songHeap(const vesk::Song& song) {
  size_t bytes = HeapBytes(sizeof(vesk::Song)) + HeapBytes(kControlBlock);
  if (!song.Entries) return bytes;
  bytes += HeapBytes(song.Entries->capacity() * sizeof(void*));
  for (const std::unique_ptr<vesk::SongEntry>& entry : *song.Entries) {
    if (entry == nullptr) continue;
    bytes += HeapBytes(sizeof(vesk::SongEntry)) + stringHeap(entry->Title);
    if (const std::shared_ptr<vesk::SongLyric>& lyric = entry->AttachedLyric()) {
      bytes += HeapBytes(kControlBlock + sizeof(vesk::SongLyric)) + stringHeap(lyric->Body);
    }
  }
  return bytes;
}

}  // namespace

size_t HeapBytes(size_t size) {
  if (size == 0) return 0;
  const size_t withHeader = (size + sizeof(size_t) + 15) & ~size_t{15};
  return withHeader < 32 ? 32 : withHeader;
}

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

std::shared_ptr<const SongTexts> LyricTexts::Prepared(int64_t n) {
  std::vector<LyricText> texts;
  Read(n, &texts);
  return PrepareSongTexts(n, texts);
}

std::shared_ptr<const SongTexts> PrepareSongTexts(int64_t n, const std::vector<LyricText>& texts) {
  if (texts.empty()) return nullptr;
  auto prepared = std::make_shared<SongTexts>();
  size_t bytes = HeapBytes(kControlBlock + sizeof(SongTexts)) +
                 HeapBytes(texts.size() * sizeof(SongTexts::Text));
  prepared->Texts.resize(texts.size());
  // Texts of one song usually share its record; each record is counted once.
  std::vector<const vesk::Song*> songs;
  std::vector<std::string_view> usable;
  for (size_t i = 0; i < texts.size(); ++i) {
    const LyricText& text = texts[i];
    const vesk::SongEntry* entry = text.Text->GetParent();
    const vesk::Song* song = entry != nullptr ? entry->GetParent() : nullptr;
    if (song != nullptr) {
      if (std::find(songs.begin(), songs.end(), song) == songs.end()) {
        songs.push_back(song);
        bytes += songHeap(*song);
      }
    } else {
      bytes += HeapBytes(kControlBlock + sizeof(vesk::SongLyric)) + stringHeap(text.Text->Body);
    }
    usable.clear();
    for (std::string_view piece : text.Text->GetLines()) {
      std::string_view body = TrimWhiteSpace(piece);
      if (!body.empty()) usable.push_back(body);
    }
    if (usable.empty()) continue;
    auto sources =
        std::make_shared<std::vector<LyricSource>>(usable.size(), LyricSource{n, text.Title});
    auto lines = std::make_shared<std::vector<LyricLine>>();
    lines->reserve(usable.size());
    for (size_t l = 0; l < usable.size(); ++l) {
      lines->push_back(LyricLine{text.Text,
                                 std::shared_ptr<const LyricSource>(sources, &(*sources)[l]),
                                 std::string(usable[l])});
      bytes += stringHeap(lines->back().Body) + stringHeap((*sources)[l].Title);
    }
    bytes += 2 * HeapBytes(kControlBlock + sizeof(*lines)) +
             HeapBytes(usable.size() * sizeof(LyricLine)) +
             HeapBytes(usable.size() * sizeof(LyricSource));
    prepared->Texts[i].lines = std::move(lines);
  }
  prepared->Bytes = bytes;
  return prepared;
}

}  // namespace kelo
