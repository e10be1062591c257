#include "text/theme_text.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/utypes.h>

#include <cstdlib>

#include "text/utf8.h"

namespace kelo {
namespace {

// Katakana that fold to hiragana, 0x60 below them.
bool isFoldedKatakana(char32_t r) {
  return (r >= 0x30A1 && r <= 0x30F6) || r == 0x30FD || r == 0x30FE;
}

const icu::Normalizer2* nfkcCasefold() {
  static const icu::Normalizer2* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKCCasefoldInstance(status);
    // ICU's own data is linked in; without it nothing can be matched.
    if (U_FAILURE(status) || n == nullptr) std::abort();
    return n;
  }();
  return instance;
}

// Appends `text` with each invalid byte replaced by U+FFFD.
void appendValid(std::string_view text, std::string* out) {
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    const size_t n = DecodeRune(text.substr(i), &r);
    if (r == kInvalidRune) {
      out->append("\xEF\xBF\xBD");
    } else {
      out->append(text.data() + i, n);
    }
    i += n;
  }
}

// Folds katakana to hiragana in place; *s is valid UTF-8. Both are three
// bytes long, so only the last two bytes change.
void foldKana(std::string* s) {
  for (size_t i = 0; i + 2 < s->size(); ++i) {
    const auto b0 = static_cast<unsigned char>((*s)[i]);
    if (b0 != 0xE3) continue;
    const char32_t r = (char32_t{0x3u} << 12) |
                       (char32_t{static_cast<unsigned char>((*s)[i + 1]) & 0x3Fu} << 6) |
                       (static_cast<unsigned char>((*s)[i + 2]) & 0x3Fu);
    if (isFoldedKatakana(r)) {
      const char32_t h = r - 0x60;
      (*s)[i + 1] = static_cast<char>(0x80 | ((h >> 6) & 0x3F));
      (*s)[i + 2] = static_cast<char>(0x80 | (h & 0x3F));
    }
    i += 2;
  }
}

}  // namespace

void FoldForThemeSlow(std::string_view text, std::string* out) {
  std::string valid;
  appendValid(text, &valid);
  out->clear();
  icu::StringByteSink<std::string> sink(out);
  UErrorCode status = U_ZERO_ERROR;
  nfkcCasefold()->normalizeUTF8(0, valid, sink, nullptr, status);
  // Valid UTF-8 of any length folds; a failure (memory) leaves nothing to
  // match rather than a part.
  if (U_FAILURE(status)) out->clear();
  foldKana(out);
}

namespace {

// Folds `text` a character at a time into *out when every character of it
// is plain: printable ASCII, hiragana U+3041-U+3096, katakana U+30A1-U+30F6,
// U+30FC, U+3000 and the ideographs U+4E00-U+9FFF. NFKC_Casefold maps each
// of them to itself, or (A-Z, U+3000) to one ASCII character, whatever
// stands next to them: none decomposes (U+3000 only to a space), none is a
// combining mark, and no pair of them composes. False otherwise, *out then
// unspecified. Folding never
// lengthens plain text, so it is written in place of a buffer of the text's
// size.
bool foldPlain(std::string_view text, std::string* out) {
  out->resize(text.size());
  char* o = out->data();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = p + text.size();
  while (p < end) {
    const unsigned c = *p;
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) return false;
      *o++ = static_cast<char>(c - 'A' < 26 ? c + ('a' - 'A') : c);
      ++p;
      continue;
    }
    if (end - p < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return false;
    if (c == 0xE3) {
      char32_t r = 0x3000 | (char32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
      if (r == 0x3000) {
        *o++ = ' ';  // the ideographic space is a space to NFKC
        p += 3;
        continue;
      }
      if (r >= 0x30A1 && r <= 0x30F6) {
        r -= 0x60;
      } else if (!((r >= 0x3041 && r <= 0x3096) || r == 0x30FC)) {
        return false;
      }
      *o++ = static_cast<char>(0xE3);
      *o++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (r & 0x3F));
    } else if (c >= 0xE4 && c <= 0xE9 && (c != 0xE4 || p[1] >= 0xB8)) {
      // U+4E00 to U+9FFF, the CJK Unified Ideographs' main block.
      o[0] = static_cast<char>(p[0]);
      o[1] = static_cast<char>(p[1]);
      o[2] = static_cast<char>(p[2]);
      o += 3;
    } else {
      return false;
    }
    p += 3;
  }
  out->resize(static_cast<size_t>(o - out->data()));
  return true;
}

