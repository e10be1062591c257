// A composed lyric: lines cut from archived lyric texts, stanzas separated by
// blank lines, wholly determined by its seed and the archive's contents.
//
// Ownership: Body's lines name their text in songs' prepared texts (see
// lyric_line.h), which the lyric keeps alive: one reference per pick, none
// per line.
//
// Thread-safety: a Lyric is composed by the one thread that calls NewLyric;
// once returned it is read-only and may be rendered from any thread.
#ifndef SERVER_LYRIC_LYRIC_H_
#define SERVER_LYRIC_LYRIC_H_

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/lyric/lyric_line.h"
#include "server/lyric/lyric_texts.h"
#include "server/lyric/random.h"
#include "vesk/error.h"
#include "vesk/song.h"
#include "vesk/vesk.h"

namespace kelo {

class ThemeIndex;
class ThemeLines;

// The error NewLyric raises: an archive error, kept by identity, or the
// composer's own. what() is the error's text.
class LyricError : public std::runtime_error {
 public:
  explicit LyricError(base::Error err) : std::runtime_error(err.Text()), err_(std::move(err)) {}
  const base::Error& error() const { return err_; }

 private:
  base::Error err_;
};

// The text of the error for a local maximum song number of zero.
inline constexpr char kInvalidLocalMaxId[] = "invalid local-max-id";

class Lyric {
 public:
  Lyric() = default;
  // A lyric of lines drawn elsewhere (renderings in tests and benchmarks):
  // `songs` keeps alive the prepared texts that `body`'s lines name.
  Lyric(int64_t maxId, int64_t seed, std::vector<LyricLine> body,
        std::vector<std::shared_ptr<const SongTexts>> songs)
      : MaxId(maxId), Seed(seed), Body(std::move(body)), songs_(std::move(songs)) {}

  int64_t MaxId = 0;
  int64_t Seed = 0;
  std::vector<LyricLine> Body;  // valid while the lyric lives
  // The theme the lyric was composed on, as the reader gave it; empty for a
  // lyric without one.
  std::string Theme;

  // The lines' texts joined by single line feeds, a blank entry as an empty
  // line, with no line feed at the end.
  std::string String() const;

  // The compact JSON document {"MaxId":..,"Seed":..,"Body":[..]}, followed
  // by ,"Theme":".." before the closing brace for a themed lyric; each line
  // {"Source":{"No":..,"Title":..}|null,"Body":..} and a blank entry null, with
  // no line feed at the end. Would throw LyricError on an encoding failure;
  // every field here is encodable, so none arises.
  std::string JSON() const;
  // The same document appended to *out.
  void AppendJSON(std::string* out) const;

 private:
  friend std::unique_ptr<Lyric> NewLyric(int64_t maxId, int64_t seed, LyricTexts* texts);
  friend class LyricTestPeer;
  friend std::unique_ptr<Lyric> NewThemedLyric(vesk::Vesk* df, int64_t seed, std::string theme,
                                               const ThemeIndex& index, const ThemeLines& lines);

  // Composes Body from a generator restarted from Seed: the shape draw, the
  // catch pick of the shape, then one one-line pick per text position from top
  // to bottom. Never fails; picks that find nothing yield fallback lines.
  void generateLyric();
  // Composes Body on a theme (themed_lyric.h); `lines` is not empty.
  void generateThemedLyric(const ThemeIndex& index, const ThemeLines& lines);

  // One pick of up to 100 tries, each drawing a song number in [0, MaxId], a
  // candidate text, fill-up repeats and a full shuffle. Returns at least
  // `numLines` (>= 1) entries: every usable line of the chosen text, shuffled,
  // or exactly numLines fallback lines. A negative MaxId leaves no song
  // number to draw: the pick then draws nothing and yields fallback lines.
  std::vector<LyricLine> selectLinesFromLyric(int numLines);

  // The first line of a one-line pick.
  LyricLine selectOneLineFromLyric();

  // A pick of `numLines` of which only the first `count` (1 or 2) entries
  // are wanted, written to out[0..count): the same draws and entries as
  // selectLinesFromLyric, without shuffling the rest.
  void selectLeadingLines(int numLines, size_t count, LyricLine* out);

  // The tries of one pick (numLines >= 1), making every draw up to the
  // positions, which the caller draws next: the chosen song's texts, kept by
  // the lyric, the chosen text's index in *text and its number of lines in
  // *length; null when all tries fail.
  const SongTexts* pickText(int numLines, uint32_t* text, size_t* length);

  Random rng_;
  // The prepared texts that Body's lines name, one per successful pick.
  std::vector<std::shared_ptr<const SongTexts>> songs_;
  // Keeps alive those of songs_ that came without a share of their own.
  std::shared_ptr<const void> keepAlive_;
  // The seam picks read through; set only while NewLyric composes.
  LyricTexts* texts_ = nullptr;
};

// Reads the archive's local maximum song number and composes the lyric of
// `seed`, owned by the caller. Raises LyricError carrying the archive's error
// unchanged when the maximum can't be read, or "invalid local-max-id" when it
// is zero. `df` is not owned and must outlive the lyric.
std::unique_ptr<Lyric> NewLyric(vesk::Vesk* df, int64_t seed);

// As above, with the picks reading through `texts` (for instance a cache in
// front of `df`), which must outlive the call.
std::unique_ptr<Lyric> NewLyric(vesk::Vesk* df, int64_t seed, LyricTexts* texts);

// As above, for an archive whose maximum song number the caller has read
// already (see ReadLocalMaxId in generator.h): the same lyric, composed
// without asking the archive for it again. `maxId` must not be 0.
std::unique_ptr<Lyric> NewLyric(int64_t maxId, int64_t seed, LyricTexts* texts);

}  // namespace kelo

#endif  // SERVER_LYRIC_LYRIC_H_
