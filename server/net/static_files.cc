#include "server/net/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/ascii.h"
#include "server/net/file_cache.h"
#include "server/net/http_date.h"
#include "server/net/router.h"
#include "server/net/url_path.h"

namespace kelo::net {
namespace {

struct ContentType {
  std::string_view extension;
  std::string_view type;
};

// Extensions are stored in lower case with their dot, because ContentTypeForFile lowers the name's
// extension before comparing. An entry with a capital letter would not be found.
constexpr ContentType kContentTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".txt", "text/plain; charset=utf-8"},
    {".xml", "text/xml; charset=utf-8"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".wasm", "application/wasm"},
    {".mp3", "audio/mpeg"},
    {".ogg", "audio/ogg"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
};

// Owns one open file descriptor.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Gives up ownership: the member becomes -1, so the destructor leaves the descriptor open for
  // its new owner.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The text is sent as plain text with nosniff, so a browser does not try to read it as another
// type.
void plainError(Response& response, int status, std::string_view text) {
  response.status = status;
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.body = std::string(text) + "\n";
}

// Errors meaning that the path leads to no file become 404, such as ENOTDIR when "/r/style.css/"
// treats a file as a directory. Refused access is 403, and the rest, such as running out of
// descriptors, is 500.
void openFailed(Response& response, int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      NotFound(response);
      return;
    case EACCES:
    case EPERM:
      plainError(response, 403, "403 Forbidden");
      return;
    default:
      plainError(response, 500, "500 Internal Server Error");
  }
}

// Reads to the end of the file, not to a size known beforehand, so a file that has grown since its
// fstat is taken in full. On failure errno is left for the caller and *out may hold part of the
// data.
bool readAll(int fd, std::string* out) {
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      // A signal arriving before any data was read is no failure, so the read is repeated.
      if (errno == EINTR) continue;
      return false;
    }
    out->append(buffer, static_cast<size_t>(n));
  }
}

// A file's entity tag: its modification time and size, as nginx makes it,
// so that instances over copies of the same files agree.
std::string entityTag(const struct stat& info) {
  char tag[48];
  const int n =
      snprintf(tag, sizeof tag, "\"%llx-%llx\"", static_cast<unsigned long long>(info.st_mtime),
               static_cast<unsigned long long>(info.st_size));
  return std::string(tag, static_cast<size_t>(n));
}

// Whether a list of entity tags (If-Match, If-None-Match) names `etag`, or
// is "*". A weak comparison ignores the "W/" of either; a strong one takes
// no weak tag (ours is never weak).
bool namesTag(std::string_view list, std::string_view etag, bool weak) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view tag = list.substr(0, comma);
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag == "*") return true;
    if (tag.starts_with("W/")) {
      if (!weak) continue;
      tag.remove_prefix(2);
    }
    if (tag == etag) return true;
  }
  return false;
}

// What the request's preconditions make of a file with `etag` modified at
// `modified`, in the order that RFC 9110 13.2.2 gives them: 412 when
// If-Match names no version (or, without it, If-Unmodified-Since is older
// than the file); 304 when If-None-Match names this one (412 for a method
// that is no read), or, only without If-None-Match, when If-Modified-Since
// is not older; 0 to answer as asked. A date that does not parse counts as
// absent.
int preconditionAnswer(const Request& request, std::string_view etag, std::time_t modified) {
  const bool read = request.method == "GET" || request.method == "HEAD";
  const auto dateHeader = [&request](std::string_view name) {
    const std::string_view value = request.Header(name);
    return value.empty() ? std::nullopt : ParseHttpDate(value);
  };
  if (std::string_view ifMatch = request.Header("If-Match"); !ifMatch.empty()) {
    if (!namesTag(ifMatch, etag, /*weak=*/false)) return 412;
  } else if (std::optional<std::time_t> since = dateHeader("If-Unmodified-Since")) {
    if (modified > *since) return 412;
  }
  if (std::string_view ifNoneMatch = request.Header("If-None-Match"); !ifNoneMatch.empty()) {
    if (namesTag(ifNoneMatch, etag, /*weak=*/true)) return read ? 304 : 412;
  } else if (read) {
    std::optional<std::time_t> since = dateHeader("If-Modified-Since");
    if (since && modified <= *since) return 304;
  }
  return 0;
}