// The length of the plain character (see foldPlain) at the start of `s`,
// or 0 when it is not one.
size_t plainLength(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (s.empty()) return 0;
  if (p[0] < 0x80) return p[0] >= 0x20 && p[0] != 0x7F ? 1 : 0;
  if (s.size() < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
  if (p[0] == 0xE3) {
    const char32_t r = 0x3000 | (char32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
    return r == 0x3000 || (r >= 0x3041 && r <= 0x3096) || (r >= 0x30A1 && r <= 0x30F6) ||
                   r == 0x30FC
               ? 3
               : 0;
  }
  return p[0] >= 0xE4 && p[0] <= 0xE9 && (p[0] != 0xE4 || p[1] >= 0xB8) ? 3 : 0;
}

}  // namespace

bool FoldsToItself(std::string_view folded) {
  if (folded.empty()) return false;
  for (size_t i = 0; i < folded.size();) {
    const size_t n = plainLength(folded.substr(i));
    if (n == 0) return false;
    const auto c = static_cast<unsigned char>(folded[i]);
    if (n == 1 && c >= 'A' && c <= 'Z') return false;
    if (n == 3 && c == 0xE3) {
      const char32_t r = 0x3000 |
                         (char32_t{static_cast<unsigned char>(folded[i + 1]) & 0x3Fu} << 6) |
                         (static_cast<unsigned char>(folded[i + 2]) & 0x3Fu);
      if (r == 0x3000 || (r >= 0x30A1 && r <= 0x30F6)) return false;
    }
    i += n;
  }
  return true;
}

bool HoldsBeforeFolding(std::string_view line, std::string_view folded) {
  for (size_t at = line.find(folded); at != std::string_view::npos;
       at = line.find(folded, at + 1)) {
    const size_t end = at + folded.size();
    if (end == line.size() || plainLength(line.substr(end)) != 0) return true;
  }
  return false;
}

void FoldForTheme(std::string_view text, std::string* out) {
  if (!foldPlain(text, out)) FoldForThemeSlow(text, out);
}

size_t CountRunes(std::string_view s) {
  size_t count = 0;
  for (unsigned char c : s) count += (c & 0xC0) != 0x80;
  return count;
}

bool ParseTheme(std::string_view raw, std::string* trimmed, std::string* folded,
                std::string* error) {
  if (raw.size() > kMaxThemeBytes) {
    *error = "The theme is too long: give at most 16 characters.";
    return false;
  }
  for (size_t i = 0; i < raw.size();) {
    char32_t r;
    const size_t n = DecodeRune(raw.substr(i), &r);
    if (r == kInvalidRune) {
      *error = "The theme is not valid UTF-8 text.";
      return false;
    }
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) {
      *error = "The theme holds a control character.";
      return false;
    }
    i += n;
  }
  const std::string_view t = TrimWhiteSpace(raw);
  if (t.empty()) {
    *error = "The theme is empty or only white space: give a word of 1 to 16 characters.";
    return false;
  }
  FoldForTheme(t, folded);
  const size_t chars = CountRunes(*folded);
  if (chars == 0) {
    *error = "The theme holds no character that can be matched.";
    return false;
  }
  if (chars > kMaxThemeChars) {
    *error = "The theme is too long: give at most 16 characters.";
    return false;
  }
  trimmed->assign(t);
  return true;
}

}  // namespace kelo
