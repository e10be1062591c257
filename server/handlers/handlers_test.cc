#include "server/handlers/handlers.h"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "server/lyric/lyric_cache.h"
#include "tests/support/fixture_archive.h"
#include "tests/support/memory_kvs.h"

namespace kelo {
namespace {

constexpr char kPage[] =
    "{{%AUTOESCAPE context=\"HTML\"}}<p>{{SEED}}</p>"
    "{{#LINE}}{{#TEXT}}<li>{{BODY}}</li>{{/TEXT}}{{/LINE}}";

class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto kvs = std::make_unique<testing_support::MemoryKVS>();
    kvs_ = kvs.get();
    testing_support::WriteFixtureSongs(kvs_);
    testing_support::WriteLocalMaxId(kvs_, testing_support::kFixtureMaxId);
    df_ = std::make_unique<vesk::Vesk>(std::move(kvs));
    vesk::Error err = PageTemplate::Parse("index.html", kPage, &tpl_);
    ASSERT_FALSE(err) << err.Text();
    archive_ = std::make_unique<ArchiveLyricTexts>(df_.get());
    cache_ = std::make_unique<LyricCache>(archive_.get(), 1 << 20, 100);
    // Seeded requests compose through the cache; the expected documents are
    // composed without it.
    handlers_ = std::make_unique<LyricHandlers>(df_.get(), cache_.get(), tpl_.get(), &queue_);
  }

  static net::Request get(std::string query) {
    net::Request r;
    r.method = "GET";
    r.path = "/rlg";
    r.rawQuery = std::move(query);
    return r;
  }

  // Serves `r` as the listeners do, through the asynchronous route with the
  // offloaded work run at once; a failure is raised here, and the response
  // that came with it is left in *failed.
  static net::Response serve(const LyricHandlers& h, const net::Request& r, bool page,
                             net::Response* failed = nullptr) {
    std::optional<net::Response> answer;
    std::exception_ptr failure;
    net::Reply reply = [&](net::Response w, std::exception_ptr f) {
      answer = std::move(w);
      failure = f;
    };
    const LyricHandlers::Offload atOnce = [](std::function<void()> work) { work(); };
    if (page) {
      h.indexAsync(r, reply, atOnce);
    } else {
      h.generateAsync(r, reply, atOnce);
    }
    if (!answer) throw std::logic_error("no answer yet");
    if (failure) {
      if (failed != nullptr) *failed = std::move(*answer);
      std::rethrow_exception(failure);
    }
    return std::move(*answer);
  }
  net::Response serveJson(const net::Request& r) { return serve(*handlers_, r, false); }

  std::string jsonOf(int64_t seed) { return NewLyric(df_.get(), seed)->JSON(); }

  testing_support::MemoryKVS* kvs_ = nullptr;
  std::unique_ptr<vesk::Vesk> df_;
  std::unique_ptr<PageTemplate> tpl_;
  std::unique_ptr<ArchiveLyricTexts> archive_;
  std::unique_ptr<LyricCache> cache_;
  LyricQueue queue_{kRandomLyricCapacity};
  std::unique_ptr<LyricHandlers> handlers_;
};

TEST_F(HandlersTest, SeededJsonIsTheLyricOfTheSeed) {
  net::Response first = serveJson(get("r=42"));
  net::Response second = serveJson(get("r=42"));
  EXPECT_EQ(first.status, 200);
  ASSERT_EQ(first.headers.size(), 1u);
  EXPECT_EQ(first.headers[0].first, "Content-Type");
  EXPECT_EQ(first.headers[0].second, "application/json; charset=UTF-8");
  EXPECT_EQ(first.body, jsonOf(42));
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(first.body.back(), '}');
  EXPECT_EQ(queue_.Size(), 0u);  // nothing was taken from the queue
}

// Which seed a request composes with; none when it takes the next queued
// lyric.
TEST_F(HandlersTest, SeedOrQueue) {
  struct {
    net::Request req;
    std::optional<int64_t> seed;
  } cases[] = {
      {get("r=42"), 42},
      {get("r=-42"), -42},
      {get("r=42abc"), 42},
      {get("r=%2042"), 42},
      {get("r=+42"), 42},
      {get("r=%2B42"), 42},
      {get("r=1&r=2"), 1},
      {get(""), std::nullopt},
      {get("r="), std::nullopt},
      {get("r=abc"), std::nullopt},
      {get("r=-"), std::nullopt},
      {get("r=9223372036854775808"), std::nullopt},
      {get("r=%0A42"), std::nullopt},
      {get("x=42"), std::nullopt},
  };
  int64_t nextQueued = 1000;
  for (const auto& c : cases) {
    int64_t want = c.seed.value_or(nextQueued);
    if (!c.seed) queue_.Put(NewLyric(df_.get(), nextQueued++));
    EXPECT_EQ(serveJson(c.req).body, jsonOf(want)) << "query: " << c.req.rawQuery;
    EXPECT_EQ(queue_.Size(), 0u) << "query: " << c.req.rawQuery;
  }
}

TEST_F(HandlersTest, FormBodyBeforeQuery) {
  net::Request r = get("r=6");
  r.method = "POST";
  r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  r.body = "r=5";
  EXPECT_EQ(serveJson(r).body, jsonOf(5));
}

TEST_F(HandlersTest, QueuedLyricsInOrder) {
  queue_.Put(NewLyric(df_.get(), 7));
  queue_.Put(NewLyric(df_.get(), 8));
  EXPECT_EQ(serveJson(get("")).body, jsonOf(7));
  EXPECT_EQ(serveJson(get("")).body, jsonOf(8));
}

TEST_F(HandlersTest, PageOfTheSameLyric) {
  net::Request r = get("r=42");
  r.path = "/";
  net::Response w = serve(*handlers_, r, true);
  EXPECT_EQ(w.status, 200);
  ASSERT_EQ(w.headers.size(), 1u);
  EXPECT_EQ(w.headers[0].second, "text/html; charset=UTF-8");
  std::string want;
  ASSERT_TRUE(tpl_->Render(*NewLyric(df_.get(), 42), &want));
  EXPECT_EQ(w.body, want);
  EXPECT_EQ(w.body.rfind("<p>42</p>", 0), 0u);
}

// A composition that raises abandons the request with nothing written.
TEST_F(HandlersTest, RaisingCompositionWritesNothing) {
  auto fresh = std::make_unique<testing_support::MemoryKVS>();
  testing_support::WriteFixtureSongs(fresh.get());
  vesk::Vesk noMax(std::move(fresh));
  ArchiveLyricTexts texts(&noMax);
  LyricHandlers h(&noMax, &texts, tpl_.get(), &queue_);
  for (bool page : {false, true}) {
    net::Response w;
    try {
      serve(h, get("r=1"), page, &w);
      ADD_FAILURE() << "no raise";
    } catch (const LyricError& e) {
      EXPECT_TRUE(e.error().IsKeyNotFound());
    }
    EXPECT_TRUE(w.headers.empty());
    EXPECT_TRUE(w.body.empty());
  }
}

}  // namespace
}  // namespace kelo
