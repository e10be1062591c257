#include "server/handlers/page_dictionary.h"

#include <ctemplate/template_string.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <utility>

#include "server/card/card_path.h"
#include "server/handlers/theme_request.h"

namespace kelo {
namespace {

using ctemplate::TemplateString;

using Name = PageDictionary::Name;

// Every name the page knows, by its id.
constexpr std::pair<std::string_view, Name> kNames[] = {
    {"JSON", Name::kJson},
    {"MAX_ID", Name::kMaxId},
    {"SEED", Name::kSeed},
    {"STRING", Name::kString},
    {"OG_TITLE", Name::kOgTitle},
    {"OG_DESCRIPTION", Name::kOgDescription},
    {"LINE", Name::kLine},
    {"BLANK", Name::kBlank},
    {"TEXT", Name::kText},
    {"BODY", Name::kBody},
    {"NO_SOURCE", Name::kNoSource},
    {"SOURCE", Name::kSource},
    {"SOURCE_NO", Name::kSourceNo},
    {"SOURCE_TITLE", Name::kSourceTitle},
    {"SHARE_URLS", Name::kShareUrls},
    {"CARD_WIDTH", Name::kCardWidth},
    {"CARD_HEIGHT", Name::kCardHeight},
    {"OG_IMAGE_ALT", Name::kOgImageAlt},
    {"OG_URL", Name::kOgUrl},
    {"OG_IMAGE", Name::kOgImage},
    {"TWITTER_CARD", Name::kTwitterCard},
    {"THEMED", Name::kThemed},
    {"THEME", Name::kTheme},
    {"THEME_QUERY", Name::kThemeQuery},
    {"THEME_CARD_QUERY", Name::kThemeCardQuery},
    // The engine's built-in values, which every dictionary of its own ends in.
    {"BI_SPACE", Name::kBiSpace},
    {"BI_NEWLINE", Name::kBiNewline},
};

// Names compare by their bytes. The engine's maps key them by a 64-bit hash
// of the same bytes, whose id it only computes out of line, several times a
// lookup; the two agree but for a hash collision, which no name has.
Name resolve(const TemplateString& name) {
  return PageDictionary::Resolve(std::string_view(name.data(), name.size()));
}

std::string decimal(int64_t n) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  return std::string(buf, end);
}

// The card's size as the engine's SetIntValue writes it.
const std::string& cardWidth() {
  static const std::string s = decimal(card::kCardWidth);
  return s;
}
const std::string& cardHeight() {
  static const std::string s = decimal(card::kCardHeight);
  return s;
}

}  // namespace

// The children of one section, handed to the engine one at a time: each is
// the iterator's own level, moved on by Next once the engine has expanded
// the one before.
class PageDictionary::Level::Children final : public Iterator {
 public:
  Children(const PageDictionary* page, Kind kind, uint32_t first, uint32_t end)
      : child_(page, kind, first), next_(first), end_(end) {}

  bool HasNext() const override { return next_ < end_; }
  const ctemplate::TemplateDictionaryInterface& Next() override {
    child_.entry_ = next_++;
    return child_;
  }

 private:
  Level child_;
  uint32_t next_, end_;
};

PageDictionary::PageDictionary(const Lyric& lyric, std::string_view origin)
    : lyric_(lyric),
      json_(lyric.JSON()),
      preview_(lyric, origin),
      shareUrls_(!origin.empty()),
      seed_(decimal(lyric.Seed)),
      maxId_(decimal(lyric.MaxId)),
      themeQuery_(lyric.Theme.empty() ? std::string() : EncodeQueryValue(lyric.Theme)),
      themeCardQuery_(lyric.Theme.empty() ? std::string() : ThemedCardQuery(lyric.Theme)),
      root_(this, Level::Kind::kLyric, 0) {}

PageDictionary::Name PageDictionary::Resolve(std::string_view name) {
  for (const auto& [bytes, id] : kNames) {
    if (bytes == name) return id;
  }
  return Name::kOther;
}

