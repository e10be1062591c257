#include "server/handlers/page_program.h"

#include <ctemplate/template_modifiers.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "server/handlers/page_buffer.h"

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
// The template's own text is copied in blocks of this many bytes.
constexpr size_t kBlock = 32;

// What one modifier makes of each byte, read off the engine's modifier:
// its HTML escapers replace a few bytes by entities or spaces and keep all
// others, each byte alone (page_program_test holds the tables to the
// modifiers over random bytes).
class EscapeTable {
 public:
  explicit EscapeTable(const ctemplate::TemplateModifier& modifier) {
    for (int b = 0; b < 256; ++b) {
      const char c = static_cast<char>(b);
      std::string& replacement = replacement_[static_cast<size_t>(b)];
      replacement = modifier(&c, 1);
      keeps_[static_cast<size_t>(b)] = replacement == std::string(1, c);
      if (!keeps_[static_cast<size_t>(b)]) limit_ = static_cast<unsigned>(b) + 1;
      widest_ = std::max(widest_, replacement.size());
    }
  }

  // The most bytes that one byte of a value becomes.
  size_t Widest() const { return widest_; }

  // Whether decimal numbers, digits and a minus sign, come out as they are.
  bool KeepsDecimal() const {
    for (char c : std::string_view("-0123456789")) {
      if (!keeps_[static_cast<unsigned char>(c)]) return false;
    }
    return true;
  }

