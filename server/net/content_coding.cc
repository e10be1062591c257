/*
 * Decides from an Accept-Encoding value and a content type whether an answer may be gzipped, and
 * compresses with libdeflate. AcceptsGzip splits the header at commas and leaves each gzip or
 * wildcard element's parameters to positiveQuality. Gzip takes its compressor from a per-thread
 * cache, so calls on different threads need no lock.
 */
#include "server/net/content_coding.h"

#include <libdeflate.h>

#include <memory>

#include "base/ascii.h"

namespace kelo::net {
namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The q-value of one element's parameters ("q=0.5"): 1 when absent, 0 when
// malformed. Only whether it is above 0 matters here.
bool positiveQuality(std::string_view params) {
  // Each pass takes one parameter off the front; those other than q are skipped, and the first q
  // with an equals sign decides.
  while (!params.empty()) {
    const size_t semi = params.find(';');
    std::string_view param = trimmed(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (param.size() < 2 || base::AsciiLower(param[0]) != 'q') continue;
    param = trimmed(param.substr(1));
    if (param.empty() || param[0] != '=') continue;
    const std::string_view q = trimmed(param.substr(1));
    // qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] )
    if (q.empty() || (q[0] != '0' && q[0] != '1')) return false;
    // Five characters is the longest legal form, such as 0.125. A bare "0." passes too and counts
    // as zero.
    if (q.size() > 1 && (q[1] != '.' || q.size() > 5)) return false;
    bool nonZero = q[0] == '1';
    for (size_t i = 2; i < q.size(); ++i) {
      // After a leading 1 only zeros may follow: 1.000 is accepted, 1.001 is malformed.
      if (q[i] < '0' || q[i] > '9' || (q[0] == '1' && q[i] != '0')) return false;
      nonZero = nonZero || q[i] != '0';
    }
    return nonZero;
  }
  return true;
}

// A compressor kept by one thread for each level: making one allocates
// its tables, compressing reuses them.
libdeflate_compressor* compressorFor(int level) {
  struct Kept {
    // Indexed by level, 1 to 12; slot 0 stays unused.
    libdeflate_compressor* compressors[13] = {};
    ~Kept() {
      for (libdeflate_compressor* c : compressors) {
        if (c != nullptr) libdeflate_free_compressor(c);
      }
    }
  };
  thread_local Kept kept;
  level = level < 1 ? 1 : level > 12 ? 12 : level;
  // A reference, so that a new compressor lands in its slot. After a failed allocation the slot
  // stays null and the next call tries again.
  libdeflate_compressor*& c = kept.compressors[level];
  if (c == nullptr) c = libdeflate_alloc_compressor(level);
  return c;
}

}  // namespace

bool AcceptsGzip(std::string_view acceptEncoding) {
  bool gzip = false, gzipRefused = false, any = false;
  while (!acceptEncoding.empty()) {
    const size_t comma = acceptEncoding.find(',');
    const std::string_view element = acceptEncoding.substr(0, comma);
    acceptEncoding =
        comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
    const size_t semi = element.find(';');
    const std::string_view coding = trimmed(element.substr(0, semi));
    const std::string_view params =
        semi == std::string_view::npos ? std::string_view() : element.substr(semi + 1);
    if (base::EqualsFoldAscii(coding, "gzip") || base::EqualsFoldAscii(coding, "x-gzip")) {
      if (positiveQuality(params)) {
        gzip = true;
      } else {
        gzipRefused = true;
      }
    } else if (coding == "*") {
      any = positiveQuality(params);
    }
  }
  // An explicit refusal only overrides the wildcard, in either order: "*, gzip;q=0" gives false,
  // "br, *;q=0.5" gives true.
  return gzip || (any && !gzipRefused);
}

bool Gzip(std::string_view text, int level, std::string* out) {
  libdeflate_compressor* c = compressorFor(level);
  if (c == nullptr) return false;
  const size_t before = out->size();
  // Grows by the worst-case size, so the compressor cannot run out of room.
  out->resize(before + libdeflate_gzip_compress_bound(c, text.size()));
  const size_t written = libdeflate_gzip_compress(c, text.data(), text.size(), out->data() + before,
                                                  out->size() - before);
  // Cuts the unused tail; after a failure written is 0, which restores the former length.
  out->resize(before + written);
  return written != 0;
}

bool IsCompressibleType(std::string_view type) {
  // Matching by prefix lets parameters through, as in "text/css; charset=utf-8".
  return base::StartsWithFoldAscii(type, "text/") ||
         base::StartsWithFoldAscii(type, "application/json") ||
         base::StartsWithFoldAscii(type, "application/manifest+json") ||
         base::StartsWithFoldAscii(type, "application/xml") ||
         base::StartsWithFoldAscii(type, "image/svg+xml") ||
         base::StartsWithFoldAscii(type, "image/x-icon");
}

}  // namespace kelo::net
