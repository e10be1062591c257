// The page's values as the template engine asks for them while it expands
// the page, read straight from the lyric.
//
// Building the engine's own TemplateDictionary for a page cost more than
// expanding the template from it: three sub-dictionaries per line, each with
// its name formatted by snprintf, every value copied into an arena and hashed
// into a map. PageDictionary answers the same questions from the lyric as it
// is: a line's text and title are the lyric's own bytes, numbers are
// formatted when asked for, and nothing is allocated per line but the
// iterators the engine itself asks for (and deletes).
//
// The answers are exactly those of the TemplateDictionary that
// FillLyricDictionary and FillSharePreview build, for any template: a
// section's children and the names each level sets are the same, a name not
// set at a level is looked up in the levels above it (a line's levels, then
// the lyric's), and a name set nowhere is the engine's built-in BI_SPACE or
// BI_NEWLINE, else empty. page_dictionary_test holds the two to that over
// every name at every depth of sections.
//
// Thread-safety: one PageDictionary is used by one expansion at a time.
#ifndef SERVER_HANDLERS_PAGE_DICTIONARY_H_
#define SERVER_HANDLERS_PAGE_DICTIONARY_H_

#include <ctemplate/template_dictionary_interface.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/handlers/share_preview.h"
#include "server/lyric/lyric.h"

namespace kelo {

class PageDictionary {
 public:
  // The values of `lyric`'s page, with the link-preview values for `origin`
  // as RequestOrigin gives it. Raises what lyric.JSON() raises. `lyric` must
  // outlive the dictionary.
  PageDictionary(const Lyric& lyric, std::string_view origin);
  PageDictionary(const PageDictionary&) = delete;
  PageDictionary& operator=(const PageDictionary&) = delete;

  // The dictionary to expand the page with.
  const ctemplate::TemplateDictionaryInterface& Root() const { return root_; }

  // A name a template may use, resolved from its bytes: each one the page
  // sets or the engine builds in, and kOther for every other name.
  enum class Name : uint8_t {
    kJson,
    kMaxId,
    kSeed,
    kString,
    kOgTitle,
    kOgDescription,
    kLine,
    kBlank,
    kText,
    kBody,
    kNoSource,
    kSource,
    kSourceNo,
    kSourceTitle,
    kShareUrls,
    kCardWidth,
    kCardHeight,
    kOgImageAlt,
    kOgUrl,
    kOgImage,
    kTwitterCard,
    kThemed,
    kTheme,
    kThemeQuery,
    kThemeCardQuery,
    kBiSpace,
    kBiNewline,
    kOther,
  };
  static Name Resolve(std::string_view name);

 private:
  // The compiled page walks the levels itself, with its names resolved once.
  friend class PageProgram;

  // The kinds of level of the tree the engine walks: the lyric, an entry of
  // its Body (LINE), or a section within an entry.
  enum class LevelKind : uint8_t {
    kLyric,
    kLine,
    kBlank,
    kText,
    kNoSource,
    kSource,
    kShareUrls,
    kThemed
  };

  // What a name means at a level depends only on the level's kind, which a
  // template fixes by where the name stands, and not on any page: the
  // compiled page resolves each name once, the engine's levels at every
  // lookup.
  //
  // The name whose value stands where a level of `kind` asks for `name`:
  // `name` when it is set at that level or one above it, or is built in;
  // else kOther, whose value is empty.
  static Name ValueAt(LevelKind kind, Name name);
  // Whether a level of `kind` has section `name`, there or above it; if so,
  // sets *children to the kind of the section's children and *owner to that
  // of the level it belongs to.
  static bool SectionAt(LevelKind kind, Name name, LevelKind* children, LevelKind* owner);
  // The value of `name`, as ValueAt resolved it, at entry `entry` of Body;
  // SOURCE_NO is formatted into `number`.
  std::string_view ValueOf(Name name, uint32_t entry, char (&number)[24]) const;
  // The entries [*first, *end) of the children of a section whose children
  // are of `children` and which belongs to a level of `owner`, as SectionAt
  // gives them, at entry `entry`: none when it is hidden there.
  void Entries(LevelKind children, LevelKind owner, uint32_t entry, uint32_t* first,
               uint32_t* end) const;

