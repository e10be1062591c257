// Feeds arbitrary lines and titles to the lyric's JSON writer: the string
// escapes (AppendJSONString, IsJSONPlain) and the document of a lyric whose
// lines hold those bytes (Lyric::JSON), read back by a strict JSON reader of
// this file's own. The input is
//
//   seed (8 bytes), then entries separated by 0xff, each a title 0xfd its
//   lines (separated by line feeds); an empty entry is a blank line and one
//   of a single 0xfc byte a fallback line
//
// Besides not crashing, these must hold:
// - a string's literal is valid UTF-8 and valid JSON, holds no raw control
//   byte, "<", ">", "&", U+2028 or U+2029, and reads back as the string with
//   each byte outside a valid UTF-8 sequence read as U+FFFD (which the
//   reader here finds by its own decoding, checked against DecodeRune);
// - IsJSONPlain holds exactly when the literal is the string in quotes;
// - the lyric's document is one JSON object {"MaxId","Seed","Body"} whose
//   entries read back as the lines, titles and song numbers put in, the
//   blank entries null and the fallback lines sourceless.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/lyric/lyric.h"
#include "server/lyric/song_texts.h"
#include "text/json_string.h"
#include "text/utf8.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void appendUtf8(char32_t r, std::string* out) {
  if (r < 0x80) {
    *out += static_cast<char>(r);
  } else if (r < 0x800) {
    *out += static_cast<char>(0xC0 | r >> 6);
    *out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    *out += static_cast<char>(0xE0 | r >> 12);
    *out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | r >> 18);
    *out += static_cast<char>(0x80 | (r >> 12 & 0x3F));
    *out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// The well-formed UTF-8 sequence at the start of `s` (Unicode's table 3-7):
// its length, and its code point in *r; 0 when none starts there.
size_t sequence(std::string_view s, char32_t* r) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  if (n == 0) return 0;
  if (p[0] < 0x80) {
    *r = p[0];
    return 1;
  }
  auto tail = [&](size_t i, unsigned lo, unsigned hi) { return i < n && p[i] >= lo && p[i] <= hi; };
  if (p[0] >= 0xC2 && p[0] <= 0xDF && tail(1, 0x80, 0xBF)) {
    *r = char32_t(p[0] & 0x1F) << 6 | (p[1] & 0x3F);
    return 2;
  }
  if (p[0] >= 0xE0 && p[0] <= 0xEF) {
    const unsigned lo = p[0] == 0xE0 ? 0xA0 : 0x80, hi = p[0] == 0xED ? 0x9F : 0xBF;
    if (tail(1, lo, hi) && tail(2, 0x80, 0xBF)) {
      *r = char32_t(p[0] & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
      return 3;
    }
    return 0;
  }
  if (p[0] >= 0xF0 && p[0] <= 0xF4) {
    const unsigned lo = p[0] == 0xF0 ? 0x90 : 0x80, hi = p[0] == 0xF4 ? 0x8F : 0xBF;
    if (tail(1, lo, hi) && tail(2, 0x80, 0xBF) && tail(3, 0x80, 0xBF)) {
      *r = char32_t(p[0] & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 | char32_t(p[2] & 0x3F) << 6 |
           (p[3] & 0x3F);
      return 4;
    }
  }
  return 0;
}

// `s` as a JSON reader should get it back from the writer.
std::string readBack(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    char32_t r = 0;
    size_t n = sequence(s, &r);
    char32_t theirs = 0;
    const size_t theirLength = kelo::DecodeRune(s, &theirs);
    check(n == 0 ? theirLength == 1 && theirs == kelo::kInvalidRune
                 : theirLength == n && theirs == r);
    if (n == 0) {
      r = 0xFFFD;
      n = 1;
    }
    appendUtf8(r, &out);
    s.remove_prefix(n);
  }
  return out;
}

