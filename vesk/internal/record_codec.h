// The MessagePack layout of the archive's records.
//
// Writing is byte-exact, so it is done here by hand rather than by a general
// encoder whose choice of forms is not ours to fix:
//   record  = map header 0x80+n, then key/value pairs, keys in byte order
//   string  = 0xa0+len (len < 32) | 0xda len16 | 0xdb len32, raw bytes
//             (never 0xd9 nor the bin forms; the page goes out as a string)
//   integer = fixint (-32..127) | 0xd0 i8 | 0xd1 i16 | 0xd2 i32 | 0xd3 i64,
//             the smallest signed form that fits (never 0xcc..0xcf)
//   bool    = 0xc2 | 0xc3;  none = 0xc0
//   array   = 0x90+n (n < 16) | 0xdc n16 | 0xdd n32
// All multi-byte numbers are big-endian.
//
// Reading is lenient: keys in any order, unknown keys skipped with their value,
// any string or bin form for text, any integer form that fits int64, nil for an
// empty field, and a record that is the single byte 0xc0 decodes as empty.
// Decoding reads the bytes in one pass and allocates only the record it fills;
// no count read from the input reserves more than the bytes left.
#ifndef VESK_INTERNAL_RECORD_CODEC_H_
#define VESK_INTERNAL_RECORD_CODEC_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "vesk/error.h"
#include "vesk/song.h"

namespace vesk::internal {

// Each encoder appends one record to *out. The only failure is a string or a
// list too long for the layout (4 GiB or more).
Error EncodeInt(int64_t v, std::string* out);
Error EncodeSong(const Song& song, std::string* out);
Error EncodeLyric(const SongLyric& lyric, std::string* out);

// Each decoder reads one record from `in` into a record whose fields are
// empty. On a decoding error the record holds what was decoded before it.
// SongRead::WithoutPage checks the page's form but leaves HTML none.
Error DecodeInt(std::string_view in, int64_t* v);
Error DecodeSong(std::string_view in, Song* song, SongRead read = SongRead::WithPage);
Error DecodeLyric(std::string_view in, SongLyric* lyric);

}  // namespace vesk::internal

#endif  // VESK_INTERNAL_RECORD_CODEC_H_
