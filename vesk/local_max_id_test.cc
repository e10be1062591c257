/*
 * Checks how the highest song number is found, stored and cached, using an in-memory store. A test
 * puts records straight into the store's map, runs the plain or the remembering scan, and then
 * compares the error, the stored bytes, the number read back, and the count of store reads or
 * parsed records. Those two counts show where a scan stopped and what a memo spared it. The
 * expected numbers rest on the scan starting at 1 and giving up after 100 misses in a row. Each
 * case builds a fresh archive, so neither records nor cache carry over.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/memory_kvs.h"
#include "vesk/internal/page.h"
#include "vesk/internal/record_codec.h"
#include "vesk/scan_memo.h"
#include "vesk/song.h"
#include "vesk/vesk.h"

namespace vesk {
namespace {

using testing_support::MemoryKVS;

// What the scan makes of a record: kList is a hit, the next four are misses that lengthen the
// current run, and the last two end the scan with an error.
enum class Page {
  kList,
  kNothingFound,
  kNoMarker,
  kNeither,
  kEmptyValue,
  kTwoOutlines,
  kUndecodable
};

// The default branch serves only kEmptyValue and kUndecodable, which Store handles before it would
// ask for a page.
std::string html(Page page) {
  const std::string head = "<title>赤とんぼ</title>";
  switch (page) {
    case Page::kList:
      return head + "<div id=contents_outline><b>A</b></div>";
    case Page::kNothingFound:
      return head + "<p>" + std::string(kNothingFoundMarker);
    case Page::kNoMarker:
      return "<title>x</title><div id=contents_outline>";
    case Page::kNeither:
      return head + "<p>";
    case Page::kTwoOutlines:
      return head + "<p id=contents_outline></p><p id=contents_outline>";
    default:
      return "";
  }
}

// Member order matters: kvs is initialised first and then handed to vesk through a unique_ptr. The
// raw pointer stays behind so that tests can reach the map, the read counter and the injected
// errors.
struct Archive {
  Archive() : kvs(new MemoryKVS), vesk(std::unique_ptr<KVS>(kvs)) {}

  // Writes to the map directly, so storing still works whatever errors are injected and goes past
  // the archive's cache and memo. Storing a number again replaces its record.
  void Store(int64_t n, Page page) {
    std::string& value = kvs->data()["no" + std::to_string(n)];
    if (page == Page::kEmptyValue) {
      // The key stays present with an empty value, which the scan counts as a miss just like an
      // absent key.
      value.clear();
    } else if (page == Page::kUndecodable) {
      value = "\xa1x";  // a string where the song's map is due
    } else {
      Song song(n, nullptr);
      song.HTML = html(page);
      // The encoder appends, so without this a replaced record would keep its old bytes in front
      // of the new ones.
      value.clear();
      // A failed ASSERT returns from Store only; the calling test carries on.
      ASSERT_FALSE(internal::EncodeSong(song, &value));
    }
  }

  MemoryKVS* kvs;
  Vesk vesk;
};

// The read count is checked for failing cases too, since it shows at which song the scan stopped.
struct ScanCase {
  const char* name;
  std::vector<std::pair<int64_t, Page>> pages;
  int64_t result;     // when no error is expected
  int examined;       // store reads of the scan
  const char* error;  // error text, or null
};

const ScanCase kCases[] = {
    {"empty archive", {}, 0, 100, nullptr},
    {"a run of 99 misses is bridged",
     {{1, Page::kList},
      {2, Page::kList},
      {3, Page::kList},
      {4, Page::kList},
      {5, Page::kList},
      {105, Page::kList}},
     105,
     205,
     nullptr},
    {"a hit after 100 misses is never seen",
     {{1, Page::kList},
      {2, Page::kList},
      {3, Page::kList},
      {4, Page::kList},
      {5, Page::kList},
      {106, Page::kList}},
     5,
     105,
     nullptr},
    {"every kind of miss counts alike",
     {{1, Page::kNothingFound},
      {2, Page::kNoMarker},
      {3, Page::kNeither},
      {4, Page::kEmptyValue},
      {99, Page::kList}},
     99,
     199,
     nullptr},
    {"numbers start at 1", {{0, Page::kList}, {-1, Page::kList}}, 0, 100, nullptr},
    {"two outline elements stop the scan",
     {{1, Page::kList}, {2, Page::kTwoOutlines}, {3, Page::kList}},
     0,
     2,
     "song 2: too many #contents_outline(2)"},
};

TEST(LocalMaxIdScanTest, ScansAndRecords) {
  for (const ScanCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Archive a;
    for (const auto& [n, page] : c.pages) a.Store(n, page);
    const size_t records = a.kvs->data().size();

    Error err = a.vesk.UpdateLocalMaxId();
    EXPECT_EQ(a.kvs->gets, c.examined);
    if (c.error != nullptr) {
      EXPECT_EQ(err.Text(), c.error);
      EXPECT_EQ(a.kvs->data().size(), records);  // nothing written
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    std::string expected;
    ASSERT_FALSE(internal::EncodeInt(c.result, &expected));
    EXPECT_EQ(a.kvs->data()["local-max-id"], expected);

    int64_t id = -1;
    ASSERT_FALSE(a.vesk.GetLocalMaxId(&id));
    EXPECT_EQ(id, c.result);
    EXPECT_EQ(a.kvs->gets, c.examined);  // answered from the cache
  }
}

// The remembering scan gives what the full scan gives, on every archive of
// the table, and a second one over the same records parses none of them.
TEST(LocalMaxIdScanTest, RememberingScanAgreesAndSkipsUnchangedRecords) {
  for (const ScanCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Archive a;
    for (const auto& [n, page] : c.pages) a.Store(n, page);
    // The first round has no memo to use and the second has the one the first wrote. A failing
    // scan writes none, so both rounds must give the same error.
    for (int round = 0; round < 2; ++round) {
      int64_t parsed = -1;
      Error err = a.vesk.UpdateLocalMaxIdRemembering(&parsed);
      if (c.error != nullptr) {
        EXPECT_EQ(err.Text(), c.error);
        continue;
      }
      ASSERT_FALSE(err) << err.Text();
      int64_t id = -1;
      ASSERT_FALSE(a.vesk.GetLocalMaxId(&id));
      EXPECT_EQ(id, c.result);
      const int64_t stored = static_cast<int64_t>(
          std::count_if(c.pages.begin(), c.pages.end(), [](auto& p) { return p.first >= 1; }));
      // An upper bound, because empty records and those beyond the stopping point are not parsed:
      // with hits at 1..5 and 106, six are stored but five parsed.
      EXPECT_LE(parsed, round == 0 ? stored : 0);
    }
  }
}

// Records changed in place after a remembering scan: each change is seen,
// exactly as a full scan over a copy sees it, and only changed records are
// parsed again.
TEST(LocalMaxIdScanTest, RememberingScanSeesEveryChangedRecord) {
  struct Change {
    const char* name;
    std::vector<std::pair<int64_t, Page>> pages;  // stored over 1..5 as lists
    int64_t result;
    const char* error;
  };
  const Change kChanges[] = {
      {"a song turns into a nothing-found page", {{5, Page::kNothingFound}}, 4, nullptr},
      {"a nothing-found page turns into a song",
       {{3, Page::kList}, {60, Page::kList}},
       60,
       nullptr},
      {"a page loses its marker", {{4, Page::kNoMarker}, {5, Page::kNeither}}, 2, nullptr},
      {"a record emptied", {{5, Page::kEmptyValue}}, 4, nullptr},
      {"a record damaged", {{2, Page::kUndecodable}}, 0, "song 2: "},
      {"two outlines", {{4, Page::kTwoOutlines}}, 0, "song 4: too many #contents_outline(2)"},
  };
  for (const Change& c : kChanges) {
    SCOPED_TRACE(c.name);
    Archive a;
    // Number 3 starts as a nothing-found page so that one of the changes can turn it into a song.
    for (int64_t n = 1; n <= 5; ++n) a.Store(n, n == 3 ? Page::kNothingFound : Page::kList);
    int64_t parsed = 0;
    ASSERT_FALSE(a.vesk.UpdateLocalMaxIdRemembering(&parsed));
    EXPECT_EQ(parsed, 5);
    for (const auto& [n, page] : c.pages) a.Store(n, page);

    // The copy takes the memo along, but the plain scan consults none, so its result comes from
    // the records alone.
    Archive full;
    for (const auto& [key, value] : a.kvs->data()) full.kvs->data()[key] = value;
    Error fullErr = full.vesk.UpdateLocalMaxId();
    Error err = a.vesk.UpdateLocalMaxIdRemembering(&parsed);
    EXPECT_EQ(err.Text(), fullErr.Text());
    if (c.error != nullptr) {
      // Only the start is fixed here, as the decoder's wording may follow; the comparison with the
      // full scan covers the whole text.
      EXPECT_TRUE(err.Text().starts_with(c.error)) << err.Text();
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    int64_t id = -1, fullId = -2;
    ASSERT_FALSE(a.vesk.GetLocalMaxId(&id));
    ASSERT_FALSE(full.vesk.GetLocalMaxId(&fullId));
    EXPECT_EQ(id, c.result);
    EXPECT_EQ(id, fullId);
    int64_t changed = 0;
    // An emptied record is settled as a miss before any hash or parse, so it adds nothing to the
    // expected count.
    for (const auto& [n, page] : c.pages) changed += page != Page::kEmptyValue;
    EXPECT_EQ(parsed, changed);
  }
}

// Verdicts a caller passes for records it stored are taken as the kept
// memo's are: only under the bytes they were given for.
TEST(LocalMaxIdScanTest, KnownVerdictsCountOnlyForTheBytesTheyName) {
  Archive a;
  for (int64_t n = 1; n <= 4; ++n) a.Store(n, Page::kList);
  ScanMemo known;
  for (int64_t n = 1; n <= 3; ++n) {
    known.Put(n, ScanMemo::Of(a.kvs->data()["no" + std::to_string(n)]), ScanMemo::Verdict::kHit);
  }
  // A verdict that would be wrong, but for other bytes than no4 holds.
  known.Put(4, ScanMemo::Of("other bytes"), ScanMemo::Verdict::kMiss);
  int64_t parsed = 0, id = 0;
  ASSERT_FALSE(a.vesk.UpdateLocalMaxIdRemembering(&parsed, &known));
  EXPECT_EQ(parsed, 1);  // no4 alone
  ASSERT_FALSE(a.vesk.GetLocalMaxId(&id));
  // Had the verdict for the other bytes been taken, number 4 would be a miss and the result 3.
  EXPECT_EQ(id, 4);
  // What was taken from them is kept for the next scan.
  ASSERT_FALSE(a.vesk.UpdateLocalMaxIdRemembering(&parsed));
  EXPECT_EQ(parsed, 0);
}

TEST(LocalMaxIdScanTest, AMemoOfAnotherFormIsIgnored) {
  // The last value is built from counted pieces because a string made from a plain literal would
  // end at its first zero byte.
  for (const std::string& bad : {std::string(""), std::string("\x09"), std::string("\x01xyz"),
                                 std::string(1, '\x01') + std::string(24, '\0') + "\x07"}) {
    Archive a;
    a.Store(1, Page::kList);
    a.Store(2, Page::kList);
    a.kvs->data()["local-max-id-memo"] = bad;
    int64_t parsed = 0, id = 0;
    ASSERT_FALSE(a.vesk.UpdateLocalMaxIdRemembering(&parsed));
    // Both records are parsed, so no verdict came from the memo, and the scan still succeeds.
    EXPECT_EQ(parsed, 2);
    ASSERT_FALSE(a.vesk.GetLocalMaxId(&id));
    EXPECT_EQ(id, 2);
  }
}

TEST(LocalMaxIdScanTest, ARecordThatDoesNotDecodeStopsTheScanAndIsNamed) {
  Archive a;
  a.Store(1, Page::kList);
  a.Store(3, Page::kUndecodable);
  a.Store(4, Page::kList);
  Song decoded(3, nullptr);
  // Decoding the same bytes directly supplies the expected message, so the test does not depend on
  // its wording.
  const Error decodeError = internal::DecodeSong(a.kvs->data()["no3"], &decoded);
  ASSERT_TRUE(decodeError);

  EXPECT_EQ(a.vesk.UpdateLocalMaxId().Text(), "song 3: " + decodeError.Text());
  // Reads 1, 2 and 3; the absent number 2 is only a miss, and number 4 is not reached.
  EXPECT_EQ(a.kvs->gets, 3);
  EXPECT_EQ(a.kvs->data().count("local-max-id"), 0u);
}

TEST(LocalMaxIdScanTest, ErrorsLeaveRecordAndCacheAsTheyWere) {
  struct FailCase {
    const char* name;
    Page page;  // stored under 2, after a hit under 1
    bool failRead, failWrite;
  };
  const FailCase kFails[] = {
      {"two outline elements", Page::kTwoOutlines, false, false},
      {"a record that does not decode", Page::kUndecodable, false, false},
      {"a failing store read", Page::kList, true, false},
      {"a failing store write", Page::kList, false, true},
  };
  const Error kStoreError = Error::New("disk on fire");
  for (const FailCase& c : kFails) {
    SCOPED_TRACE(c.name);
    Archive a;
    a.Store(1, Page::kList);
    a.Store(2, c.page);
    // One byte is the whole encoded integer here: 0x07 reads as 7.
    a.kvs->data()["local-max-id"] = "\x07";
    int64_t id = 0;
    ASSERT_FALSE(a.vesk.GetLocalMaxId(&id));  // cache holds 7
    if (c.failRead) a.kvs->getError = kStoreError;
    if (c.failWrite) a.kvs->setError = kStoreError;

    Error err = a.vesk.UpdateLocalMaxId();
    EXPECT_TRUE(err);
    if (c.failRead || c.failWrite) {
      // Store errors come back as they are, without the song number that a bad record's error
      // gets.
      EXPECT_EQ(err.Text(), kStoreError.Text());
    }
    EXPECT_EQ(a.kvs->data()["local-max-id"], "\x07");
    // Clears the injected read error so that it cannot be what decides the next call.
    a.kvs->getError = Error();
    ASSERT_FALSE(a.vesk.GetLocalMaxId(&id));
    EXPECT_EQ(id, 7);
  }
}

TEST(LocalMaxIdScanTest, UpdateReplacesTheCacheAndWritesAgain) {
  Archive a;
  a.Store(1, Page::kList);
  a.kvs->data()["local-max-id"] = "\x7f";
  int64_t id = 0;
  ASSERT_FALSE(a.vesk.GetLocalMaxId(&id));
  ASSERT_EQ(id, 127);

  ASSERT_FALSE(a.vesk.UpdateLocalMaxId());
  ASSERT_FALSE(a.vesk.GetLocalMaxId(&id));
  EXPECT_EQ(id, 1);
  a.kvs->data().erase("local-max-id");
  // The result is 1 again, equal to the cached value, yet it must be written: the update does not
  // compare with the cache.
  ASSERT_FALSE(a.vesk.UpdateLocalMaxId());
  EXPECT_EQ(a.kvs->data()["local-max-id"], "\x01");
}

// Readers never see a torn value while the cache is replaced under them.
TEST(LocalMaxIdScanTest, ConcurrentReadersSeeOldOrNewValue) {
  Archive a;
  a.Store(2, Page::kList);
  a.kvs->data()["local-max-id"] = "\x7f";
  int64_t id = 0;
  // Fills the cache before any thread starts, so readers begin with 127 and can later see only 2,
  // the scan's result.
  ASSERT_FALSE(a.vesk.GetLocalMaxId(&id));

  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; t++) {
    readers.emplace_back([&] {
      while (!done) {
        int64_t seen = 0;
        if (a.vesk.GetLocalMaxId(&seen) || (seen != 127 && seen != 2)) bad++;
      }
    });
  }
  // EXPECT rather than ASSERT: returning early would destroy threads that are still joinable,
  // which terminates the program.
  for (int i = 0; i < 3; i++) EXPECT_FALSE(a.vesk.UpdateLocalMaxId());
  // Must come before the joins, since readers loop until they see it.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace vesk
