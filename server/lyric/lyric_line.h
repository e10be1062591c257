// One entry of a composed lyric: a line and where it came from, a fallback
// line, or a blank line between stanzas.
//
// Ownership: a line owns nothing. It names its text by (block, text, line)
// in a song's prepared texts, which the lyric that holds the line keeps
// alive; a catch placed at several positions, or a line repeated by a pick
// that fills up, is the same name written twice.
#ifndef SERVER_LYRIC_LYRIC_LINE_H_
#define SERVER_LYRIC_LYRIC_LINE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/lyric/song_texts.h"

namespace kelo {

// The text a pick yields for each line after it has failed all its tries.
inline constexpr char kFallbackLine[] = "エラーだよぉ";

// Where a line came from: the song number and the title of its entry. The
// title is a view into the song's prepared texts.
struct LyricSource {
  int64_t No = 0;
  std::string_view Title;
};

class LyricLine {
 public:
  static LyricLine Blank() { return LyricLine(nullptr, kBlank, 0); }
  static LyricLine Fallback() { return LyricLine(nullptr, kFallback, 0); }
  // Line `line` of candidate `text` of `song`, which must outlive the line.
  LyricLine(const SongTexts* song, uint32_t text, uint32_t line)
      : song_(song), text_(text), line_(line) {}

  bool IsBlank() const { return song_ == nullptr && text_ == kBlank; }
  bool IsFallback() const { return song_ == nullptr && text_ == kFallback; }

  // The line itself, trimmed and never empty; empty for a blank entry.
  std::string_view Body() const {
    if (song_ != nullptr) return song_->Line(text_, line_);
    return text_ == kFallback ? std::string_view(kFallbackLine) : std::string_view();
  }

  // Asks for the memory writing the line reads (SongTexts::Prefetch).
  void Prefetch() const {
    if (song_ != nullptr) song_->Prefetch(text_, line_);
  }

  // Where the line came from; none for a fallback line or a blank entry.
  std::optional<LyricSource> Source() const {
    if (song_ == nullptr) return std::nullopt;
    return LyricSource{song_->No(), song_->Title(text_)};
  }

  // Appends the line's JSON object, {"Source":{"No":..,"Title":..}|null,
  // "Body":..}; not for a blank entry.
  void AppendJSON(std::string* out) const;

  // Whether both name the same line of the same prepared texts.
  bool operator==(const LyricLine& other) const = default;

 private:
  static constexpr uint32_t kBlank = 0, kFallback = 1;

  const SongTexts* song_;  // null: blank or fallback, as text_ says
  uint32_t text_;
  uint32_t line_;
};

}  // namespace kelo

#endif  // SERVER_LYRIC_LYRIC_LINE_H_