std::optional<PageDictionary::LevelKind> PageDictionary::setAt(Name name) {
  switch (name) {
    case Name::kJson:
    case Name::kMaxId:
    case Name::kSeed:
    case Name::kString:
    case Name::kOgTitle:
    case Name::kOgDescription:
    case Name::kTwitterCard:
      return LevelKind::kLyric;
    case Name::kBody:
      return LevelKind::kText;
    case Name::kSourceNo:
    case Name::kSourceTitle:
      return LevelKind::kSource;
    case Name::kOgUrl:
    case Name::kOgImage:
    case Name::kOgImageAlt:
    case Name::kCardWidth:
    case Name::kCardHeight:
      return LevelKind::kShareUrls;
    case Name::kTheme:
    case Name::kThemeQuery:
    case Name::kThemeCardQuery:
      return LevelKind::kThemed;
    default:
      return std::nullopt;
  }
}

std::optional<PageDictionary::LevelKind> PageDictionary::parentOf(LevelKind kind) {
  switch (kind) {
    case LevelKind::kLyric:
      return std::nullopt;
    case LevelKind::kLine:
    case LevelKind::kShareUrls:
    case LevelKind::kThemed:
      return LevelKind::kLyric;
    case LevelKind::kBlank:
    case LevelKind::kText:
      return LevelKind::kLine;
    case LevelKind::kNoSource:
    case LevelKind::kSource:
      return LevelKind::kText;
  }
  return std::nullopt;
}

bool PageDictionary::within(LevelKind kind, LevelKind ancestor) {
  for (std::optional<LevelKind> k = kind; k; k = parentOf(*k)) {
    if (*k == ancestor) return true;
  }
  return false;
}

Name PageDictionary::ValueAt(LevelKind kind, Name name) {
  if (const std::optional<LevelKind> owner = setAt(name); owner && within(kind, *owner))
    return name;
  if (name == Name::kBiSpace || name == Name::kBiNewline) return name;
  return Name::kOther;
}

bool PageDictionary::SectionAt(LevelKind kind, Name name, LevelKind* children, LevelKind* owner) {
  // Each section, as each value, belongs to one kind of level.
  switch (name) {
    case Name::kLine:
    case Name::kShareUrls:
    case Name::kThemed:
      *owner = LevelKind::kLyric;
      *children = name == Name::kLine        ? LevelKind::kLine
                  : name == Name::kShareUrls ? LevelKind::kShareUrls
                                             : LevelKind::kThemed;
      break;
    case Name::kBlank:
    case Name::kText:
      *owner = LevelKind::kLine;
      *children = name == Name::kBlank ? LevelKind::kBlank : LevelKind::kText;
      break;
    case Name::kNoSource:
    case Name::kSource:
      *owner = LevelKind::kText;
      *children = name == Name::kNoSource ? LevelKind::kNoSource : LevelKind::kSource;
      break;
    default:
      return false;
  }
  return within(kind, *owner);
}

std::string_view PageDictionary::ValueOf(Name name, uint32_t entry, char (&number)[24]) const {
  switch (name) {
    case Name::kJson:
      return json_;
    case Name::kMaxId:
      return maxId_;
    case Name::kSeed:
      return seed_;
    case Name::kString:
      if (!text_) text_ = lyric_.String();
      return *text_;
    case Name::kOgTitle:
      return preview_.Title;
    case Name::kOgDescription:
    case Name::kOgImageAlt:
      return preview_.Text;
    case Name::kBody:
      return lyric_.Body[entry].Body();
    case Name::kSourceTitle:
      return lyric_.Body[entry].Source()->Title;
    case Name::kSourceNo: {
      const auto end =
          std::to_chars(number, number + sizeof number, lyric_.Body[entry].Source()->No).ptr;
      return std::string_view(number, static_cast<size_t>(end - number));
    }
    case Name::kOgUrl:
      return preview_.Url;
    case Name::kOgImage:
      return preview_.Image;
    case Name::kTwitterCard:
      return preview_.Card;
    case Name::kCardWidth:
      return cardWidth();
    case Name::kCardHeight:
      return cardHeight();
    case Name::kTheme:
      return lyric_.Theme;
    case Name::kThemeQuery:
      return themeQuery_;
    case Name::kThemeCardQuery:
      return themeCardQuery_;
    case Name::kBiSpace:
      return " ";
    case Name::kBiNewline:
      return "\n";
    default:
      return {};
  }
}

