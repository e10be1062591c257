/*
 * Pins the exact bytes the encoders write and the range of forms the decoders take. Records appear
 * as spaced hex text, which FromHex and ToHex convert, so a failed comparison shows the differing
 * bytes. The writing tests sit on both sides of each size limit, while the reading tests add input
 * the encoders do not produce, such as unsigned integers, bin pages and false lengths.
 */
#include "vesk/internal/record_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/hex.h"

namespace vesk::internal {
namespace {

using testing_support::FromHex;
using testing_support::ToHex;

// "83 a7 45" -> the bytes.

std::string encodeInt(int64_t v) {
  std::string out;
  // An Error tests true when it holds a failure, so EXPECT_FALSE means success here and in the
  // tests below.
  EXPECT_FALSE(EncodeInt(v, &out));
  return ToHex(out);
}

TEST(RecordCodecTest, IntegersUseTheSmallestSignedForm) {
  // Neighbours such as -32 and -33 or 32767 and 32768 catch a bound in putInt that is off by one.
  // 255 must take d1 00 ff, although an unsigned form would be shorter.
  static const struct {
    int64_t value;
    const char* bytes;
  } kCases[] = {
      {0, "00"},
      {100, "64"},
      {127, "7f"},
      {-1, "ff"},
      {-32, "e0"},
      {-33, "d0 df"},
      {-128, "d0 80"},
      {128, "d1 00 80"},
      {255, "d1 00 ff"},
      {1234, "d1 04 d2"},
      {-129, "d1 ff 7f"},
      {32767, "d1 7f ff"},
      {32768, "d2 00 00 80 00"},
      {1380000000, "d2 52 41 21 00"},
      {2147483647, "d2 7f ff ff ff"},
      {2147483648, "d3 00 00 00 00 80 00 00 00"},
      {-2147483649LL, "d3 ff ff ff ff 7f ff ff ff"},
      {INT64_MIN, "d3 80 00 00 00 00 00 00 00"},
  };
  for (const auto& c : kCases) EXPECT_EQ(encodeInt(c.value), c.bytes) << c.value;
}

const char kTwoEntrySong[] =
    "83 a7 45 6e 74 72 69 65 73 92 82 a8 48 61 73 4c 79 72 69 63 c3 a5 54 69 74 6c 65 a1 41 82 "
    "a8 48 61 73 4c 79 72 69 63 c2 a5 54 69 74 6c 65 a1 42 a4 48 54 4d 4c a3 3c 70 3e a8 52 65 "
    "63 65 69 76 65 64 d2 52 41 21 00";

std::unique_ptr<SongEntry> entry(std::string title, bool hasLyric) {
  auto e = std::make_unique<SongEntry>();
  e->Title = std::move(title);
  e->HasLyric = hasLyric;
  return e;
}

TEST(RecordCodecTest, SongIsWrittenByteForByte) {
  Song song(42, nullptr);
  song.HTML = "<p>";
  song.Received = 1380000000;
  song.Entries.emplace();
  song.Entries->push_back(entry("A", true));
  song.Entries->push_back(entry("B", false));
  std::string out;
  ASSERT_FALSE(EncodeSong(song, &out));
  // 10 bytes up to and including the list header, 19 for each entry, 9 for HTML and 14 for
  // Received.
  EXPECT_EQ(out.size(), 71u);
  EXPECT_EQ(ToHex(out), kTwoEntrySong);

  Song empty(1, nullptr);
  // The encoders append, so without this the first record would stay in front.
  out.clear();
  ASSERT_FALSE(EncodeSong(empty, &out));
  EXPECT_EQ(ToHex(out),
            "83 a7 45 6e 74 72 69 65 73 c0 a4 48 54 4d 4c c0 a8 52 65 63 65 69 76 65 64 00");

  // Set but empty: the bytes must now be a0 and 90 where the unset fields gave c0.
  empty.HTML = "";
  empty.Entries.emplace();
  out.clear();
  ASSERT_FALSE(EncodeSong(empty, &out));
  EXPECT_EQ(ToHex(out),
            "83 a7 45 6e 74 72 69 65 73 90 a4 48 54 4d 4c a0 a8 52 65 63 65 69 76 65 64 00");
}

TEST(RecordCodecTest, LyricIsWrittenByteForByte) {
  std::string out;
  ASSERT_FALSE(EncodeLyric(SongLyric("a\nb"), &out));
  EXPECT_EQ(ToHex(out), "81 a4 42 6f 64 79 a3 61 0a 62");
}

// The header of the page string after the "HTML" key.
std::string htmlHeader(size_t length) {
  Song song(1, nullptr);
  song.HTML = std::string(length, 'x');
  std::string out;
  EXPECT_FALSE(EncodeSong(song, &out));
  // With no entries written, the first "HTML" is the key itself, and four bytes on stands the
  // header of its value.
  size_t at = out.find("HTML") + 4;
  return ToHex(out.substr(at, out[at] == '\xda' ? 3 : out[at] == '\xdb' ? 5 : 1));
}

TEST(RecordCodecTest, StringHeadersNeverUseTheEightBitOrBinForms) {
  EXPECT_EQ(htmlHeader(0), "a0");
  EXPECT_EQ(htmlHeader(31), "bf");
  // One byte past the short form goes straight to da, with no d9 in between.
  EXPECT_EQ(htmlHeader(32), "da 00 20");
  EXPECT_EQ(htmlHeader(255), "da 00 ff");
  EXPECT_EQ(htmlHeader(65535), "da ff ff");
  EXPECT_EQ(htmlHeader(65536), "db 00 01 00 00");

  Song song(1, nullptr);
  song.Entries.emplace();
  song.Entries->push_back(entry("あいうえおかきくけこさ", false));  // 11 x 3 bytes
  std::string out;
  ASSERT_FALSE(EncodeSong(song, &out));
  // The length counts bytes, not characters: 33 is 0x21, just past the short form.
  EXPECT_NE(ToHex(out).find("a5 54 69 74 6c 65 da 00 21"), std::string::npos);
}

TEST(RecordCodecTest, EntryListHeaders) {
  for (auto [count, header] : {std::pair<size_t, std::string>{15, "9f"}, {16, "dc 00 10"}}) {
    Song song(1, nullptr);
    song.Entries.emplace();
    for (size_t i = 0; i < count; i++) song.Entries->push_back(entry("", false));
    std::string out;
    ASSERT_FALSE(EncodeSong(song, &out));
    // Nine bytes come first: the map header, then the key "Entries" with its own header. Three
    // characters of hex text stand for a byte, less the last space, so "dc 00 10" gives (8 + 1) /
    // 3 = 3.
    EXPECT_EQ(ToHex(out.substr(9, (header.size() + 1) / 3)), header);
  }
}

TEST(RecordCodecTest, SongRoundTripKeepsNullEntries) {
  Song song(1, nullptr);
  // The explicit length keeps the leading zero byte, at which a plain C string would end. 0xff is
  // never valid UTF-8, so this also shows that the page travels as raw bytes.
  song.HTML = std::string("\0\xff<html>", 8);
  song.Received = -5;
  song.Entries.emplace();
  song.Entries->push_back(entry("タイトル", true));
  song.Entries->push_back(nullptr);
  std::string out;
  ASSERT_FALSE(EncodeSong(song, &out));

  Song back(1, nullptr);
  ASSERT_FALSE(DecodeSong(out, &back));
  EXPECT_EQ(back.HTML, song.HTML);
  EXPECT_EQ(back.Received, -5);
  ASSERT_TRUE(back.Entries);
  ASSERT_EQ(back.Entries->size(), 2u);
  EXPECT_EQ((*back.Entries)[0]->Title, "タイトル");
  EXPECT_TRUE((*back.Entries)[0]->HasLyric);
  EXPECT_EQ((*back.Entries)[1], nullptr);
}

TEST(RecordCodecTest, ReadingAcceptsEveryFormThatFits) {
  static const struct {
    const char* bytes;
    int64_t value;
  } kInts[] = {
      {"64", 100},
      {"d1 04 d2", 1234},
      {"cc ff", 255},
      {"cd 01 00", 256},
      {"cf 7f ff ff ff ff ff ff ff", INT64_MAX},
      {"d0 80", -128},
      {"c0", 0},
  };
  for (const auto& c : kInts) {
    // Starts at -1 so that the nil case proves a zero was really written.
    int64_t v = -1;
    EXPECT_FALSE(DecodeInt(FromHex(c.bytes), &v)) << c.bytes;
    EXPECT_EQ(v, c.value) << c.bytes;
  }

  static const char* const kBadInts[] = {
      "a0",                          // a string
      "81 a1 41 01",                 // a map
      "cf 80 00 00 00 00 00 00 00",  // overflows int64
      "d1 04",                       // truncated
      "",                            // nothing at all
      "ca 3f 80 00 00",              // a float
  };
  for (const char* bytes : kBadInts) {
    int64_t v = 0;
    EXPECT_TRUE(DecodeInt(FromHex(bytes), &v)) << bytes;
  }
}

TEST(RecordCodecTest, SongKeysInAnyOrderUnknownKeysSkippedAnyStringForm) {
  // Received (cc form), HTML as bin8, an unknown key holding a nested map,
  // Entries with a d9-string title and HasLyric as the integer 1.
  const std::string bytes = FromHex(
      "84 a8 52 65 63 65 69 76 65 64 cc 80"
      " a4 48 54 4d 4c c4 03 3c 70 3e"
      " a5 4f 74 68 65 72 81 a1 78 92 01 02"
      " a7 45 6e 74 72 69 65 73 91 83 a5 54 69 74 6c 65 d9 01 41 a8 48 61 73 4c 79 72 69 63 01 "
      "a3 58 58 58 c0");
  Song song(1, nullptr);
  ASSERT_FALSE(DecodeSong(bytes, &song));
  EXPECT_EQ(song.Received, 128);
  EXPECT_EQ(song.HTML, "<p>");
  // The unknown key stands just before Entries, so skipping too little or too much of its value
  // would spoil these checks.
  ASSERT_TRUE(song.Entries);
  ASSERT_EQ(song.Entries->size(), 1u);
  EXPECT_EQ((*song.Entries)[0]->Title, "A");
  EXPECT_TRUE((*song.Entries)[0]->HasLyric);
}

TEST(RecordCodecTest, NilRecordIsEmptyButPresent) {
  Song song(1, nullptr);
  EXPECT_FALSE(DecodeSong(FromHex("c0"), &song));
  EXPECT_FALSE(song.HTML);
  EXPECT_FALSE(song.Entries);
  SongLyric lyric;
  EXPECT_FALSE(DecodeLyric(FromHex("c0"), &lyric));
  EXPECT_EQ(lyric.Body, "");
}

TEST(RecordCodecTest, WrongKindsAndLyingLengthsAreErrors) {
  // The last three claim far more than the input holds and must fail on the comparison with the
  // bytes left, before anything is reserved or copied.
  static const char* const kBad[] = {
      "a3 61 62 63",                             // a string where the map is due
      "81 a4 48 54 4d 4c 01",                    // HTML as an integer
      "81 a7 45 6e 74 72 69 65 73 81 a1 41 01",  // Entries as a map
      "81 a8 52 65 63 65 69 76 65 64 a1 41",     // Received as a string
      "81 a7 45 6e 74 72 69 65 73 91 a1 41",     // an entry that is a string
      "81 a7 45 6e 74 72 69 65 73 91 81 a8 48 61 73 4c 79 72 69 63 02",  // HasLyric 2
      "df ff ff ff ff",                             // a map claiming 4 billion pairs
      "81 a4 48 54 4d 4c db ff ff ff ff 41",        // a string longer than the input
      "81 a7 45 6e 74 72 69 65 73 dd ff ff ff ff",  // an array claiming 4 billion items
  };
  for (const char* bytes : kBad) {
    // A failed decode may leave fields filled, so each case gets a new song.
    Song song(1, nullptr);
    EXPECT_TRUE(DecodeSong(FromHex(bytes), &song)) << bytes;
  }
}

TEST(RecordCodecTest, DeeplyNestedUnknownValueFailsCleanly) {
  std::string bytes = FromHex("81 a1 78");
  bytes.append(100000, '\x91');  // arrays nested far deeper than any record
  // Completes the innermost array, so the value is well formed and only the depth limit can reject
  // it. Without that limit Skip would recurse 100000 levels.
  bytes.push_back('\x01');
  Song song(1, nullptr);
  EXPECT_TRUE(DecodeSong(bytes, &song));
}

}  // namespace
}  // namespace vesk::internal
