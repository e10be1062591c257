// The read cache is invisible: over several archives and thousands of seeds,
// the served JSON document and page are the same byte for byte whether
// lyrics are composed without the cache, with one that holds the whole
// archive, or with one too small for it that keeps evicting; and whether the
// asynchronous routes compose at once from what the cache holds or hand the
// work on.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/handlers/handlers.h"
#include "server/handlers/page_template.h"
#include "server/lyric/lyric.h"
#include "server/lyric/lyric_cache.h"
#include "store/leveldb_adapter.h"
#include "tests/support/temp_dir.h"
#include "vesk/internal/keys.h"
#include "vesk/internal/record_codec.h"
#include "vesk/song.h"
#include "vesk/vesk.h"

#ifdef KELO_BENCH_ARCHIVE
#include "bench/archive_fixture.h"
#endif

namespace kelo {
namespace {

struct Entry {
  std::string title;
  std::optional<std::string> lyric;  // none: the entry has no lyric
};

void writeSong(vesk::KVS* kvs, int64_t n, const std::vector<Entry>& entries, size_t pageBytes) {
  vesk::Song song(n, nullptr);
  song.HTML = std::string(pageBytes, 'p');
  song.Received = 1380000000 + n;
  song.Entries.emplace();
  for (const Entry& e : entries) {
    auto entry = std::make_unique<vesk::SongEntry>();
    entry->Title = e.title;
    entry->HasLyric = e.lyric.has_value();
    if (e.lyric) entry->AttachLyric(std::make_shared<vesk::SongLyric>(*e.lyric));
    song.Entries->push_back(std::move(entry));
  }
  base::Error err = song.UpdateSong2(kvs);
  ASSERT_FALSE(err) << err.Text();
}

std::string manyLines(int lines, const std::string& stem) {
  std::string out;
  for (int i = 0; i < lines; ++i) out += stem + std::to_string(i) + (i % 7 == 6 ? "\n\n" : "\n");
  return out;
}

// Every awkward kind of song, repeated over 60 numbers with gaps between.
void writeAwkwardArchive(vesk::KVS* kvs) {
  for (int64_t n = 1; n <= 60; ++n) {
    switch (n % 12) {
      case 0:  // a gap
        break;
      case 1:  // one-line texts, beside white space only and a text of one usable line
        writeSong(kvs, n,
                  {{"一行", "ただひとつ"}, {"空白", " \xE3\x80\x80\n\t\n"}, {"二", "a\n \nb"}},
                  200);
        break;
      case 2:  // a 1 MB page
        writeSong(kvs, n, {{"大きい頁", manyLines(30, "頁の歌")}}, 1 << 20);
        break;
      case 3:  // no entries, or entries without lyrics
        writeSong(kvs, n, n % 2 ? std::vector<Entry>{} : std::vector<Entry>{{"インスト", {}}}, 300);
        break;
      case 4: {  // claims lyrics whose records are gone
        writeSong(kvs, n, {{"消えた", "読めない\n歌"}, {"残る", "残った\n行"}}, 300);
        ASSERT_FALSE(kvs->Delete(vesk::internal::LyricKey(n, 0)));
        break;
      }
      case 5:  // a song record that does not decode
        ASSERT_FALSE(kvs->Set(vesk::internal::SongKey(n), "\xa3zz"));
        break;
      case 6: {  // a lyric record that does not decode
        writeSong(kvs, n, {{"壊れ", "x\ny"}, {"無事", manyLines(9, "無事な行")}}, 300);
        ASSERT_FALSE(kvs->Set(vesk::internal::LyricKey(n, 0),
                              "\x81\xa4"
                              "Body\xdb\xff\xff"));
        break;
      }
      case 7:  // an entry list claiming four billion entries
        ASSERT_FALSE(kvs->Set(vesk::internal::SongKey(n), std::string("\x81\xa7"
                                                                      "Entries\xdd\xff\xff\xff\xff",
                                                                      13)));
        break;
      case 8:  // a huge text, bigger than a small cache keeps
        writeSong(kvs, n, {{"長大", manyLines(8000, "とても長い歌の行")}}, 300);
        break;
      case 9:  // one line of 256 KB; keys that are no record of any song
        if (n == 45) {
          writeSong(kvs, n, {{"一行の巨大", std::string(1 << 18, 'x') + "\n" + manyLines(3, "後")}},
                    300);
          ASSERT_FALSE(kvs->Set("no0" + std::to_string(n),
                                "\x81\xa7"
                                "Entries\x90"));
          ASSERT_FALSE(kvs->Set(vesk::internal::SongKey(n) + "-lyric00",
                                "\x81\xa4"
                                "Body\xa1y"));
          ASSERT_FALSE(kvs->Set(vesk::internal::LyricKey(n + 100, 0),
                                "\x81\xa4"
                                "Body\xa1z"));
          break;
        }
        [[fallthrough]];
      default:  // ordinary songs of a few texts
        writeSong(kvs, n,
                  {{"歌" + std::to_string(n), manyLines(static_cast<int>(5 + n % 23), "行")},
                   {"<title> & \"quoted\"", manyLines(static_cast<int>(1 + n % 4), "\t短い ")},
                   {"無", {}}},
                  2000);
        break;
    }
  }
  std::string max;
  ASSERT_FALSE(vesk::internal::EncodeInt(64, &max));
  ASSERT_FALSE(kvs->Set(vesk::internal::kLocalMaxIdKey, max));
}

class CacheDifferentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::unique_ptr<vesk::KVS> kvs;
    ASSERT_FALSE(OpenLevelDB(dir_.Sub("kelo.db"), true, &kvs));
    kvs_ = kvs.get();
    df_ = std::make_unique<vesk::Vesk>(std::move(kvs));
    base::Error err = PageTemplate::Load(KELO_SOURCE_DIR "/tmpl/index.html", &tpl_);
    ASSERT_FALSE(err) << err.Text();
  }
  void TearDown() override { EXPECT_FALSE(df_->Close()); }