  // Writes `value` escaped at `to`, which has room for Widest() bytes for
  // each of its bytes, and returns the end of what it wrote.
  char* Write(std::string_view value, char* to) const {
    const char* p = value.data();
    const char* const end = p + value.size();
    const char* run = p;
    auto lookUp = [&](const char* at) {
      if (keeps_[static_cast<unsigned char>(*at)]) return;
      to = replace(run, at, to);
      run = at + 1;
    };
    // The escapers change only bytes of markup and white space, all below
    // the letters: the bytes of multi-byte characters, which are most of
    // Japanese text, and letters need no look-up, and runs of them are
    // passed over many bytes at a time.
    if (limit_ < 0x80) {
#if defined(__SSE2__)
      if (end - p >= 16) {
        const __m128i limit = _mm_set1_epi8(static_cast<char>(limit_));
        // The bytes of the sixteen at `block` that are below the limit,
        // of those `wanted`; bytes from 0x80 up compare as negative.
        auto lookUpBlock = [&](const char* block, unsigned wanted) {
          const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
          const auto high = static_cast<unsigned>(_mm_movemask_epi8(bytes));
          auto below = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(limit, bytes)));
          for (below &= ~high & wanted; below != 0; below &= below - 1)
            lookUp(block + std::countr_zero(below));
        };
        for (; end - p >= 16; p += 16) lookUpBlock(p, 0xFFFF);
        // The last few bytes in a block that ends where the value does,
        // those already looked at left out of it: the value may end where
        // its memory does.
        if (p != end) {
          const char* last = end - 16;
          lookUpBlock(last, (0xFFFFu << (p - last)) & 0xFFFF);
          p = end;
        }
      }
#endif
      if constexpr (std::endian::native == std::endian::little) {
        // Eight bytes at a time: the lowest byte the word's borrows flag is
        // the first below the limit (the flags above it may be false).
        constexpr uint64_t kOnes = 0x0101010101010101, kHighBits = 0x8080808080808080;
        while (end - p >= 8) {
          uint64_t word;
          std::memcpy(&word, p, sizeof word);
          const uint64_t below = (word - kOnes * limit_) & ~word & kHighBits;
          if (below == 0) {
            p += 8;
            continue;
          }
          p += std::countr_zero(below) / 8;
          lookUp(p++);
        }
      }
    }
    for (; p != end; ++p) {
      if (static_cast<unsigned char>(*p) < limit_) lookUp(p);
    }
    return copy(run, end, to);
  }

 private:
  static char* copy(const char* from, const char* end, char* to) {
    const auto n = static_cast<size_t>(end - from);
    if (n != 0) std::memcpy(to, from, n);
    return to + n;
  }

  // Writes the bytes kept from `run` up to `at`, then what the byte at `at`
  // becomes.
  char* replace(const char* run, const char* at, char* to) const {
    to = copy(run, at, to);
    const std::string& replacement = replacement_[static_cast<unsigned char>(*at)];
    return copy(replacement.data(), replacement.data() + replacement.size(), to);
  }

  std::array<bool, 256> keeps_;
  unsigned limit_ = 0;  // one past the highest byte changed: all from it up are kept
  size_t widest_ = 1;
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
  using Kind = PageDictionary::LevelKind;
  // The sections open where the dump has got to: each one's name, its step
  // (none for a section never shown there) and the kind of level inside it.
  struct Open {
    std::string_view name;
    std::optional<uint32_t> step;
    Kind kind;
  };
  std::vector<Open> open;
  // Steps inside a section never shown are left out.
  auto shown = [&] { return open.empty() || open.back().step.has_value(); };
  auto kind = [&] { return open.empty() ? Kind::kLyric : open.back().kind; };
  // Text met since the last step goes in ahead of the next one, or in a
  // step of its own where a section ends.
  uint32_t pending = 0;
  auto push = [&](Step step) {
    step.at = pending;
    step.size = static_cast<uint32_t>(program->text_.size()) - pending;
    pending = static_cast<uint32_t>(program->text_.size());
    program->steps_.push_back(step);
  };
  auto flush = [&] {
    if (program->text_.size() != pending) push(Step{Step::Op::kText});
  };
  for (;;) {
    in.SkipIndent();
    if (in.Skip(kText)) {
      std::string_view bytes;
      if (!in.Quoted(&bytes) ||
          program->text_.size() + bytes.size() > std::numeric_limits<uint32_t>::max()) {
        return nullptr;
      }
      if (shown()) program->text_.append(bytes);
    } else if (in.Skip(kVariable)) {
      if (!in.Line(&line)) return nullptr;
      const size_t colon = line.find(':');
      Step step{Step::Op::kValue};
      step.name = PageDictionary::ValueAt(kind(), PageDictionary::Resolve(line.substr(0, colon)));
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
      if (shown() && step.name != PageDictionary::Name::kOther) push(step);
    } else if (in.Skip(kSectionStart)) {
      if (!in.Line(&line)) return nullptr;
      if (line.ends_with(kSeparator)) return nullptr;
      Step step{Step::Op::kSection};
      if (!shown() || !PageDictionary::SectionAt(kind(), PageDictionary::Resolve(line),
                                                 &step.children, &step.owner)) {
        open.push_back({line, std::nullopt, kind()});
        continue;
      }
      open.push_back({line, static_cast<uint32_t>(program->steps_.size()), step.children});
      push(step);
    } else if (in.Skip(kSectionEnd)) {
      if (!in.Line(&line)) return nullptr;
      if (open.empty()) {
        // The main section's end, and then nothing but the dump's.
        if (line != kMain) return nullptr;
        in.SkipIndent();
        if (!in.Skip(kDumpEnd) || !in.AtEnd()) return nullptr;
        flush();
        program->text_.append(kBlock, '\0');
        program->laidOut_ = true;
        for (size_t k = 0; k < std::size(program->pages_) && program->laidOut_; ++k) {
          PageDictionary::Shape shape;
          shape.shareUrls = (k & 2) != 0;
          shape.themed = (k & 1) != 0;
          std::vector<Op> ops;
          program->laidOut_ =
              program->layOut(0, static_cast<uint32_t>(program->steps_.size()), shape, &ops);
          program->pages_[k] = {static_cast<uint32_t>(program->ops_.size()),
                                static_cast<uint32_t>(program->ops_.size() + ops.size())};
          program->ops_.insert(program->ops_.end(), ops.begin(), ops.end());
        }
        if (program->laidOut_) {
          program->laidOutText_.append(kBlock, '\0');
        } else {
          program->laidOutText_.clear();
          program->ops_.clear();
          program->loops_.clear();
        }
        return program;
      }
      if (open.back().name != line) return nullptr;
      if (open.back().step) {
        flush();
        program->steps_[*open.back().step].end = static_cast<uint32_t>(program->steps_.size());
      }
      open.pop_back();
    } else if (in.Skip(kPragma)) {
      std::string_view pragma;
      if (!in.Quoted(&pragma) || !pragma.starts_with("AUTOESCAPE ")) return nullptr;
    } else {
      return nullptr;
    }
  }
}