// Files of up to 256 KiB, 16 MiB in all: what a page's styles, scripts and
// images take.
constexpr size_t kMaxCachedFileBytes = 256 << 10;
// Room for 64 files of the largest size allowed above.
constexpr size_t kMaxCachedBytes = 16 << 20;

// A part of a file that a request asks for: `length` bytes from `first`.
struct ByteRange {
  uint64_t first = 0;
  uint64_t length = 0;
};

// Parses a decimal number; one past 64 bits reads as UINT64_MAX, which is
// past the end of any file, as the number is.
std::optional<uint64_t> parseCount(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  return value;
}

// Returns a view into the same characters, so the result lives no longer than the text passed in.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// answerFile turns these into 200, 206 and 416 in this order. *range is written for kPart alone.
enum class RangeAsked { kWhole, kPart, kUnsatisfiable };

// The one byte range ("bytes=first-last", "bytes=first-", "bytes=-suffix")
// that `request` asks of a file of `size` bytes. Anything else (no Range, a
// malformed one, several ranges, an If-Range that names another version)
// asks for the whole file.
RangeAsked askedRange(const Request& request, uint64_t size, std::string_view lastModified,
                      std::string_view etag, ByteRange* range) {
  if (request.method != "GET" && request.method != "HEAD") return RangeAsked::kWhole;
  std::string_view asked = trimmed(request.Header("Range"));
  if (asked.size() < 6 || asked.find(',') != std::string_view::npos) return RangeAsked::kWhole;
  if (!base::StartsWithFoldAscii(asked, "bytes=")) return RangeAsked::kWhole;
  // If-Range names the version the client holds part of: by its date or
  // its (strong) tag.
  std::string_view ifRange = trimmed(request.Header("If-Range"));
  if (!ifRange.empty() && ifRange != lastModified && ifRange != etag) return RangeAsked::kWhole;
  asked = trimmed(asked.substr(6));
  const size_t dash = asked.find('-');
  if (dash == std::string_view::npos) return RangeAsked::kWhole;
  const std::string_view from = trimmed(asked.substr(0, dash));
  const std::string_view to = trimmed(asked.substr(dash + 1));
  if (from.empty()) {
    std::optional<uint64_t> suffix = parseCount(to);
    if (!suffix) return RangeAsked::kWhole;
    if (*suffix == 0 || size == 0) return RangeAsked::kUnsatisfiable;
    range->length = std::min(*suffix, size);
    range->first = size - range->length;
    return RangeAsked::kPart;
  }
  std::optional<uint64_t> first = parseCount(from);
  std::optional<uint64_t> last = to.empty() ? std::optional<uint64_t>(UINT64_MAX) : parseCount(to);
  if (!first || !last || *last < *first) return RangeAsked::kWhole;
  if (*first >= size) return RangeAsked::kUnsatisfiable;
  range->first = *first;
  range->length = std::min(*last, size - 1) - *first + 1;
  return RangeAsked::kPart;
}

// Answers with a file of `size` bytes: 304 or 412 as its preconditions
// ask, 200 with all of it, 206 with the one range asked for, or 416.
// `setBody` puts the chosen bytes in place.
template <typename SetBody>
void answerFile(Response& response, const Request& request, const std::string& lastModified,
                const std::string& etag, std::string_view contentType, std::time_t modified,
                uint64_t size, SetBody setBody) {
  response.SetHeader("Last-Modified", lastModified);
  response.SetHeader("ETag", etag);
  if (const int status = preconditionAnswer(request, etag, modified); status == 304) {
    response.status = 304;
    response.body.clear();
    return;
  } else if (status == 412) {
    plainError(response, 412, "412 Precondition Failed");
    return;
  }
  response.SetHeader("Content-Type", std::string(contentType));
  response.SetHeader("Accept-Ranges", "bytes");
  ByteRange range{0, size};
  switch (askedRange(request, size, lastModified, etag, &range)) {
    case RangeAsked::kWhole:
      response.status = 200;
      break;
    case RangeAsked::kPart:
      response.status = 206;
      response.SetHeader("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                              std::to_string(range.first + range.length - 1) + "/" +
                                              std::to_string(size));
      break;
    case RangeAsked::kUnsatisfiable:
      response.status = 416;
      response.SetHeader("Content-Range", "bytes */" + std::to_string(size));
      response.body.clear();
      return;
  }
  setBody(range);
}

