// The page tests over a parsed song page: the markers, selectors and page
// classes of the remote site. Song::HTMLIsValid and Song::HTMLIsNotFound wrap
// them for a song's cached document.
#ifndef VESK_INTERNAL_PAGE_H_
#define VESK_INTERNAL_PAGE_H_

#include <string_view>

#include "vesk/error.h"
#include "vesk/internal/document.h"

namespace vesk {

// Marks a page of the site: it stands in the text of the page's title elements.
inline constexpr std::string_view kTitleMarker = "赤とんぼ";
// Marks the site's page for a song number that has no song; looked for anywhere
// in the serialized page.
inline constexpr std::string_view kNothingFoundMarker = "何も見つからないお（ ＾ω＾）";

inline constexpr std::string_view kTitleSelector = "title";
inline constexpr std::string_view kOutlineSelector = "#contents_outline";
inline constexpr std::string_view kOutlineChildSelector = "b:not(:empty), div.lyric_contents";
inline constexpr std::string_view kEntrySelector = "b";
inline constexpr std::string_view kLyricSelector = "div.lyric_contents";

// No error when the concatenated text of the title elements holds
// kTitleMarker; ErrInvalidHTMLStateDetected otherwise.
Error htmlIsValid(const Document& doc);

// For a valid page: exactly one outline element gives false and no error (a
// song-list page); none, with kNothingFoundMarker in the serialized page, gives
// true (a nothing-found page). Errors, with *notFound false: the page is not
// valid or has neither outline nor marker (ErrInvalidHTMLStateDetected), more
// than one outline element (a new "too many #contents_outline(<count>)"), or
// the parser's own failures.
Error htmlIsNotFound(const Document& doc, bool* notFound);

}  // namespace vesk

#endif  // VESK_INTERNAL_PAGE_H_
