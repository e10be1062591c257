// Static files gzipped once per version and kept, for clients that take
// gzip: a page's styles and script are a few kilobytes that compress to a
// third, and compressing them at the best level for every request would
// cost more than serving them.
#ifndef SERVER_NET_COMPRESSED_FILES_H_
#define SERVER_NET_COMPRESSED_FILES_H_

#include <cstddef>

#include "server/net/http.h"

namespace kelo::net {

// Answers as `files` (a static file handler) does, except that a 200 of a
// compressible type (IsCompressibleType) held in memory goes to a client that
// takes gzip (AcceptsGzip) as "Content-Encoding: gzip", when that is smaller:
// compressed at level 9 the first time those exact bytes are served and
// kept, `maxBytes` of compressed files in all (past that, files are sent as
// they are). A request with a Range gets the file's own bytes. Every answer
// for a compressible path says "Vary: Accept-Encoding". An ETag the files'
// handler sets gets "-gz" within its quotes on the compressed answer, and an
// If-None-Match naming that tag is handed on as the file's own tag.
// Safe from any thread.
Handler CompressedFiles(Handler files, size_t maxBytes = size_t{4} << 20);

}  // namespace kelo::net

#endif  // SERVER_NET_COMPRESSED_FILES_H_
