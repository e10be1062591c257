#include "server/handlers/page_dictionary.h"

#include <ctemplate/template_string.h>

#include <charconv>
#include <cstring>
#include <optional>

#include "server/card/card_path.h"

namespace kelo {
namespace {

using ctemplate::StaticTemplateString;
using ctemplate::TemplateString;

// The names a page sees, hashed once rather than at every lookup.
const StaticTemplateString kJson = STS_INIT(kJson, "JSON");
const StaticTemplateString kMaxId = STS_INIT(kMaxId, "MAX_ID");
const StaticTemplateString kSeed = STS_INIT(kSeed, "SEED");
const StaticTemplateString kString = STS_INIT(kString, "STRING");
const StaticTemplateString kOgTitle = STS_INIT(kOgTitle, "OG_TITLE");
const StaticTemplateString kOgDescription = STS_INIT(kOgDescription, "OG_DESCRIPTION");
const StaticTemplateString kLine = STS_INIT(kLine, "LINE");
const StaticTemplateString kBlank = STS_INIT(kBlank, "BLANK");
const StaticTemplateString kText = STS_INIT(kText, "TEXT");
const StaticTemplateString kBody = STS_INIT(kBody, "BODY");
const StaticTemplateString kNoSource = STS_INIT(kNoSource, "NO_SOURCE");
const StaticTemplateString kSource = STS_INIT(kSource, "SOURCE");
const StaticTemplateString kSourceNo = STS_INIT(kSourceNo, "SOURCE_NO");
const StaticTemplateString kSourceTitle = STS_INIT(kSourceTitle, "SOURCE_TITLE");
const StaticTemplateString kShareUrls = STS_INIT(kShareUrls, "SHARE_URLS");
const StaticTemplateString kCardWidth = STS_INIT(kCardWidth, "CARD_WIDTH");
const StaticTemplateString kCardHeight = STS_INIT(kCardHeight, "CARD_HEIGHT");
const StaticTemplateString kOgImageAlt = STS_INIT(kOgImageAlt, "OG_IMAGE_ALT");
const StaticTemplateString kOgUrl = STS_INIT(kOgUrl, "OG_URL");
const StaticTemplateString kOgImage = STS_INIT(kOgImage, "OG_IMAGE");
// The engine's built-in values, which every dictionary of its own ends in.
const StaticTemplateString kBiSpace = STS_INIT(kBiSpace, "BI_SPACE");
const StaticTemplateString kBiNewline = STS_INIT(kBiNewline, "BI_NEWLINE");

// Names compare by their bytes. The engine's maps key them by a 64-bit hash
// of the same bytes, whose id it only computes out of line, several times a
// lookup; the two agree but for a hash collision, which no name has.
bool is(const TemplateString& name, const StaticTemplateString& known) {
  const auto& k = known.do_not_use_directly_;
  return name.size() == k.length_ && memcmp(name.data(), k.ptr_, k.length_) == 0;
}

TemplateString view(std::string_view s) { return TemplateString(s.data(), s.size()); }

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
      text_(lyric.String()),
      preview_(lyric.Seed, text_, origin),
      shareUrls_(!origin.empty()),
      seed_(decimal(lyric.Seed)),
      maxId_(decimal(lyric.MaxId)),
      root_(this, Level::Kind::kLyric, 0) {}

bool PageDictionary::Level::ownValue(Kind kind, const TemplateString& variable,
                                     TemplateString* value) const {
  const PageDictionary& p = *page_;
  switch (kind) {
    case Kind::kLyric:
      if (is(variable, kJson))
        *value = view(p.json_);
      else if (is(variable, kMaxId))
        *value = view(p.maxId_);
      else if (is(variable, kSeed))
        *value = view(p.seed_);
      else if (is(variable, kString))
        *value = view(p.text_);
      else if (is(variable, kOgTitle))
        *value = view(p.preview_.Title);
      else if (is(variable, kOgDescription))
        *value = view(p.preview_.Text);
      else
        return false;
      return true;
    case Kind::kText:
      if (!is(variable, kBody)) return false;
      *value = view(p.lyric_.Body[entry_].Body());
      return true;
    case Kind::kSource: {
      const std::optional<LyricSource> source = p.lyric_.Body[entry_].Source();
      if (is(variable, kSourceTitle)) {
        *value = view(source->Title);
      } else if (is(variable, kSourceNo)) {
        const auto end = std::to_chars(number_, number_ + sizeof number_, source->No).ptr;
        *value = TemplateString(number_, static_cast<size_t>(end - number_));
      } else {
        return false;
      }
      return true;
    }
    case Kind::kShareUrls:
      if (is(variable, kOgUrl))
        *value = view(p.preview_.Url);
      else if (is(variable, kOgImage))
        *value = view(p.preview_.Image);
      else if (is(variable, kOgImageAlt))
        *value = view(p.preview_.Text);
      else if (is(variable, kCardWidth))
        *value = view(cardWidth());
      else if (is(variable, kCardHeight))
        *value = view(cardHeight());
      else
        return false;
      return true;
    case Kind::kLine:
    case Kind::kBlank:
    case Kind::kNoSource:
      return false;
  }
  return false;
}

std::optional<PageDictionary::Level::Kind> PageDictionary::Level::parentOf(Kind kind) {
  switch (kind) {
    case Kind::kLyric:
      return std::nullopt;
    case Kind::kLine:
    case Kind::kShareUrls:
      return Kind::kLyric;
    case Kind::kBlank:
    case Kind::kText:
      return Kind::kLine;
    case Kind::kNoSource:
    case Kind::kSource:
      return Kind::kText;
  }
  return std::nullopt;
}

TemplateString PageDictionary::Level::GetValue(const TemplateString& variable) const {
  TemplateString value("", 0);
  for (std::optional<Kind> k = kind_; k; k = parentOf(*k)) {
    if (ownValue(*k, variable, &value)) return value;
  }
  if (is(variable, kBiSpace)) return TemplateString(" ", 1);
  if (is(variable, kBiNewline)) return TemplateString("\n", 1);
  return value;
}

bool PageDictionary::Level::findSection(const TemplateString& name, Kind* owner,
                                        Kind* children) const {
  const PageDictionary& p = *page_;
  for (std::optional<Kind> k = kind_; k; k = parentOf(*k)) {
    std::optional<Kind> found;
    switch (*k) {
      case Kind::kLyric:
        // The engine's dictionary has a LINE section only once a line was
        // added to it.
        if (is(name, kLine) && !p.lyric_.Body.empty())
          found = Kind::kLine;
        else if (is(name, kShareUrls) && p.shareUrls_)
          found = Kind::kShareUrls;
        break;
      case Kind::kLine:
        if (p.lyric_.Body[entry_].IsBlank()) {
          if (is(name, kBlank)) found = Kind::kBlank;
        } else if (is(name, kText)) {
          found = Kind::kText;
        }
        break;
      case Kind::kText:
        if (p.lyric_.Body[entry_].IsFallback()) {
          if (is(name, kNoSource)) found = Kind::kNoSource;
        } else if (is(name, kSource)) {
          found = Kind::kSource;
        }
        break;
      case Kind::kBlank:
      case Kind::kNoSource:
      case Kind::kSource:
      case Kind::kShareUrls:
        break;
    }
    if (found) {
      *owner = *k;
      *children = *found;
      return true;
    }
  }
  return false;
}

bool PageDictionary::Level::IsHiddenSection(const TemplateString& name) const {
  Kind owner, children;
  return !findSection(name, &owner, &children);
}

bool PageDictionary::Level::IsUnhiddenSection(const TemplateString& name) const {
  return !IsHiddenSection(name);
}

PageDictionary::Level::Iterator* PageDictionary::Level::CreateSectionIterator(
    const TemplateString& section) const {
  Kind owner, children;
  if (!findSection(section, &owner, &children)) return new Children(page_, kind_, 0, 0);
  // The lyric's LINE children are all of Body; any other section has one
  // child, of the entry this level belongs to (the lyric's SHARE_URLS: 0).
  if (children == Kind::kLine)
    return new Children(page_, children, 0, static_cast<uint32_t>(page_->lyric_.Body.size()));
  const uint32_t entry = owner == Kind::kLyric ? 0 : entry_;
  return new Children(page_, children, entry, entry + 1);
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
