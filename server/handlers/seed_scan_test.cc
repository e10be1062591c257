/*
 * Runs ScanSeed over a table of texts and checks both its result and the number it stores. The
 * rows cover white space, signs, trailing text, UTF-8 spaces and both ends of the 64-bit range. A
 * new case needs only a new row.
 */
#include "server/handlers/seed_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kelo {
namespace {

struct ScanCase {
  std::string text;
  bool ok;
  int64_t seed;
};

// A hex escape in a C++ string takes in every hex digit after it, so these literals are split
// before the number's own digits.
const ScanCase kCases[] = {
    {"42", true, 42},
    {"42abc", true, 42},
    {"42 43", true, 42},
    {"4-2", true, 4},
    {"00042", true, 42},
    {"0", true, 0},
    {"-0", true, 0},
    {"+42", true, 42},
    {"-42", true, -42},
    {" 42", true, 42},
    {"\t42", true, 42},
    {"\v\f\r 42", true, 42},
    {"\r\n42", false, 0},
    {"\n42", false, 0},
    {" \n42", false, 0},
    {"42\n", true, 42},
    {"\xc2\xa0"
     "42",
     true, 42},  // U+00A0
    {"\xe3\x80\x80"
     "42",
     true, 42},  // U+3000, ideographic space
    {"\xe2\x80\x8a"
     "7",
     true, 7},  // U+200A
    {"\xe2\x80\x8b"
     "7",
     false, 0},  // U+200B is not white space
    {"\xc2"
     "42",
     false, 0},  // a broken UTF-8 sequence is not space
    {"9223372036854775807", true, INT64_MAX},
    {"9223372036854775808", false, 0},
    {"-9223372036854775808", true, INT64_MIN},
    {"-9223372036854775809", false, 0},
    {"99999999999999999999999999", false, 0},
    {"000000000000000000000000000009223372036854775807", true, INT64_MAX},
    {"", false, 0},
    {" ", false, 0},
    {"abc", false, 0},
    {"-", false, 0},
    {"+", false, 0},
    {"+-42", false, 0},
    {"- 42", false, 0},
    {"0x10", true, 0},
    {"１２", false, 0},  // full-width digits are not digits
};

TEST(SeedScanTest, Table) {
  for (const ScanCase& c : kCases) {
    // No row expects 12345, so finding it afterwards shows that a failed scan stored nothing.
    int64_t seed = 12345;
    EXPECT_EQ(ScanSeed(c.text, &seed), c.ok) << "text: \"" << c.text << "\"";
    EXPECT_EQ(seed, c.ok ? c.seed : 12345) << "text: \"" << c.text << "\"";
  }
}

}  // namespace
}  // namespace kelo
