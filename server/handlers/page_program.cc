#include "server/handlers/page_program.h"

#include <ctemplate/template_modifiers.h>

#include <array>
#include <cstring>
#include <limits>
#include <utility>

namespace kelo {
namespace {

// The dump's framing, as the engine writes it (Template::DumpToString).
constexpr std::string_view kDumpStart = "------------Start Template Dump [";
constexpr std::string_view kDumpEnd = "------------End Template Dump----------------\n";
constexpr std::string_view kSectionStart = "Section Start: ";
constexpr std::string_view kSectionEnd = "Section End: ";
constexpr std::string_view kPragma = "Pragma Node: -->|";
constexpr std::string_view kText = "Text Node: -->|";
constexpr std::string_view kVariable = "Variable Node: ";
constexpr std::string_view kQuoteMark = "|<--";
constexpr std::string_view kQuoteEnd = "|<--\n";
constexpr std::string_view kMain = "__{{MAIN}}__";
constexpr std::string_view kSeparator = "_separator";

// What one modifier makes of each byte, read off the engine's modifier:
// its HTML escapers replace a few bytes by entities or spaces and keep all
// others, each byte alone (page_program_test holds the tables to the
// modifiers over random bytes).
class EscapeTable {
 public:
  explicit EscapeTable(const ctemplate::TemplateModifier& modifier) {
    for (int b = 0; b < 256; ++b) {
      const char c = static_cast<char>(b);
      replacement_[static_cast<size_t>(b)] = modifier(&c, 1);
      keeps_[static_cast<size_t>(b)] = replacement_[static_cast<size_t>(b)] == std::string(1, c);
      if (b >= 0x80) keepsHigh_ = keepsHigh_ && keeps_[static_cast<size_t>(b)];
    }
  }

  void Append(std::string_view value, std::string* out) const {
    constexpr uint64_t kHighBits = 0x8080808080808080;
    const char* p = value.data();
    const char* const end = p + value.size();
    const char* run = p;
    while (p != end) {
      // Japanese text is mostly bytes of multi-byte characters, which the
      // escapers keep: eight of them at a time need no look-up, and where
      // one of the eight is ASCII, those before it need none either.
      if (keepsHigh_ && end - p >= 8) {
        uint64_t word;
        std::memcpy(&word, p, sizeof word);
        const uint64_t ascii = ~word & kHighBits;
        if (ascii == 0) {
          p += 8;
          continue;
        }
        if constexpr (std::endian::native == std::endian::little) {
          p += std::countr_zero(ascii) / 8;
        }
      }
      const auto b = static_cast<unsigned char>(*p);
      if (keeps_[b]) {
        ++p;
        continue;
      }
      out->append(run, static_cast<size_t>(p - run));
      out->append(replacement_[b]);
      run = ++p;
    }
    out->append(run, static_cast<size_t>(end - run));
  }

 private:
  std::array<bool, 256> keeps_;
  bool keepsHigh_ = true;  // every byte from 0x80 up
  std::array<std::string, 256> replacement_;
};

const EscapeTable& htmlEscape() {
  static const EscapeTable table(ctemplate::html_escape);
  return table;
}
const EscapeTable& preEscape() {
  static const EscapeTable table(ctemplate::pre_escape);
  return table;
}

// Reads the dump line by line; every reader returns false on anything it
// does not know.
class DumpReader {
 public:
  explicit DumpReader(std::string_view dump) : rest_(dump) {}