  std::pair<std::string, std::string> served(int64_t seed, LyricTexts* texts) {
    std::unique_ptr<Lyric> lyric =
        texts == nullptr ? NewLyric(df_.get(), seed) : NewLyric(df_.get(), seed, texts);
    std::string page;
    EXPECT_TRUE(tpl_->Render(*lyric, &page));
    if (texts == nullptr) {
      // The page's own dictionary answers as the engine's would, with the
      // link-preview URLs and without.
      std::string reference;
      EXPECT_TRUE(tpl_->RenderThroughEngineDictionary(*lyric, {}, &reference));
      EXPECT_EQ(page, reference) << "seed " << seed;
      std::string withUrls;
      reference.clear();
      EXPECT_TRUE(tpl_->Render(*lyric, "http://kelo.test", &withUrls));
      EXPECT_TRUE(tpl_->RenderThroughEngineDictionary(*lyric, "http://kelo.test", &reference));
      EXPECT_EQ(withUrls, reference) << "seed " << seed;
    }
    return {lyric->JSON(), std::move(page)};
  }

  // The JSON document and page that the asynchronous routes answer for
  // `seed`, composing at once from `cache` where it can; *handedOn counts
  // the compositions that went to the offload instead.
  std::pair<std::string, std::string> servedAsync(int64_t seed, LyricCache* cache, int* handedOn) {
    LyricQueue unused(1);
    LyricHandlers handlers(df_.get(), cache, tpl_.get(), &unused);
    handlers.ComposeAtOnceFrom(cache);
    const LyricHandlers::Offload offload = [handedOn](std::function<void()> work) {
      ++*handedOn;
      work();
    };
    net::Request request;
    request.method = "GET";
    request.rawQuery = "r=" + std::to_string(seed);
    std::pair<std::string, std::string> bodies;
    auto into = [](std::string* body) {
      return [body](net::Response response, base::Error failure) {
        EXPECT_FALSE(failure) << failure.Text();
        *body = std::move(response.body);
      };
    };
    handlers.generateAsync(request, into(&bodies.first), offload);
    handlers.indexAsync(request, into(&bodies.second), offload);
    return bodies;
  }

