// What a local maximum scan found for each stored song record, so that a
// later scan need not decode and parse a record whose bytes have not changed.
// A record's verdict (a song-list page or a miss) depends on its bytes alone,
// so a record whose hash matches is taken as found before; any other record
// is examined as the scan always does.
#ifndef VESK_SCAN_MEMO_H_
#define VESK_SCAN_MEMO_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vesk {

// Thread-safety: none; one scan owns it.
class ScanMemo {
 public:
  enum class Verdict : uint8_t { kHit = 1, kMiss = 2 };

  // A 128-bit hash of a record's bytes (XXH3): a page that changes in any
  // byte changes it, short of a deliberate collision, and a site that could
  // craft one could as well serve the page it wants classified.
  struct Hash {
    uint64_t low = 0, high = 0;
    bool operator==(const Hash&) const = default;
  };
  static Hash Of(std::string_view record);

  // The memo written by Encode; bytes of another form or version give an
  // empty memo (every record is then examined again), never an error.
  static ScanMemo Decode(std::string_view bytes);
  std::string Encode() const;

  // The verdict remembered for song `n` when its record hashed to `hash`.
  std::optional<Verdict> Find(int64_t n, const Hash& hash) const;
  void Put(int64_t n, const Hash& hash, Verdict verdict);

  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    Hash hash;
    Verdict verdict;
  };
  std::unordered_map<int64_t, Entry> entries_;
};

}  // namespace vesk

#endif  // VESK_SCAN_MEMO_H_
