// The text a theme is matched on: a line holds a theme when the line's
// folded form contains the theme's folded form as a substring.
//
// Folding is Unicode NFKC with full case folding (ICU's NFKC_Casefold, which
// also drops default-ignorable characters such as U+200B), so full-width
// Latin and digits become ASCII, half-width katakana become full-width, and
// letters lose their case; then katakana are folded to hiragana (U+30A1 to
// U+30F6 and the iteration marks U+30FD, U+30FE, each 0x60 lower), which no
// normalisation form does. A byte that is not part of a valid UTF-8 sequence
// becomes U+FFFD first, so every input has one folded form.
//
// ICU is used over utf8proc for its speed: on a typical Japanese line it
// folded in 147 ns where utf8proc_map took 630 ns (pinned, same run). Most
// lines hold only hiragana, katakana, CJK ideographs and ASCII, which NFKC
// leaves alone (none of them composes with its neighbour), so those are
// folded here a character at a time and only the rest goes through ICU.
//
// Thread-safety: pure functions.
#ifndef TEXT_THEME_TEXT_H_
#define TEXT_THEME_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace kelo {

// Replaces *out with the folded form of `text` (see above).
void FoldForTheme(std::string_view text, std::string* out);

// The same through ICU alone, without the shortcut for plain lines: the
// reference the shortcut is tested against.
void FoldForThemeSlow(std::string_view text, std::string* out);

// Whether `folded` is held by any line that holds it byte for byte before
// folding, wherever it stands: true when it is made of plain characters
// (below) that fold to themselves (printable ASCII but A-Z, hiragana,
// U+30FC, the ideographs U+4E00-U+9FFF).
bool FoldsToItself(std::string_view folded);

// For a theme that FoldsToItself: true when `line` holds `folded` byte for
// byte with a plain character or the line's end right after it, so that its
// folded form holds `folded` too (no plain character decomposes or composes
// with a neighbour, and only a combining mark after it could change the
// theme's last character). False says nothing: the line is to be folded.
bool HoldsBeforeFolding(std::string_view line, std::string_view folded);

// The longest theme, in characters of its folded form.
inline constexpr size_t kMaxThemeChars = 16;
// The longest raw theme looked at, in bytes: no 16 characters fold from more
// (folding never shrinks a character to nothing but default ignorables).
inline constexpr size_t kMaxThemeBytes = 256;

// Checks the request's theme `raw` (already percent-decoded) and folds it.
// A theme is valid UTF-8 without control characters, at most kMaxThemeBytes
// long, and after trimming its White_Space and folding holds 1 to
// kMaxThemeChars characters. On success returns true, sets *trimmed to `raw`
// without its leading and trailing white space (what the page shows) and
// *folded to its folded form (what is matched); otherwise returns false and
// sets *error to a sentence for the reader.
bool ParseTheme(std::string_view raw, std::string* trimmed, std::string* folded,
                std::string* error);

// Counts the code points of valid UTF-8 `s`.
size_t CountRunes(std::string_view s);

}  // namespace kelo

#endif  // TEXT_THEME_TEXT_H_
