// Feeds arbitrary bytes to what decodes the archive's own keys and records
// apart from songs: the local maximum scan's memo (ScanMemo::Decode) and the
// song and lyric keys that a pass over the store in key order reads numbers
// from (ScanSongs). The whole input is a memo; after its first 16 bytes (the
// first and last song number of the pass) it is also a store, one key a
// line, each holding its line's number as its value.
//
// Besides not crashing, these must hold:
// - a memo of the written form (version 1, whole entries, verdicts 1 or 2)
//   decodes to its entries, a later one of a number replacing an earlier
//   one; any other bytes to an empty memo; and a memo encodes and decodes to
//   the same entries;
// - the pass visits, once each, exactly the songs in its range whose key
//   "no<n>" is in the store with n written canonically (no leading zero, no
//   plus sign, no "-0"), and the handle it gives reads that song's record
//   and those of its lyric keys "no<n>-lyric<p>", and nothing else.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/memory_kvs.h"
#include "vesk/internal/keys.h"
#include "vesk/scan_memo.h"
#include "vesk/song_scan.h"
#include "vesk/vesk.h"

namespace {

using vesk::ScanMemo;

void check(bool ok) {
  if (!ok) std::abort();
}

uint64_t littleEndian(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return v;
}

struct Entry {
  ScanMemo::Hash hash;
  ScanMemo::Verdict verdict;
};

void checkMemo(std::string_view bytes) {
  std::map<int64_t, Entry> want;
  bool wellFormed = !bytes.empty() && bytes[0] == 1 && (bytes.size() - 1) % 25 == 0;
  for (size_t at = 1; wellFormed && at < bytes.size(); at += 25) {
    const char* p = bytes.data() + at;
    const auto verdict = static_cast<unsigned char>(p[24]);
    wellFormed = verdict == 1 || verdict == 2;
    want[static_cast<int64_t>(littleEndian(p))] = {{littleEndian(p + 8), littleEndian(p + 16)},
                                                   static_cast<ScanMemo::Verdict>(verdict)};
  }
  if (!wellFormed) want.clear();
  const ScanMemo memo = ScanMemo::Decode(bytes);
  check(memo.size() == want.size());
  for (const auto& [n, entry] : want) {
    check(memo.Find(n, entry.hash) == entry.verdict);
    ScanMemo::Hash other = entry.hash;
    other.high ^= 1;
    check(!memo.Find(n, other));
  }
  const std::string encoded = memo.Encode();
  check(encoded.size() == 1 + 25 * want.size());
  const ScanMemo again = ScanMemo::Decode(encoded);
  check(again.size() == want.size());
  for (const auto& [n, entry] : want) check(again.Find(n, entry.hash) == entry.verdict);
}

// A number as keys write it: "-"? then digits without a leading zero, "0"
// alone, never "-0"; within int64. The rest after it goes to *rest.
std::optional<int64_t> canonical(std::string_view text, std::string_view* rest) {
  const bool negative = text.starts_with('-');
  size_t i = negative ? 1 : 0;
  const size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  const std::string_view run = text.substr(digits, i - digits);
  if (run.empty() || (run.size() > 1 && run[0] == '0') || (negative && run == "0")) {
    return std::nullopt;
  }
  const std::string_view limit = negative ? "9223372036854775808" : "9223372036854775807";
  if (run.size() > limit.size() || (run.size() == limit.size() && run > limit)) return std::nullopt;
  uint64_t magnitude = 0;
  for (char c : run) magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
  *rest = text.substr(i);
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

void checkKeys(std::string_view in) {
  if (in.size() < 16) return;
  int64_t first = 0, last = 0;
  std::memcpy(&first, in.data(), 8);
  std::memcpy(&last, in.data() + 8, 8);
  // Narrow ranges, mostly, so that numbers in the keys fall inside them.
  first %= 1000;
  last %= 1000;
  in.remove_prefix(16);

  testing_support::MemoryKVS kvs;
  std::map<std::string, std::string> store;
  size_t line = 0;
  while (!in.empty()) {
    const size_t nl = in.find('\n');
    const std::string key(in.substr(0, nl));
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    store[key] = std::to_string(line++);
    check(!kvs.Set(key, store[key]));
  }
  // The songs the pass must visit, and each one's lyric records.
  std::map<int64_t, std::map<std::string, std::string>> songs;
  for (const auto& [key, value] : store) {
    if (!std::string_view(key).starts_with("no")) continue;
    std::string_view rest;
    std::optional<int64_t> n = canonical(std::string_view(key).substr(2), &rest);
    if (!n || *n < first || *n > last) continue;
    if (rest.empty()) {
      check(vesk::internal::SongKey(*n) == key);
      songs[*n];
    }
  }
  for (const auto& [key, value] : store) {
    std::string_view rest;
    if (!std::string_view(key).starts_with("no")) continue;
    std::optional<int64_t> n = canonical(std::string_view(key).substr(2), &rest);
    if (!n || !songs.contains(*n) || !rest.starts_with("-lyric")) continue;
    std::string_view after;
    std::optional<int64_t> p = canonical(rest.substr(6), &after);
    if (p && after.empty()) {
      check(vesk::internal::LyricKey(*n, *p) == key);
      songs[*n][key] = value;
    }
  }

  std::set<int64_t> visited;
  vesk::Error err = vesk::ScanSongs(&kvs, first, last, [&](int64_t n, vesk::Vesk* song) {
    check(visited.insert(n).second);
    auto it = songs.find(n);
    check(it != songs.end());
    std::string value;
    check(!song->db()->Get(vesk::internal::SongKey(n), &value) &&
          value == store[vesk::internal::SongKey(n)]);
    for (const auto& [key, want] : it->second) {
      value.clear();
      check(!song->db()->Get(key, &value) && value == want);
    }
    // Any other key of the store reads as missing through the song's handle.
    for (const auto& [key, unused] : store) {
      if (key == vesk::internal::SongKey(n) || it->second.contains(key)) continue;
      check(song->db()->Get(key, &value).IsKeyNotFound());
    }
    return true;
  });
  check(!err);
  check(visited.size() == songs.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkMemo(in);
  checkKeys(in);
  return 0;
}