void answerKept(Response& response, const Request& request, const FileCache::File& file,
                std::time_t modified) {
  answerFile(response, request, file.lastModified, file.etag, file.contentType, modified,
             file.body.size(), [&](const ByteRange& range) {
               response.body = range.first == 0 && range.length == file.body.size()
                                   ? file.body
                                   : file.body.substr(range.first, range.length);
             });
}

void serveFile(const std::string& root, FileCache& cache, Response& response,
               const Request& request) {
  const std::string path = CleanPath(request.path);
  if (path.find('\0') != std::string::npos) {
    NotFound(response);
    return;
  }
  const std::string fullPath = root + path;
  struct stat info {};
  if (::stat(fullPath.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    if (std::shared_ptr<const FileCache::File> kept = cache.Find(fullPath, info)) {
      answerKept(response, request, *kept, info.st_mtime);
      return;
    }
  }
  // O_NONBLOCK so that a FIFO placed in the tree cannot stall the request.
  FileDescriptor file(::open(fullPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) {
    openFailed(response, errno);
    return;
  }
  if (::fstat(file.get(), &info) != 0) {
    openFailed(response, errno);
    return;
  }
  std::string_view name = path;
  if (S_ISDIR(info.st_mode)) {
    if (path.back() != '/') {
      std::string location = EscapePath(path + "/");
      if (!request.rawQuery.empty()) location += "?" + request.rawQuery;
      RedirectPermanently(response, request, location);
      return;
    }
    file.reset(::openat(file.get(), "index.html", O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0) {
      // A directory without an index is not listed.
      NotFound(response);
      return;
    }
    name = "index.html";
  }
  if (!S_ISREG(info.st_mode)) {
    NotFound(response);
    return;
  }
  FileCache::File read;
  read.lastModified = FormatHttpDate(info.st_mtime);
  read.contentType = std::string(ContentTypeForFile(name));
  read.etag = entityTag(info);
  const auto size = static_cast<uint64_t>(info.st_size);
  if (size > kMaxCachedFileBytes || preconditionAnswer(request, read.etag, info.st_mtime) != 0) {
    // Too large to keep: the listener sends it from the file, a piece at a
    // time, and a HEAD, a 304 or a 412 reads none of it.
    answerFile(response, request, read.lastModified, read.etag, read.contentType, info.st_mtime,
               size, [&](const ByteRange& range) {
                 ::posix_fadvise(file.get(), static_cast<off_t>(range.first),
                                 static_cast<off_t>(range.length), POSIX_FADV_SEQUENTIAL);
                 response.file =
                     std::make_shared<FileBody>(file.release(), range.first, range.length);
               });
    return;
  }
  read.body.reserve(static_cast<size_t>(size));
  if (!readAll(file.get(), &read.body)) {
    openFailed(response, errno);
    return;
  }
  answerKept(response, request, read, info.st_mtime);
  // A directory's index is looked up afresh each time: only files named by
  // their own path are kept.
  if (name.data() == path.data()) cache.Keep(fullPath, file.get(), info, std::move(read));
}

}  // namespace

// The last dot counts only if no slash follows it, so "/a.b/file" has no extension. The result
// points into the constant table or a literal and stays valid after the lowered copy is gone.
std::string_view ContentTypeForFile(std::string_view name) {
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && slash > dot)) {
    return "application/octet-stream";
  }
  std::string extension(name.substr(dot));
  for (char& c : extension) c = base::AsciiLower(c);
  for (const ContentType& entry : kContentTypes) {
    if (entry.extension == extension) return entry.type;
  }
  return "application/octet-stream";
}

Handler StaticFileHandler(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // Held by shared pointer so that copies of the returned handler use one cache instead of each
  // filling its own.
  auto cache = std::make_shared<FileCache>(kMaxCachedFileBytes, kMaxCachedBytes);
  return [root = std::move(root), cache](Response& response, const Request& request) {
    serveFile(root, *cache, response, request);
  };
}

}  // namespace kelo::net
