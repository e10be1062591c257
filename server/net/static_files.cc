#include "server/net/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

void plainError(Response& response, int status, std::string_view text) {
  response.status = status;
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.body = std::string(text) + "\n";
}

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

bool readAll(int fd, std::string* out) {
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out->append(buffer, static_cast<size_t>(n));
  }
}

bool notModifiedSince(const Request& request, std::time_t modified) {
  if (request.method != "GET" && request.method != "HEAD") return false;
  std::string_view since = request.Header("If-Modified-Since");
  if (since.empty()) return false;
  std::optional<std::time_t> limit = ParseHttpDate(since);
  return limit && modified <= *limit;
}

// Files of up to 256 KiB, 16 MiB in all: what a page's styles, scripts and
// images take.
constexpr size_t kMaxCachedFileBytes = 256 << 10;
constexpr size_t kMaxCachedBytes = 16 << 20;

void answerFile(Response& response, const Request& request, const FileCache::File& file,
                std::time_t modified) {
  response.SetHeader("Last-Modified", file.lastModified);
  if (notModifiedSince(request, modified)) {
    response.status = 304;
    response.body.clear();
    return;
  }
  response.status = 200;
  response.SetHeader("Content-Type", file.contentType);
  response.body = file.body;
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
      answerFile(response, request, *kept, info.st_mtime);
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
  if (notModifiedSince(request, info.st_mtime)) {
    answerFile(response, request, read, info.st_mtime);
    return;
  }
  read.body.reserve(static_cast<size_t>(info.st_size));
  if (!readAll(file.get(), &read.body)) {
    openFailed(response, errno);
    return;
  }
  answerFile(response, request, read, info.st_mtime);
  // A directory's index is looked up afresh each time: only files named by
  // their own path are kept.
  if (name.data() == path.data()) cache.Keep(fullPath, file.get(), info, std::move(read));
}

}  // namespace

std::string_view ContentTypeForFile(std::string_view name) {
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && slash > dot)) {
    return "application/octet-stream";
  }
  std::string extension(name.substr(dot));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const ContentType& entry : kContentTypes) {
    if (entry.extension == extension) return entry.type;
  }
  return "application/octet-stream";
}

Handler StaticFileHandler(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  auto cache = std::make_shared<FileCache>(kMaxCachedFileBytes, kMaxCachedBytes);
  return [root = std::move(root), cache](Response& response, const Request& request) {
    serveFile(root, *cache, response, request);
  };
}

}  // namespace kelo::net