bool PageProgram::layOut(uint32_t from, uint32_t to, PageDictionary::Shape shape,
                         std::vector<Op>* ops) {
  // Bounds that the shipped page stays far below: its layout is a few
  // hundred steps and a few tens of kilobytes.
  constexpr size_t kMostOps = 1 << 16, kMostText = 16 << 20;
  auto addText = [&](std::string_view text) {
    if (text.empty()) return;
    if (!ops->empty() && ops->back().kind == Op::Kind::kText &&
        ops->back().at + ops->back().size == laidOutText_.size()) {
      ops->back().size += static_cast<uint32_t>(text.size());
    } else {
      ops->push_back({Op::Kind::kText, Escape::kNone, PageDictionary::Name::kOther,
                      static_cast<uint32_t>(laidOutText_.size()),
                      static_cast<uint32_t>(text.size())});
    }
    laidOutText_.append(text);
  };
  for (uint32_t i = from; i < to;) {
    // Loops count too: LINEs nested deep with nothing in them lay out
    // nothing but loops, three for each one around them.
    if (ops->size() + ops_.size() + loops_.size() > kMostOps || laidOutText_.size() > kMostText)
      return false;
    const Step& step = steps_[i];
    addText(std::string_view(text_).substr(step.at, step.size));
    switch (step.op) {
      case Step::Op::kText:
        ++i;
        break;
      case Step::Op::kValue:
        ops->push_back({Op::Kind::kValue, step.escape, step.name, 0, 0});
        ++i;
        break;
      case Step::Op::kSection:
        if (step.children == PageDictionary::LevelKind::kLine) {
          const auto loop = static_cast<uint32_t>(loops_.size());
          loops_.emplace_back();
          for (const auto& [blank, fallback] :
               {std::pair{false, false}, {true, false}, {false, true}}) {
            PageDictionary::Shape entry = shape;
            entry.blank = blank;
            entry.fallback = fallback;
            std::vector<Op> body;
            if (!layOut(i + 1, step.end, entry, &body)) return false;
            loops_[loop].byEntry[entryIndex(entry)] = {
                static_cast<uint32_t>(ops_.size()),
                static_cast<uint32_t>(ops_.size() + body.size())};
            ops_.insert(ops_.end(), body.begin(), body.end());
          }
          ops->push_back({Op::Kind::kLoop, Escape::kNone, PageDictionary::Name::kOther, loop, 0});
        } else if (PageDictionary::Shows(step.children, shape) &&
                   !layOut(i + 1, step.end, shape, ops)) {
          return false;
        }
        i = step.end;
        break;
    }
  }
  return true;
}

// One page being written: its dictionary, its bytes, and where each value
// of the page as a whole was first written with its escaping.
//
// The bytes go through a plain cursor into the thread's page buffer, which
// grows only for a page larger than foreseen: appending to the string
// checked its room, stored its size and wrote a terminator for each of a
// page's few hundred pieces. The page shows its preview four times and its
// title, seed and share URLs more than once: each is escaped once and then
// copied from the page itself.
class PageProgram::Expansion {
 public:
  Expansion(const PageDictionary& dict, size_t room)
      : dict_(dict), buffer_(room), at_(buffer_.Data()) {}
  Expansion(const Expansion&) = delete;
  Expansion& operator=(const Expansion&) = delete;

  const PageDictionary& Dict() const { return dict_; }

  // Appends the page to *out in one copy.
  void Finish(std::string* out) { out->append(buffer_.Data(), written()); }

  // A piece of the template's own text, which is followed by kBlock spare
  // bytes. It goes in whole blocks, the last running on into room that the
  // next piece overwrites: a few fixed-size moves each, in place of a call
  // to memcpy for each of a page's hundred or so short pieces.
  void AppendTemplateText(const char* from, size_t n) {
    char* to = room(n + kBlock);
    for (size_t k = 0; k < n; k += kBlock) std::memcpy(to + k, from + k, kBlock);
    at_ = to + n;
  }

  void AppendValue(PageDictionary::Name name, Escape escape, uint32_t entry) {
    const std::string_view value = dict_.ValueOf(name, entry, number_);
    // Each line's song number, and the page's own numbers, are decimal: as
    // the escapers leave digits, there is nothing to look at in them.
    if (escape != Escape::kNone && isDecimal(name) &&
        (escape == Escape::kHtml ? htmlKeepsDecimal_ : preKeepsDecimal_)) {
      escape = Escape::kNone;
    }
    switch (escape) {
      case Escape::kNone:
        appendText(value);
        return;
      case Escape::kHtml:
        appendEscaped(name, escape, html_, value);
        return;
      case Escape::kPre:
        appendEscaped(name, escape, pre_, value);
        return;
    }
  }

 private:
  using Name = PageDictionary::Name;

  struct Written {
    const char* data = nullptr;
    size_t size = 0;
    Escape escape = Escape::kNone;
    size_t at = 0, length = 0;  // in the page
  };

  size_t written() const { return static_cast<size_t>(at_ - buffer_.Data()); }

  static bool isDecimal(Name name) {
    return name == Name::kSourceNo || name == Name::kSeed || name == Name::kMaxId ||
           name == Name::kCardWidth || name == Name::kCardHeight;
  }

  // Where the next `n` bytes go.
  char* room(size_t n) {
    if (static_cast<size_t>(buffer_.Data() + buffer_.Size() - at_) < n) {
      const size_t at = written();
      at_ = buffer_.Grow(at + n) + at;
    }
    return at_;
  }