bool PageDictionary::Shows(LevelKind children, Shape shape) {
  switch (children) {
    case LevelKind::kShareUrls:
      return shape.shareUrls;
    case LevelKind::kThemed:
      return shape.themed;
    case LevelKind::kBlank:
      return shape.blank;
    case LevelKind::kText:
      return !shape.blank;
    case LevelKind::kNoSource:
      return shape.fallback;
    case LevelKind::kSource:
      return !shape.fallback;
    case LevelKind::kLine:
    case LevelKind::kLyric:
      break;
  }
  return false;
}

void PageDictionary::Entries(LevelKind children, LevelKind owner, uint32_t entry, uint32_t* first,
                             uint32_t* end) const {
  // The lyric's LINE children are all of Body (the engine's dictionary has
  // a LINE section only once a line was added to it); any other section has
  // one child, of the entry its level belongs to (the lyric's: 0), when it
  // shows there.
  *first = owner == LevelKind::kLyric ? 0 : entry;
  if (children == LevelKind::kLine) {
    *end = static_cast<uint32_t>(lyric_.Body.size());
    return;
  }
  // A section of the lyric's own is asked for at entry 0 of a lyric that
  // may have none: only the entry's sections read it.
  Shape shape = PageShape();
  if (children != LevelKind::kShareUrls && children != LevelKind::kThemed)
    shape = EntryShape(shape, entry);
  *end = *first + (Shows(children, shape) ? 1 : 0);
}

std::string_view PageDictionary::Level::Value(Name name) const {
  return page_->ValueOf(ValueAt(kind_, name), entry_, number_);
}

TemplateString PageDictionary::Level::GetValue(const TemplateString& variable) const {
  const std::string_view value = Value(resolve(variable));
  // The engine copies what it is given even when it is empty, and copying
  // from no address at all is undefined.
  if (value.empty()) return TemplateString("", 0);
  return TemplateString(value.data(), value.size());
}

bool PageDictionary::Level::Section(Name name, Kind* kind, uint32_t* first, uint32_t* end) const {
  Kind owner;
  if (!SectionAt(kind_, name, kind, &owner)) return false;
  page_->Entries(*kind, owner, entry_, first, end);
  return *first != *end;
}

bool PageDictionary::Level::IsHiddenSection(const TemplateString& name) const {
  Kind kind;
  uint32_t first, end;
  return !Section(resolve(name), &kind, &first, &end);
}

bool PageDictionary::Level::IsUnhiddenSection(const TemplateString& name) const {
  return !IsHiddenSection(name);
}

PageDictionary::Level::Iterator* PageDictionary::Level::CreateSectionIterator(
    const TemplateString& section) const {
  Kind kind;
  uint32_t first, end;
  if (!Section(resolve(section), &kind, &first, &end)) return new Children(page_, kind_, 0, 0);
  return new Children(page_, kind, first, end);
}

// The page includes no other templates.
bool PageDictionary::Level::IsHiddenTemplate(const TemplateString&) const { return true; }

const char* PageDictionary::Level::GetIncludeTemplateName(const TemplateString&, int) const {
  return "";
}

PageDictionary::Level::Iterator* PageDictionary::Level::CreateTemplateIterator(
    const TemplateString&) const {
  return new Children(page_, kind_, 0, 0);
}

void PageDictionary::Level::DumpToString(std::string* out, int level) const {
  out->append(static_cast<size_t>(level) * ctemplate::kIndent, ' ');
  out->append("page dictionary level ");
  out->append(std::to_string(static_cast<int>(kind_)));
  out->append(" of entry ");
  out->append(std::to_string(entry_));
  out->append("\n");
}

}  // namespace kelo