// A strict reader of the JSON the writer makes, turning the document into
// tokens: "{", "}", "[", "]", "null", "n:<digits>", "s:<string>".
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool Document(std::vector<std::string>* tokens) {
    tokens_ = tokens;
    return value() && at_ == text_.size();
  }

  // One string literal from the start; false unless it is the whole text.
  static std::optional<std::string> Literal(std::string_view text) {
    Reader reader(text);
    std::string s;
    if (!reader.string(&s) || reader.at_ != text.size()) return std::nullopt;
    return s;
  }

 private:
  bool value() {
    if (at_ == text_.size()) return false;
    const char c = text_[at_];
    if (c == '{') return object();
    if (c == '[') return array();
    if (c == '"') {
      std::string s;
      if (!string(&s)) return false;
      tokens_->push_back("s:" + s);
      return true;
    }
    if (text_.substr(at_).starts_with("null")) {
      at_ += 4;
      tokens_->push_back("null");
      return true;
    }
    return number();
  }
  bool object() {
    tokens_->push_back("{");
    ++at_;
    if (peek('}')) return close("}");
    for (;;) {
      std::string key;
      if (!string(&key) || !peek(':')) return false;
      tokens_->push_back("s:" + key);
      ++at_;
      if (!value()) return false;
      if (peek('}')) return close("}");
      if (!peek(',')) return false;
      ++at_;
    }
  }
  bool array() {
    tokens_->push_back("[");
    ++at_;
    if (peek(']')) return close("]");
    for (;;) {
      if (!value()) return false;
      if (peek(']')) return close("]");
      if (!peek(',')) return false;
      ++at_;
    }
  }
  bool close(const char* token) {
    tokens_->push_back(token);
    ++at_;
    return true;
  }
  bool peek(char c) const { return at_ < text_.size() && text_[at_] == c; }
  bool number() {
    const size_t start = at_;
    if (peek('-')) ++at_;
    const size_t digits = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    if (at_ == digits || (text_[digits] == '0' && at_ - digits > 1)) return false;
    tokens_->push_back("n:" + std::string(text_.substr(start, at_ - start)));
    return true;
  }
  bool hex4(char32_t* r) {
    if (at_ + 4 > text_.size()) return false;
    *r = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return false;
      *r = *r << 4 | static_cast<char32_t>(d);
    }
    return true;
  }
  bool string(std::string* out) {
    if (!peek('"')) return false;
    ++at_;
    for (;;) {
      if (at_ == text_.size()) return false;
      const char c = text_[at_];
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c == '\\') {
        if (++at_ == text_.size()) return false;
        const char e = text_[at_++];
        static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
        if (const size_t i = kFrom.find(e); i != std::string_view::npos) {
          *out += kTo[i];
          continue;
        }
        char32_t r = 0;
        if (e != 'u' || !hex4(&r)) return false;
        if (r >= 0xD800 && r <= 0xDBFF) {
          char32_t low = 0;
          if (text_.substr(at_, 2) != "\\u") return false;
          at_ += 2;
          if (!hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
          r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
        } else if (r >= 0xDC00 && r <= 0xDFFF) {
          return false;
        }
        appendUtf8(r, out);
        continue;
      }
      char32_t r = 0;
      const size_t n = sequence(text_.substr(at_), &r);
      // What the writer must escape does not come raw.
      if (n == 0 || r < 0x20 || r == '<' || r == '>' || r == '&' || r == 0x2028 || r == 0x2029) {
        return false;
      }
      out->append(text_.substr(at_, n));
      at_ += n;
    }
  }

  std::string_view text_;
  size_t at_ = 0;
  std::vector<std::string>* tokens_ = nullptr;
};

void checkString(std::string_view s) {
  std::string literal;
  kelo::AppendJSONString(s, &literal);
  const std::optional<std::string> back = Reader::Literal(literal);
  check(back.has_value() && *back == readBack(s));
  check(kelo::IsJSONPlain(s) == (literal == "\"" + std::string(s) + "\""));
}

std::vector<std::string_view> split(std::string_view in, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = in.find(separator);
    parts.push_back(in.substr(0, at));
    if (at == std::string_view::npos) return parts;
    in.remove_prefix(at + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  int64_t seed = 0;
  std::memcpy(&seed, data, sizeof seed);
  const std::string_view in(reinterpret_cast<const char*>(data) + 8, size - 8);
  checkString(in);

  std::vector<kelo::LyricLine> body;
  std::vector<std::shared_ptr<const kelo::SongTexts>> songs;
  std::vector<std::string> want = {
      "{",      "s:MaxId", "n:" + std::to_string(seed ^ 1), "s:Seed", "n:" + std::to_string(seed),
      "s:Body", "["};
  int64_t no = seed;
  for (std::string_view entry : split(in, '\xff')) {
    if (entry.empty()) {
      body.push_back(kelo::LyricLine::Blank());
      want.push_back("null");
      continue;
    }
    if (entry == "\xfc") {
      body.push_back(kelo::LyricLine::Fallback());
      for (const std::string& token : {"{", "s:Source", "null", "s:Body"}) want.push_back(token);
      want.push_back("s:" + std::string(kelo::kFallbackLine));
      want.push_back("}");
      continue;
    }
    const size_t mark = entry.find('\xfd');
    const std::string title(entry.substr(0, mark));
    const std::string lines(mark == std::string_view::npos ? "" : entry.substr(mark + 1));
    checkString(title);
    checkString(lines);
    no = static_cast<int64_t>(static_cast<uint64_t>(no) + 1);  // wraps, as a number may
    songs.push_back(
        kelo::SongTexts::Make(no, {{std::make_shared<const vesk::SongLyric>(lines), title}}));
    for (uint32_t i = 0; i < songs.back()->LineCount(0); ++i) {
      body.emplace_back(songs.back().get(), 0, i);
      for (const std::string& token : {"{", "s:Source", "{", "s:No"}) want.push_back(token);
      want.push_back("n:" + std::to_string(no));
      want.push_back("s:Title");
      want.push_back("s:" + readBack(title));
      want.push_back("}");
      want.push_back("s:Body");
      want.push_back("s:" + readBack(songs.back()->Line(0, i)));
      want.push_back("}");
    }
  }
  want.push_back("]");
  want.push_back("}");
  const kelo::Lyric lyric(seed ^ 1, seed, std::move(body), std::move(songs));
  std::vector<std::string> tokens;
  check(Reader(lyric.JSON()).Document(&tokens));
  check(tokens == want);
  return 0;
}