  void appendText(std::string_view text) {
    // An empty value may have no bytes at all, and copying from no address
    // is undefined even for none.
    if (text.empty()) return;
    char* to = room(text.size());
    std::memcpy(to, text.data(), text.size());
    at_ = to + text.size();
  }

  void appendEscaped(Name name, Escape escape, const EscapeTable& table, std::string_view value) {
    // A line's values differ from line to line, and its source number is
    // formatted into the same few bytes for each: only values of the page
    // as a whole, the same bytes wherever they stand, are written once.
    const bool pageWide = name != Name::kBody && name != Name::kSourceNo &&
                          name != Name::kSourceTitle && !value.empty();
    Written* w = pageWide ? &written_[static_cast<size_t>(name)] : nullptr;
    if (w != nullptr && w->data == value.data() && w->size == value.size() && w->escape == escape) {
      // The room first, and only then the address of the bytes copied:
      // making room may move the page, and them with it.
      char* to = room(w->length);
      std::memcpy(to, buffer_.Data() + w->at, w->length);
      at_ = to + w->length;
      return;
    }
    const size_t at = written();
    // Room for the worst case a piece at a time, which each byte being
    // escaped alone allows: a line of megabytes asks for no more than what
    // it becomes, and a few kilobytes besides.
    constexpr size_t kPiece = 4096;
    for (size_t from = 0; from < value.size(); from += kPiece) {
      const std::string_view piece = value.substr(from, kPiece);
      at_ = table.Write(piece, room(piece.size() * table.Widest()));
    }
    if (w != nullptr) *w = {value.data(), value.size(), escape, at, written() - at};
  }

  const PageDictionary& dict_;
  // Looked up once a page rather than once a value: each look-up asks
  // whether the table has been made yet.
  const EscapeTable& html_ = htmlEscape();
  const EscapeTable& pre_ = preEscape();
  const bool htmlKeepsDecimal_ = html_.KeepsDecimal();
  const bool preKeepsDecimal_ = pre_.KeepsDecimal();
  PageBuffer buffer_;
  char* at_;
  char number_[24];  // SOURCE_NO, formatted for the line it is written for
  std::array<Written, static_cast<size_t>(Name::kOther) + 1> written_;
};

void PageProgram::Expand(const PageDictionary& dict, std::string* out) const {
  // Room for the whole page at once: the lines appear in the markup and in
  // the JSON, the preview in four values and the share URLs in three; over
  // 60,000 random seeds no page needed more than this.
  const SharePreview& preview = dict.preview_;
  Expansion page(dict, text_.size() + 4 * dict.json_.size() + 6 * preview.Text.size() +
                           2 * (preview.Url.size() + preview.Image.size()));
  if (laidOut_) {
    const PageDictionary::Shape shape = dict.PageShape();
    run(pages_[pageIndex(shape)], 0, shape, page);
  } else {
    expand(0, static_cast<uint32_t>(steps_.size()), 0, page);
  }
  page.Finish(out);
}

void PageProgram::run(Ops ops, uint32_t entry, PageDictionary::Shape shape, Expansion& page) const {
  for (uint32_t i = ops.from; i < ops.to; ++i) {
    const Op& op = ops_[i];
    switch (op.kind) {
      case Op::Kind::kText:
        page.AppendTemplateText(laidOutText_.data() + op.at, op.size);
        break;
      case Op::Kind::kValue:
        page.AppendValue(op.name, op.escape, entry);
        break;
      case Op::Kind::kLoop: {
        const Loop& loop = loops_[op.at];
        const auto n = static_cast<uint32_t>(page.Dict().lyric_.Body.size());
        for (uint32_t line = 0; line < n; ++line) {
          run(loop.byEntry[entryIndex(page.Dict().EntryShape(shape, line))], line, shape, page);
        }
        break;
      }
    }
  }
}

void PageProgram::expand(uint32_t from, uint32_t to, uint32_t entry, Expansion& page) const {
  for (uint32_t i = from; i < to;) {
    const Step& step = steps_[i];
    page.AppendTemplateText(text_.data() + step.at, step.size);
    switch (step.op) {
      case Step::Op::kText:
        ++i;
        break;
      case Step::Op::kValue:
        page.AppendValue(step.name, step.escape, entry);
        ++i;
        break;
      case Step::Op::kSection: {
        // As the engine: a shown section expands once for each of its
        // children, and a hidden one has none.
        uint32_t first, end;
        page.Dict().Entries(step.children, step.owner, entry, &first, &end);
        for (uint32_t child = first; child < end; ++child) expand(i + 1, step.end, child, page);
        i = step.end;
        break;
      }
    }
  }
}

}  // namespace kelo
