#include "tools/store_page.h"

#include <memory>
#include <optional>

namespace kelo::tools {
namespace {

// Right before each write WritePage makes: the test build's seam, nothing in
// the shipped tool, where WritePointForTest stays undefined.
void writePoint() {
  if (WritePointForTest != nullptr) WritePointForTest();
}

// The writes of UpdateSong2 on their way into the batch, each passing the
// test's kill point. Keeps the hash of the first value set, the song record,
// which UpdateSong2 writes before any lyric record.
class CountedWrites : public vesk::KVS {
 public:
  explicit CountedWrites(vesk::KVSBatch* batch) : batch_(batch) {}
  const std::optional<vesk::ScanMemo::Hash>& songRecordHash() const { return songRecord_; }
  vesk::Error Close() override { return batch_->Close(); }
  vesk::Error Delete(std::string_view key) override {
    writePoint();
    return batch_->Delete(key);
  }
  vesk::Error Get(std::string_view key, std::string* value) override {
    return batch_->Get(key, value);
  }
  vesk::Error Set(std::string_view key, std::string_view value) override {
    writePoint();
    if (!songRecord_) songRecord_ = vesk::ScanMemo::Of(value);
    return batch_->Set(key, value);
  }

 private:
  vesk::KVSBatch* batch_;
  std::optional<vesk::ScanMemo::Hash> songRecord_;
};

}  // namespace

std::string Describe(const StoredPage& page) {
  if (page.nothingFound) return "stored, nothing found";
  return "stored, " + std::to_string(page.entries) +
         (page.entries == 1 ? " entry, " : " entries, ") + std::to_string(page.lyrics) +
         (page.lyrics == 1 ? " lyric" : " lyrics");
}

bool ExtractPage(vesk::Song& song, StoredPage* page, PageFailure* failure, size_t maxPieces) {
  // Only here, where pages come in: records stored before are read whole, so
  // that no stored song turns unreadable.
  song.LimitParse(maxPieces);
  vesk::Error err = song.RegenerateSongEntriesFromHTML();
  *page = StoredPage{};
  if (!err && song.Entries->empty()) {
    // An empty list also comes from a song-list page without entries; only
    // the page test tells the two apart. The page is parsed already.
    bool notFound = false;
    page->nothingFound = !song.HTMLIsNotFound(&notFound) && notFound;
  }
  // The entries are out; the tree would only wait with the song for the
  // writer, beside the trees of the other jobs' songs.
  song.DropDocument();
  if (err) {
    failure->tooManyPieces = err.IsTooLarge();
    failure->wrongPage = err.IsInvalidHTMLState();
    failure->message = err.IsInvalidHTMLState() ? "not a song page of the site (" + err.Text() + ")"
                       : err.IsTooLarge()       ? "page refused: " + err.Text()
                                                : "page not usable: " + err.Text();
    return false;
  }
  for (const auto& entry : *song.Entries) {
    if (!entry) continue;
    ++page->entries;
    if (entry->HasLyric) ++page->lyrics;
  }
  return true;
}

bool WritePage(vesk::Song& song, PageFailure* failure, const StoredPage& page,
               vesk::ScanMemo* verdicts) {
  std::unique_ptr<vesk::KVSBatch> batch;
  vesk::Error err = song.GetParent() == nullptr
                        ? vesk::Error::New(vesk::Error::Kind::kUnsupported, "no archive")
                        : song.GetParent()->db()->NewBatch(&batch);
  if (err.IsUnsupported())
    err = vesk::Error::New("the archive's store cannot write a song at once");
  if (!err) {
    CountedWrites counted(batch.get());
    err = song.UpdateSong2(&counted);
    if (!err) {
      writePoint();
      err = batch->Commit();
    }
    // An extracted page is a song-list page unless it is the nothing-found
    // page: the verdict the scan's page test gives the same bytes.
    if (!err && verdicts != nullptr && counted.songRecordHash()) {
      verdicts->Put(
          song.GetIndex(), *counted.songRecordHash(),
          page.nothingFound ? vesk::ScanMemo::Verdict::kMiss : vesk::ScanMemo::Verdict::kHit);
    }
  }
  if (err) {
    failure->message = "cannot write the archive: " + err.Text();
    failure->fatal = true;
    return false;
  }
  return true;
}

bool StorePage(vesk::Song& song, StoredPage* page, PageFailure* failure, vesk::ScanMemo* verdicts) {
  return ExtractPage(song, page, failure) && WritePage(song, failure, *page, verdicts);
}

StoredKind StoredKindOf(vesk::Vesk& archive, int64_t n) {
  std::unique_ptr<vesk::Song> song;
  if (archive.GetSong(n, &song) || !song->Entries) return StoredKind::kIncomplete;
  for (const auto& entry : *song->Entries) {
    if (!entry) return StoredKind::kIncomplete;
    if (!entry->HasLyric) continue;
    std::shared_ptr<vesk::SongLyric> lyric;
    if (entry->GetLyric(&lyric)) return StoredKind::kIncomplete;
  }
  if (!song->Entries->empty()) return StoredKind::kSong;
  bool notFound = false;
  return !song->HTMLIsNotFound(&notFound) && notFound ? StoredKind::kNothingFound
                                                      : StoredKind::kSong;
}

}  // namespace kelo::tools