  // What a page's sections show depends on no more than these: whether the
  // page has share URLs and a theme, and whether the entry a section stands
  // at is blank or a fallback line. The compiled page is laid out once for
  // each of them.
  struct Shape {
    bool shareUrls = false, themed = false;  // of the page
    bool blank = false, fallback = false;    // of the entry
  };
  Shape PageShape() const { return {shareUrls_, !lyric_.Theme.empty(), false, false}; }
  // `page` with the entry's part of `entry` of Body.
  Shape EntryShape(Shape page, uint32_t entry) const {
    page.blank = lyric_.Body[entry].IsBlank();
    page.fallback = lyric_.Body[entry].IsFallback();
    return page;
  }
  // Whether a section whose children are of `children`, other than LINE
  // (whose children are all of Body), shows its one child on a page and at
  // an entry of `shape`.
  static bool Shows(LevelKind children, Shape shape);

  // The kind of level that sets `name`, if any: each name is set at one kind
  // of level only, so a lookup need not ask every level on the way.
  static std::optional<LevelKind> setAt(Name name);
  // The level whose names a level of `kind` falls back to; the lyric has
  // none.
  static std::optional<LevelKind> parentOf(LevelKind kind);
  // Whether a level of `kind` is one of `ancestor` or lies below one.
  static bool within(LevelKind kind, LevelKind ancestor);

  // One level: a kind and an entry's index; a section's children are made
  // by its iterator, one at a time.
  class Level final : public ctemplate::TemplateDictionaryInterface {
   public:
    using Kind = LevelKind;

    Level(const PageDictionary* page, Kind kind, uint32_t entry)
        : page_(page), kind_(kind), entry_(entry) {}

    // What the engine's lookups answer, by resolved name: the value of
    // `name` here or at a level above, and the children of section `name`,
    // which are levels of *kind for entries [*first, *end); false when the
    // section is hidden here.
    std::string_view Value(Name name) const;
    bool Section(Name name, Kind* kind, uint32_t* first, uint32_t* end) const;

   private:
    class Children;

    ctemplate::TemplateString GetValue(const ctemplate::TemplateString& variable) const override;
    bool IsHiddenSection(const ctemplate::TemplateString& name) const override;
    bool IsUnhiddenSection(const ctemplate::TemplateString& name) const override;
    bool IsHiddenTemplate(const ctemplate::TemplateString& name) const override;
    const char* GetIncludeTemplateName(const ctemplate::TemplateString& variable,
                                       int dictnum) const override;
    Iterator* CreateTemplateIterator(const ctemplate::TemplateString& section) const override;
    Iterator* CreateSectionIterator(const ctemplate::TemplateString& section) const override;
    void DumpToString(std::string* out, int level) const override;

    const PageDictionary* page_;
    Kind kind_;
    uint32_t entry_;                // of Body; 0 for the lyric and its share URLs
    mutable char number_[24] = {};  // SOURCE_NO, formatted when asked for
  };

  const Lyric& lyric_;
  const std::string json_;
  // Lyric::String(), built once it is asked for: the shipped page shows
  // the lyric line by line, and its preview reads the lines themselves.
  mutable std::optional<std::string> text_;
  const SharePreview preview_;
  const bool shareUrls_;
  const std::string seed_, maxId_;
  const std::string themeQuery_;      // THEME_QUERY; empty for an unthemed lyric
  const std::string themeCardQuery_;  // THEME_CARD_QUERY; empty for an unthemed lyric
  const Level root_;
};

}  // namespace kelo

#endif  // SERVER_HANDLERS_PAGE_DICTIONARY_H_
