// Feeds arbitrary bytes to the record decoders. Whatever decodes must encode
// again and decode to the same record.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vesk/internal/record_codec.h"
#include "vesk/song.h"

namespace {

// Calls abort rather than assert, so a broken rule still stops the run when NDEBUG is defined.
void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vesk;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  int64_t v = 0;
  // The codec calls return a value that tests true on failure, so the negated call is the success
  // branch; bytes that don't decode are skipped.
  if (!internal::DecodeInt(in, &v)) {
    std::string out;
    check(!internal::EncodeInt(v, &out));
    int64_t back = 0;
    check(!internal::DecodeInt(out, &back) && back == v);
  }

  SongLyric lyric;
  if (!internal::DecodeLyric(in, &lyric)) {
    std::string out;
    check(!internal::EncodeLyric(lyric, &out));
    SongLyric back;
    check(!internal::DecodeLyric(out, &back) && back.Body == lyric.Body);
  }

  Song song(1, nullptr);
  if (!internal::DecodeSong(in, &song)) {
    std::string out, again;
    check(!internal::EncodeSong(song, &out));
    Song back(1, nullptr);
    check(!internal::DecodeSong(out, &back));
    // Compares the two songs through their encodings. The second must match the first, not the
    // input, so bytes that re-encode differently still pass.
    check(!internal::EncodeSong(back, &again) && again == out);
  }
  return 0;
}
