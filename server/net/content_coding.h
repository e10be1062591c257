// Content codings of answers: whether a client takes gzip, and gzip itself.
#ifndef SERVER_NET_CONTENT_CODING_H_
#define SERVER_NET_CONTENT_CODING_H_

#include <string>
#include <string_view>

namespace kelo::net {

// Whether an Accept-Encoding value (the whole header, possibly empty) lets
// the answer be gzip: "gzip", "x-gzip" or "*" with a q-value above 0, unless
// gzip is named itself with q=0. Codings compare without regard to ASCII
// case; a malformed q-value counts as 0, so a garbled header gets the plain
// answer, which every client takes.
bool AcceptsGzip(std::string_view acceptEncoding);

// `text` as one gzip member (RFC 1952) at zlib's `level` (1: fastest, 9:
// smallest), appended to *out. The compressor's state is kept per thread and
// reset, not rebuilt, for each text. Returns false, with *out as it was,
// only if zlib fails (no memory).
bool Gzip(std::string_view text, int level, std::string* out);

// Types worth compressing: text, scripts, JSON, XML and SVG. Images and
// fonts other than SVG are compressed already.
bool IsCompressibleType(std::string_view contentType);

}  // namespace kelo::net

#endif  // SERVER_NET_CONTENT_CODING_H_
