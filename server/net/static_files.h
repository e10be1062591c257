// The static file handler: serves the files below one directory.
#ifndef SERVER_NET_STATIC_FILES_H_
#define SERVER_NET_STATIC_FILES_H_

#include <string>
#include <string_view>

#include "server/net/http.h"

namespace kelo::net {

// Returns a handler that answers a request with the file at root + the
// cleaned request path. No prefix is removed, so with root "pub/" the path
// /r/style.css is the file pub/r/style.css. Cleaning removes every ".." before
// the lookup, so no request names a file outside `root` (symbolic links below
// `root` are followed: they are the deployment's own choice).
//
// Answers: 200 with the file, its content type, Last-Modified, ETag (from
// its modification time and size) and "Accept-Ranges: bytes"; 206 with the
// part a single byte range asks for (a last byte past the end, however
// large, means the end; a Range of several ranges, or with an If-Range other
// than the file's Last-Modified or ETag, gets the whole file), 416 when the
// range starts past the end; the preconditions in RFC 9110's order: 412 when
// If-Match names another version (or, without it, If-Unmodified-Since is
// older than the file), 304 when If-None-Match names this one or is "*", or,
// only without If-None-Match, when If-Modified-Since is not older than the
// file; 301 from a directory path
// without its trailing slash to the path with it; a directory's index.html, or
// 404 when it has none (directories are never listed); 404 for what is missing
// or not a regular file; 403 when the file may not be read; 500 on other read
// errors. The handler keeps small files in memory, each used only while the
// file system still shows the file it was read from (see FileCache); a larger
// file is never read here: the answer carries it open (Response::file), for
// the listener to send. Safe from any thread.
Handler StaticFileHandler(std::string root);

// The Content-Type for a file name, by its extension (ASCII case ignored);
// "application/octet-stream" when the extension is unknown.
std::string_view ContentTypeForFile(std::string_view name);

}  // namespace kelo::net

#endif  // SERVER_NET_STATIC_FILES_H_
