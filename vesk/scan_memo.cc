/*
 * Keeps a verdict for each song number beside the hash of the record it was given for, and turns
 * that map into a flat byte string and back. Find and Put take the hash that Of computes, and a
 * differing hash reads the same as no entry. Encode and Decode must agree on one layout, so a
 * change to either needs the other changed and kVersion raised.
 */
#include "vesk/scan_memo.h"

#include <xxhash.h>

namespace vesk {
namespace {

// memo    := version entry*
// version := 0x01 (raised whenever what a verdict depends on changes: the
//            record decoder or the page tests; older memos are then dropped)
// entry   := number:int64 hash.low:uint64 hash.high:uint64 verdict:uint8
//            (little-endian; verdict 1 hit, 2 miss)
constexpr char kVersion = 0x01;
constexpr size_t kEntryBytes = 8 + 8 + 8 + 1;

void putU64(std::string* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint64_t getU64(const char* p) {
  uint64_t v = 0;
  // Without the unsigned cast, a byte of 0x80 or more could be sign-extended over the bytes
  // already gathered in v.
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

ScanMemo::Hash ScanMemo::Of(std::string_view record) {
  XXH128_hash_t h = XXH3_128bits(record.data(), record.size());
  return {h.low64, h.high64};
}

ScanMemo ScanMemo::Decode(std::string_view bytes) {
  ScanMemo memo;
  // The empty test comes first: bytes[0] and size() - 1 both need a byte. Two entries make 1 + 2 *
  // 25 = 51 bytes; cut to 50, 49 % 25 leaves 24 and the memo is dropped.
  if (bytes.empty() || bytes[0] != kVersion || (bytes.size() - 1) % kEntryBytes != 0) return memo;
  for (size_t pos = 1; pos < bytes.size(); pos += kEntryBytes) {
    const char* p = bytes.data() + pos;
    const auto verdict = static_cast<unsigned char>(p[24]);
    // One bad verdict discards the entries read before it too.
    if (verdict != 1 && verdict != 2) return ScanMemo();
    memo.entries_[static_cast<int64_t>(getU64(p))] = {{getU64(p + 8), getU64(p + 16)},
                                                      static_cast<Verdict>(verdict)};
  }
  return memo;
}

std::string ScanMemo::Encode() const {
  std::string out;
  out.reserve(1 + entries_.size() * kEntryBytes);
  out.push_back(kVersion);
  for (const auto& [n, entry] : entries_) {
    putU64(&out, static_cast<uint64_t>(n));
    putU64(&out, entry.hash.low);
    putU64(&out, entry.hash.high);
    out.push_back(static_cast<char>(entry.verdict));
  }
  return out;
}

std::optional<ScanMemo::Verdict> ScanMemo::Find(int64_t n, const Hash& hash) const {
  auto it = entries_.find(n);
  if (it == entries_.end() || !(it->second.hash == hash)) return std::nullopt;
  return it->second.verdict;
}

void ScanMemo::Put(int64_t n, const Hash& hash, Verdict verdict) { entries_[n] = {hash, verdict}; }

}  // namespace vesk
