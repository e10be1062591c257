#include "server/net/compressed_files.h"

#include <xxhash.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/ascii.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "server/net/content_coding.h"
#include "server/net/static_files.h"
#include "server/net/url_path.h"

namespace kelo::net {
namespace {

constexpr std::string_view kGzipTag = "-gz";

// Compressed bodies by the bytes they were made from. The original is kept
// beside its gzip and compared whole, so that no two files ever share an
// answer, whatever their hashes.
class Kept {
 public:
  explicit Kept(size_t maxBytes) : maxBytes_(maxBytes) {}

  // The gzip of `body`, made now or earlier; null when it is not smaller or
  // there is no room to keep it.
  std::shared_ptr<const std::string> GzipOf(const std::string& body) EXCLUDES(mutex_) {
    const uint64_t hash = XXH3_64bits(body.data(), body.size());
    {
      base::ReaderLock lock(&mutex_);
      auto it = files_.find(hash);
      if (it != files_.end() && it->second.original == body) return it->second.gzip;
    }
    auto gzip = std::make_shared<std::string>();
    if (!Gzip(body, 9, gzip.get()) || gzip->size() >= body.size()) gzip.reset();
    base::WriterLock lock(&mutex_);
    const size_t cost = body.size() + (gzip ? gzip->size() : 0);
    auto it = files_.find(hash);
    if (it == files_.end() && bytes_ + cost <= maxBytes_) {
      files_.emplace(hash, Entry{body, gzip});
      bytes_ += cost;
    }
    return gzip;
  }

 private:
  struct Entry {
    std::string original;
    std::shared_ptr<const std::string> gzip;  // null: not worth it
  };
  const size_t maxBytes_;
  base::SharedMutex mutex_;
  std::unordered_map<uint64_t, Entry> files_ GUARDED_BY(mutex_);
  size_t bytes_ GUARDED_BY(mutex_) = 0;
};

std::string_view headerOf(const Response& response, std::string_view name) {
  for (const auto& [n, v] : response.headers) {
    if (n.size() == name.size() && base::EqualsFoldAscii(n, name)) return v;
  }
  return {};
}

// `tag` ("x", W/"x") with "-gz" before its closing quote.
std::string gzipTag(std::string_view tag) {
  if (tag.size() < 2 || tag.back() != '"') return std::string(tag);
  std::string out(tag.substr(0, tag.size() - 1));
  out += kGzipTag;
  out += '"';
  return out;
}

// If-None-Match with every "-gz" tag written as the file's own.
std::string withoutGzipTags(std::string_view list) {
  std::string out;
  size_t at = 0;
  while (at < list.size()) {
    const size_t found = list.find(std::string(kGzipTag) + "\"", at);
    if (found == std::string_view::npos) break;
    out.append(list.substr(at, found - at));
    at = found + kGzipTag.size();
  }
  out.append(list.substr(at));
  return out;
}

}  // namespace

Handler CompressedFiles(Handler files, size_t maxBytes) {
  auto kept = std::make_shared<Kept>(maxBytes);
  return [files = std::move(files), kept](Response& response, const Request& request) {
    const bool compressible = IsCompressibleType(ContentTypeForFile(CleanPath(request.path)));
    const bool gzip = compressible && AcceptsGzip(request.Header("Accept-Encoding"));
    const std::string_view ifNoneMatch = request.Header("If-None-Match");
    if (gzip && ifNoneMatch.find(std::string(kGzipTag) + "\"") != std::string_view::npos) {
      Request asked = request;
      for (auto& [name, value] : asked.headers) {
        if (base::EqualsFoldAscii(name, "If-None-Match")) value = withoutGzipTags(value);
      }
      files(response, asked);
    } else {
      files(response, request);
    }
    if (!compressible) return;
    response.SetHeader("Vary", "Accept-Encoding");
    if (!gzip || response.file != nullptr || !request.Header("Range").empty()) return;
    const std::string etag(headerOf(response, "ETag"));
    if (response.status == 304) {
      if (!etag.empty()) response.SetHeader("ETag", gzipTag(etag));
      return;
    }
    if (response.status != 200) return;
    std::shared_ptr<const std::string> body = kept->GzipOf(response.body);
    if (body == nullptr) return;
    response.body = *body;
    response.SetHeader("Content-Encoding", "gzip");
    if (!etag.empty()) response.SetHeader("ETag", gzipTag(etag));
  };
}

}  // namespace kelo::net