  // Serves `seeds` seeds without a cache, then through a cache holding the
  // whole archive (filled by the pick's misses, and by one scan of the
  // store), and through a small one that evicts, and compares.
  void expectInvisible(int64_t seeds, size_t smallBudget) {
    int64_t maxId = 0;
    ASSERT_FALSE(df_->GetLocalMaxId(&maxId));
    std::vector<std::pair<std::string, std::string>> want;
    for (int64_t seed = 0; seed < seeds; ++seed) want.push_back(served(seed * 7919 - 500, nullptr));

    ArchiveLyricTexts archive(df_.get());
    LyricCache whole(&archive, size_t{1} << 30, maxId + 1);
    for (int64_t seed = 0; seed < seeds; ++seed) {
      ASSERT_EQ(served(seed * 7919 - 500, &whole), want[seed]) << "whole, seed #" << seed;
    }
    // Twice: the second round is served from what the first one kept.
    for (int64_t seed = 0; seed < seeds; ++seed) {
      ASSERT_EQ(served(seed * 7919 - 500, &whole), want[seed]) << "whole again, seed #" << seed;
    }
    const LyricCache::Stats full = whole.stats();
    EXPECT_GT(full.hits, full.misses);
    EXPECT_EQ(full.evictions, 0u);
    // Held whole, the archive serves every seed at once.
    int handedOn = 0;
    for (int64_t seed = 0; seed < seeds; ++seed) {
      ASSERT_EQ(servedAsync(seed * 7919 - 500, &whole, &handedOn), want[seed])
          << "at once, seed #" << seed;
    }
    EXPECT_EQ(handedOn, 0);

    // Filled by one pass over the store, the cache never misses.
    LyricCache scanned(&archive, size_t{1} << 30, maxId + 1);
    EXPECT_GT(scanned.WarmUp(0, maxId), 0);
    EXPECT_EQ(scanned.stats().entries, static_cast<size_t>(maxId + 1));
    for (int64_t seed = 0; seed < seeds; ++seed) {
      ASSERT_EQ(served(seed * 7919 - 500, &scanned), want[seed]) << "scanned, seed #" << seed;
    }
    EXPECT_EQ(scanned.stats().misses, 0u);

    for (bool warm : {false, true}) {
      SCOPED_TRACE(warm ? "small, warmed by a scan" : "small");
      LyricCache small(&archive, smallBudget, maxId + 1);
      if (warm) small.WarmUp(0, maxId);
      for (int64_t seed = 0; seed < seeds; ++seed) {
        ASSERT_EQ(served(seed * 7919 - 500, &small), want[seed]) << "small, seed #" << seed;
      }
      const LyricCache::Stats s = small.stats();
      EXPECT_GT(s.evictions, 0u);
      EXPECT_GT(s.hits, 0u);
      EXPECT_LE(s.bytes, s.budget);
      // Too small for the archive: some seeds are composed at once, the
      // others handed on, and all give the same documents.
      int handedOnSmall = 0;
      for (int64_t seed = 0; seed < seeds; ++seed) {
        ASSERT_EQ(servedAsync(seed * 7919 - 500, &small, &handedOnSmall), want[seed])
            << "small at once, seed #" << seed;
      }
      EXPECT_GT(handedOnSmall, 0);
      EXPECT_LT(handedOnSmall, 2 * seeds);
    }
  }

  testing_support::TempDir dir_;
  vesk::KVS* kvs_ = nullptr;
  std::unique_ptr<vesk::Vesk> df_;
  std::unique_ptr<PageTemplate> tpl_;
};

TEST_F(CacheDifferentialTest, AwkwardArchive) {
  ASSERT_NO_FATAL_FAILURE(writeAwkwardArchive(kvs_));
  expectInvisible(2000, 12000);
}

#ifdef KELO_BENCH_ARCHIVE
TEST_F(CacheDifferentialTest, BenchArchive) {
  base::Error err = bench::WriteArchive(kvs_, 150);
  ASSERT_FALSE(err) << err.Text();
  expectInvisible(1000, 600000);
}
#endif

}  // namespace
}  // namespace kelo
