// Inflates what the service gzipped, for tests to compare with the plain
// answer.
#ifndef TESTS_SUPPORT_GUNZIP_H_
#define TESTS_SUPPORT_GUNZIP_H_

#include <zlib.h>

#include <string>
#include <string_view>

namespace testing_support {

// The bytes of one gzip member `gz`, or "<not gzip>" when it does not
// inflate whole.
inline std::string Gunzip(std::string_view gz) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "<not gzip>";
  std::string out;
  char buffer[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole ? out : "<not gzip>";
}

}  // namespace testing_support

#endif  // TESTS_SUPPORT_GUNZIP_H_
