#include "server/net/content_coding.h"

#include <zlib.h>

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
    if (q.size() > 1 && (q[1] != '.' || q.size() > 5)) return false;
    bool nonZero = q[0] == '1';
    for (size_t i = 2; i < q.size(); ++i) {
      if (q[i] < '0' || q[i] > '9' || (q[0] == '1' && q[i] != '0')) return false;
      nonZero = nonZero || q[i] != '0';
    }
    return nonZero;
  }
  return true;
}

// A deflate stream kept by one thread: deflateInit2 allocates and clears
// some 260 KiB, a reset clears only the hash heads.
struct Compressor {
  explicit Compressor(int level) : level(level) {
    ok = deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Compressor() {
    if (ok) deflateEnd(&stream);
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  z_stream stream{};
  int level;
  bool ok = false;
};

Compressor* compressorFor(int level) {
  thread_local std::unique_ptr<Compressor> kept[10];
  level = level < 1 ? 1 : level > 9 ? 9 : level;
  std::unique_ptr<Compressor>& c = kept[level];
  if (c == nullptr) c = std::make_unique<Compressor>(level);
  return c->ok ? c.get() : nullptr;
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
  return gzip || (any && !gzipRefused);
}

bool Gzip(std::string_view text, int level, std::string* out) {
  Compressor* c = compressorFor(level);
  if (c == nullptr) return false;
  z_stream& z = c->stream;
  if (deflateReset(&z) != Z_OK) return false;
  const size_t before = out->size();
  const uLong bound = deflateBound(&z, static_cast<uLong>(text.size()));
  out->resize(before + bound);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out->data() + before);
  z.avail_out = static_cast<uInt>(bound);
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) {
    out->resize(before);
    return false;
  }
  out->resize(before + z.total_out);
  return true;
}

bool IsCompressibleType(std::string_view type) {
  return base::StartsWithFoldAscii(type, "text/") ||
         base::StartsWithFoldAscii(type, "application/json") ||
         base::StartsWithFoldAscii(type, "application/manifest+json") ||
         base::StartsWithFoldAscii(type, "application/xml") ||
         base::StartsWithFoldAscii(type, "image/svg+xml") ||
         base::StartsWithFoldAscii(type, "image/x-icon");
}

}  // namespace kelo::net
