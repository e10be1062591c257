// The one seam through which line picks read the archive: given a song number,
// the lyric texts a pick may choose from, either as read or prepared for
// drawing. A read cache sits behind it without touching the draw logic.
#ifndef SERVER_LYRIC_LYRIC_TEXTS_H_
#define SERVER_LYRIC_LYRIC_TEXTS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "server/lyric/picked_song.h"
#include "server/lyric/song_outline.h"
#include "server/lyric/song_texts.h"

namespace vesk {
class Vesk;
}

namespace kelo {

// Thread-safety: implementations must allow concurrent Read, Prepared and
// Scan calls, one per thread.
class LyricTexts {
 public:
  virtual ~LyricTexts() = default;

  // Replaces *texts with the lyric texts of song `n`: one per entry that has
  // a readable text, in entry order. Leaves *texts empty when song n can't be
  // read or none of its entries yields a text; the reason is not reported,
  // since every such song costs a pick the same single try.
  virtual void Read(int64_t n, std::vector<LyricText>* texts) = 0;

  // The candidates of song `n` prepared for drawing, or null exactly when
  // Read would leave the list empty. This one reads and prepares afresh on
  // every call.
  virtual std::shared_ptr<const SongTexts> Prepared(int64_t n);

  // What a pick reads of song `n`: Prepared(n) with its counts, which a
  // cache may keep apart from the texts. This one takes them from Prepared.
  virtual PickedSong Pick(int64_t n) { return PickedSong(Prepared(n)); }

  // Prepared(n), and with it in *outline the outline of what it gives
  // (SongOutline::Make), or null where none can be made. This one makes
  // none.
  virtual std::shared_ptr<const SongTexts> PreparedWithOutline(
      int64_t n, std::shared_ptr<const SongOutline>* outline) {
    outline->reset();
    return Prepared(n);
  }

  // The candidate of song `n` at entry `position`, titled `title`, prepared
  // alone (text 0 of what it returns) exactly as Prepared(n) prepares it
  // among the others; null when it cannot be read. This one reads none.
  virtual std::shared_ptr<const SongTexts> PreparedText(int64_t, int64_t, std::string_view) {
    return nullptr;
  }

  // Whether Pick is the cheaper way in: true where prepared texts are
  // kept; otherwise picks Read and prepare only the text they draw.
  virtual bool KeepsPrepared() const { return false; }

  // What keeps alive the prepared texts, and their counts, that Prepared or
  // Pick handed out without a share of their own (use_count() 0), for as
  // long as it is held. A holder of such texts that may outlive this object
  // takes it once it gets one. Null where none are handed out so.
  virtual std::shared_ptr<const void> KeepAlive() const { return nullptr; }

  // Whether the composition reading through this seam has given up (a
  // source that cannot serve a pick without waiting): picks then stop
  // drawing and yield fallback lines. False for a source that always serves.
  virtual bool GaveUp() const { return false; }

  // Called by Scan with a song number and what Prepared gives for it;
  // returns false to end the scan.
  using ScanVisit = std::function<bool(int64_t n, std::shared_ptr<const SongTexts> texts)>;

  // Calls `visit` once for each song from `first` to `last` that may yield
  // texts, in no particular order, with exactly what Prepared(n) gives;
  // songs left out yield none. Returns whether the whole range was covered:
  // false when `visit` returned false, which ends the scan, or when the
  // store failed part way (songs not visited may then yield texts). This one
  // calls Prepared for every number in turn; a store read in key order does
  // it in one pass.
  virtual bool Scan(int64_t first, int64_t last, const ScanVisit& visit);
};

// Reads afresh from the archive on every call: the song record, then the
// lyric record of each entry that claims one.
class ArchiveLyricTexts : public LyricTexts {
 public:
  // `df` is not owned and must outlive this object.
  explicit ArchiveLyricTexts(vesk::Vesk* df) : df_(df) {}

  // Each text keeps its song record alive, so the back-links from the text to
  // its entry and song stay valid as long as the text is held.
  void Read(int64_t n, std::vector<LyricText>* texts) override;

  // Outlines every song whose candidates it gives.
  std::shared_ptr<const SongTexts> PreparedWithOutline(
      int64_t n, std::shared_ptr<const SongOutline>* outline) override;
  // Reads the one lyric record.
  std::shared_ptr<const SongTexts> PreparedText(int64_t n, int64_t position,
                                                std::string_view title) override;

  // One pass over the store in key order when it can be read so; otherwise
  // one read per number.
  bool Scan(int64_t first, int64_t last, const ScanVisit& visit) override;

 private:
  vesk::Vesk* df_;
};

}  // namespace kelo

#endif  // SERVER_LYRIC_LYRIC_TEXTS_H_