  bool Skip(std::string_view prefix) {
    if (!rest_.starts_with(prefix)) return false;
    rest_.remove_prefix(prefix.size());
    return true;
  }
  void SkipIndent() {
    while (!rest_.empty() && rest_.front() == ' ') rest_.remove_prefix(1);
  }
  // The rest of the line, its line feed consumed.
  bool Line(std::string_view* line) {
    const size_t end = rest_.find('\n');
    if (end == std::string_view::npos) return false;
    *line = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    return true;
  }
  // Up to the quote's end, consumed.
  bool Quoted(std::string_view* text) {
    const size_t end = rest_.find(kQuoteEnd);
    if (end == std::string_view::npos) return false;
    *text = rest_.substr(0, end);
    rest_.remove_prefix(end + kQuoteEnd.size());
    return true;
  }
  bool AtEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace

std::unique_ptr<PageProgram> PageProgram::Compile(std::string_view text, std::string_view dump) {
  // A text holding the dump's own closing quote could not be told from it.
  if (text.find(kQuoteMark) != std::string_view::npos) return nullptr;
  DumpReader in(dump);
  std::string_view line;
  if (!in.Skip(kDumpStart) || !in.Line(&line)) return nullptr;
  in.SkipIndent();
  if (!in.Skip(kSectionStart) || !in.Line(&line) || line != kMain) return nullptr;

  auto program = std::unique_ptr<PageProgram>(new PageProgram);
  std::vector<std::pair<std::string_view, uint32_t>> open;  // sections: name, first step
  for (;;) {
    in.SkipIndent();
    if (in.Skip(kText)) {
      std::string_view bytes;
      if (!in.Quoted(&bytes) ||
          program->text_.size() + bytes.size() > std::numeric_limits<uint32_t>::max()) {
        return nullptr;
      }
      Step step{Step::Op::kText};
      step.at = static_cast<uint32_t>(program->text_.size());
      step.size = static_cast<uint32_t>(bytes.size());
      program->text_.append(bytes);
      program->steps_.push_back(step);
    } else if (in.Skip(kVariable)) {
      if (!in.Line(&line)) return nullptr;
      const size_t colon = line.find(':');
      Step step{Step::Op::kValue};
      step.name = PageDictionary::Resolve(line.substr(0, colon));
      if (colon != std::string_view::npos) {
        const std::string_view modifiers = line.substr(colon + 1);
        if (modifiers == "h") {
          step.escape = Escape::kHtml;
        } else if (modifiers == "p") {
          step.escape = Escape::kPre;
        } else if (modifiers != "none") {
          return nullptr;
        }
      }
      program->steps_.push_back(step);
    } else if (in.Skip(kSectionStart)) {
      if (!in.Line(&line)) return nullptr;
      if (line.ends_with(kSeparator)) return nullptr;
      open.emplace_back(line, static_cast<uint32_t>(program->steps_.size()));
      Step step{Step::Op::kSection};
      step.name = PageDictionary::Resolve(line);
      program->steps_.push_back(step);
    } else if (in.Skip(kSectionEnd)) {
      if (!in.Line(&line)) return nullptr;
      if (open.empty()) {
        // The main section's end, and then nothing but the dump's.
        if (line != kMain) return nullptr;
        in.SkipIndent();
        return in.Skip(kDumpEnd) && in.AtEnd() ? std::move(program) : nullptr;
      }
      if (open.back().first != line) return nullptr;
      program->steps_[open.back().second].size = static_cast<uint32_t>(program->steps_.size());
      open.pop_back();
    } else if (in.Skip(kPragma)) {
      std::string_view pragma;
      if (!in.Quoted(&pragma) || !pragma.starts_with("AUTOESCAPE ")) return nullptr;
    } else {
      return nullptr;
    }
  }
}

void PageProgram::Expand(const PageDictionary& dict, std::string* out) const {
  // Room for the whole page at once: most pages outgrew the text and four
  // times the JSON, and then took a buffer of twice the size and copied
  // themselves over. The lines appear in the markup and in the JSON, the
  // preview in four values and the share URLs in three; over 60,000 random
  // seeds no page needed more than this.
  const SharePreview& preview = dict.preview_;
  out->reserve(out->size() + text_.size() + 4 * dict.json_.size() + 6 * preview.Text.size() +
               2 * (preview.Url.size() + preview.Image.size()));
  expand(0, static_cast<uint32_t>(steps_.size()), dict, dict.root_, out);
}

void PageProgram::expand(uint32_t from, uint32_t to, const PageDictionary& dict,
                         const PageDictionary::Level& level, std::string* out) const {
  using Level = PageDictionary::Level;
  for (uint32_t i = from; i < to;) {
    const Step& step = steps_[i];
    switch (step.op) {
      case Step::Op::kText:
        out->append(text_, step.at, step.size);
        ++i;
        break;
      case Step::Op::kValue: {
        const std::string_view value = level.Value(step.name);
        switch (step.escape) {
          case Escape::kNone:
            out->append(value);
            break;
          case Escape::kHtml:
            htmlEscape().Append(value, out);
            break;
          case Escape::kPre:
            preEscape().Append(value, out);
            break;
        }
        ++i;
        break;
      }
      case Step::Op::kSection: {
        // As the engine: a hidden section is skipped, and a shown one
        // expands once for each of its children, from that child.
        Level::Kind kind;
        uint32_t first, end;
        if (level.Section(step.name, &kind, &first, &end)) {
          for (uint32_t entry = first; entry < end; ++entry) {
            expand(i + 1, step.size, dict, Level(&dict, kind, entry), out);
          }
        }
        i = step.size;
        break;
      }
    }
  }
}

}  // namespace kelo
