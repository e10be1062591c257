// Pages the remote site serves in an encoding other than UTF-8 (Shift_JIS and
// EUC-JP among Japanese sites), turned into UTF-8 before they are stored, so
// that the archive holds UTF-8 only and every reader parses it as such.
//
// Thread-safety: a pure function.
#ifndef VESK_PAGE_ENCODING_H_
#define VESK_PAGE_ENCODING_H_

#include <string>
#include <string_view>

namespace vesk {

// The page as UTF-8. Its encoding is the one its byte order mark names, else
// the charset parameter of `contentType` (an HTTP Content-Type value, empty
// for none), else the one the page's own meta element declares within its
// first 1024 bytes, else UTF-8. A page whose bytes are valid UTF-8 comes back
// unchanged, byte for byte, whatever it declares: so does every page stored
// today, and a page decoded once stays as it is when passed again. Any other
// page is decoded from its declared encoding: its byte order mark is dropped,
// each invalid sequence becomes U+FFFD, and its markup, the meta element
// included, is otherwise kept as it stands.
std::string PageAsUTF8(std::string page, std::string_view contentType);

// The encoding PageAsUTF8 reads a page that is not valid UTF-8 in, and what
// named it, for messages: "EUC-JP, as its Content-Type says (its meta
// element says SHIFT_JIS)", "UTF-8, as it declares none".
std::string PageEncodingOf(std::string_view page, std::string_view contentType);

}  // namespace vesk

#endif  // VESK_PAGE_ENCODING_H_
