#include "server/handlers/handlers.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/lyric/lyric_cache.h"
#include "tests/support/fixture_archive.h"
#include "tests/support/gunzip.h"
#include "tests/support/memory_kvs.h"

namespace kelo {
namespace {

// Holds no link-preview name, so its output doesn't depend on the request's origin. Blank entries
// leave no trace, as there is no BLANK section.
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
    base::Error err = PageTemplate::Parse("index.html", kPage, &tpl_);
    ASSERT_FALSE(err) << err.Text();
    archive_ = std::make_unique<ArchiveLyricTexts>(df_.get());
    cache_ = std::make_unique<LyricCache>(archive_.get(), 1 << 20, 100);
    // Seeded requests compose through the cache; the expected documents are
    // composed without it.
    handlers_ = std::make_unique<LyricHandlers>(df_.get(), cache_.get(), tpl_.get(), &queue_);
  }

  // The query is stored still percent-encoded, so decoding it is part of what the tests cover. The
  // path doesn't choose the route; serve does that by its `page` flag.
  static net::Request get(std::string query) {
    net::Request r;
    r.method = "GET";
    r.path = "/rlg";
    r.rawQuery = std::move(query);
    return r;
  }

  // Serves `r` as the listeners do, through the asynchronous route with the
  // offloaded work run at once (counted into *offloaded); a failure is
  // raised here as a LyricError, and the response that came with it is left
  // in *failed.
  static net::Response serve(const LyricHandlers& h, const net::Request& r, bool page,
                             net::Response* failed = nullptr, int* offloaded = nullptr) {
    std::optional<net::Response> answer;
    base::Error failure;
    net::Reply reply = [&](net::Response w, base::Error f) {
      answer = std::move(w);
      failure = std::move(f);
    };
    const LyricHandlers::Offload atOnce = [offloaded](std::function<void()> work) {
      if (offloaded != nullptr) ++*offloaded;
      work();
    };
    if (page) {
      h.indexAsync(r, reply, atOnce);
    } else {
      h.generateAsync(r, reply, atOnce);
    }
    if (!answer) throw std::logic_error("no answer yet");
    if (failure) {
      if (failed != nullptr) *failed = std::move(*answer);
      throw LyricError(failure);
    }
    return std::move(*answer);
  }
  net::Response serveJson(const net::Request& r) { return serve(*handlers_, r, false); }

  // The value of the one header `name` of `w`, "<none>" without one and
  // "<twice>" with more.
  static std::string headerOf(const net::Response& w, std::string_view name) {
    std::optional<std::string> found;
    for (const auto& [n, v] : w.headers) {
      if (n != name) continue;
      if (found) return "<twice>";
      found = v;
    }
    return found.value_or("<none>");
  }

  // Composes straight from the archive, past both the handlers and the cache, so that equal bodies
  // show the seed alone decides the document.
  std::string jsonOf(int64_t seed) { return NewLyric(df_.get(), seed)->JSON(); }

  // Members are destroyed in reverse order: the handlers go first, then the queue, cache, archive
  // texts and template they point to, and df_ with its store last.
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
  EXPECT_EQ(headerOf(first, "Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(first.body, jsonOf(42));
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(first.body.back(), '}');
  EXPECT_EQ(queue_.Size(), 0u);  // nothing was taken from the queue
}

// Which seed a request composes with; none when it takes the next queued
// lyric.
TEST_F(HandlersTest, SeedOrQueue) {
  // In a form value "+" stands for a space, so "r=+42" arrives as " 42" and "r=%2B42" as "+42";
  // both scan as 42. A leading line feed (%0A) is refused although a leading space is not.
  // 9223372036854775808 is one above the largest int64_t, so it counts as no seed.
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
  // No case asks for a seed near 1000, so a queued lyric can't pass for one composed from the
  // query. The seven unseeded cases use 1000 to 1006.
  int64_t nextQueued = 1000;
  for (const auto& c : cases) {
    // Read before the next line advances nextQueued: the first unseeded case expects 1000, queues
    // 1000 and leaves 1001 for the next.
    int64_t want = c.seed.value_or(nextQueued);
    if (!c.seed) queue_.Put(NewLyric(df_.get(), nextQueued++));
    EXPECT_EQ(serveJson(c.req).body, jsonOf(want)) << "query: " << c.req.rawQuery;
    // A lyric left behind would be served to the next unseeded case and shift its result.
    EXPECT_EQ(queue_.Size(), 0u) << "query: " << c.req.rawQuery;
  }
}

TEST_F(HandlersTest, FormBodyBeforeQuery) {
  net::Request r = get("r=6");
  r.method = "POST";
  r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  // Both places name a seed, 5 in the body and 6 in the query, so the result tells which one won.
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
  EXPECT_EQ(headerOf(w, "Content-Type"), "text/html; charset=UTF-8");
  EXPECT_EQ(headerOf(w, "Content-Encoding"), "<none>");
  std::string want;
  ASSERT_TRUE(tpl_->Render(*NewLyric(df_.get(), 42), &want));
  EXPECT_EQ(w.body, want);
  EXPECT_EQ(w.body.rfind("<p>42</p>", 0), 0u);
}

// What caches, other sites' scripts and browsers are told: a seeded GET or
// HEAD may be kept and carries a tag of the archive and the seed (and for
// the page the template and the origin it names); a queued lyric or a POST
// never may be kept. The JSON is open to every origin and names its seed as
// text; the page varies with Accept-Encoding.
TEST_F(HandlersTest, CachingAndCrossOriginHeaders) {
  uint64_t archive = 1;
  handlers_->SetArchiveIdentity([&archive] { return archive; });
  // Pages name a request's own Host only where it is allowed.
  handlers_->SetPublicOrigin("", {"example.org"});
  for (bool page : {false, true}) {
    SCOPED_TRACE(page ? "page" : "json");
    net::Request seeded = get("r=-42");
    const net::Response w = serve(*handlers_, seeded, page);
    EXPECT_EQ(headerOf(w, "Cache-Control"), "public, max-age=3600");
    const std::string tag = headerOf(w, "ETag");
    EXPECT_EQ(tag.rfind(page ? "W/\"" : "\"", 0), 0u) << tag;
    EXPECT_EQ(headerOf(w, "Vary"), page ? "Accept-Encoding" : "<none>");
    EXPECT_EQ(headerOf(w, "Access-Control-Allow-Origin"), page ? "<none>" : "*");
    EXPECT_EQ(headerOf(w, "Access-Control-Allow-Credentials"), "<none>");
    EXPECT_EQ(headerOf(w, "X-Kelo-Seed"), page ? "<none>" : "-42");
    if (!page) EXPECT_EQ(headerOf(w, "Access-Control-Expose-Headers"), "X-Kelo-Seed");

    // The same seed again: the same tag; another seed, another origin
    // (page) or another archive: another tag.
    EXPECT_EQ(headerOf(serve(*handlers_, seeded, page), "ETag"), tag);
    EXPECT_NE(headerOf(serve(*handlers_, get("r=42"), page), "ETag"), tag);
    if (page) {
      net::Request elsewhere = seeded;
      elsewhere.headers.emplace_back("Host", "example.org");
      EXPECT_NE(headerOf(serve(*handlers_, elsewhere, page), "ETag"), tag);
    }
    archive = 2;
    EXPECT_NE(headerOf(serve(*handlers_, seeded, page), "ETag"), tag);
    archive = 1;

    // A client that holds it gets 304 with the same headers and no body,
    // without a lyric being composed; any other tag gets the answer.
    for (const char* held : {"*", "\"x\", TAG", "TAG"}) {
      std::string list = held;
      if (size_t at = list.find("TAG"); at != std::string::npos) list.replace(at, 3, tag);
      net::Request conditional = seeded;
      conditional.headers.emplace_back("If-None-Match", list);
      const net::Response held304 = serve(*handlers_, conditional, page);
      EXPECT_EQ(held304.status, 304) << list;
      EXPECT_TRUE(held304.body.empty());
      EXPECT_EQ(headerOf(held304, "ETag"), tag);
      EXPECT_EQ(headerOf(held304, "Cache-Control"), "public, max-age=3600");
      if (!page) EXPECT_EQ(headerOf(held304, "X-Kelo-Seed"), "-42");
    }
    net::Request stale = seeded;
    stale.headers.emplace_back("If-None-Match", "\"0000000000000000\"");
    EXPECT_EQ(serve(*handlers_, stale, page).status, 200);

    // Queued lyrics and POSTs: never kept, no tag, not even for a held one.
    queue_.Put(NewLyric(df_.get(), 7));
    net::Request queued = get("");
    queued.headers.emplace_back("If-None-Match", "*");
    const net::Response fromQueue = serve(*handlers_, queued, page);
    EXPECT_EQ(fromQueue.status, 200);
    EXPECT_EQ(headerOf(fromQueue, "Cache-Control"), "no-store");
    EXPECT_EQ(headerOf(fromQueue, "ETag"), "<none>");
    if (!page) EXPECT_EQ(headerOf(fromQueue, "X-Kelo-Seed"), "7");
    net::Request post = seeded;
    post.method = "POST";
    post.headers.emplace_back("If-None-Match", "*");
    const net::Response posted = serve(*handlers_, post, page);
    EXPECT_EQ(posted.status, 200);
    EXPECT_EQ(headerOf(posted, "Cache-Control"), "no-store");
    EXPECT_EQ(headerOf(posted, "ETag"), "<none>");
  }
}

// A client that takes gzip gets the page gzipped, the same bytes once
// inflated; without Accept-Encoding, or refusing gzip, the page as it is.
// The JSON is never compressed; nor is the page unless asked to be.
TEST_F(HandlersTest, PageIsGzippedOnlyForClientsThatTakeIt) {
  {
    net::Request r = get("r=42");
    r.path = "/";
    r.headers.emplace_back("Accept-Encoding", "gzip");
    EXPECT_EQ(headerOf(serve(*handlers_, r, true), "Content-Encoding"), "<none>");
  }
  handlers_->SetPageGzipLevel(1);
  std::string want;
  ASSERT_TRUE(tpl_->Render(*NewLyric(df_.get(), 42), &want));
  struct {
    const char* acceptEncoding;
    bool gzip;
  } cases[] = {
      {nullptr, false},        {"gzip", true},      {"br, gzip;q=0.5", true},
      {"deflate, GZIP", true}, {"gzip;q=0", false}, {"*", true},
      {"*, gzip;q=0", false},  {"identity", false}, {"x-gzip", true},
      {"gzip;q=0.000", false}, {"gzip;q=2", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.acceptEncoding ? c.acceptEncoding : "(none)");
    net::Request r = get("r=42");
    r.path = "/";
    if (c.acceptEncoding) r.headers.emplace_back("Accept-Encoding", c.acceptEncoding);
    const net::Response w = serve(*handlers_, r, true);
    EXPECT_EQ(headerOf(w, "Content-Encoding"), c.gzip ? "gzip" : "<none>");
    EXPECT_EQ(c.gzip ? testing_support::Gunzip(w.body) : w.body, want);
    r.path = "/rlg";
    const net::Response json = serve(*handlers_, r, false);
    EXPECT_EQ(headerOf(json, "Content-Encoding"), "<none>");
    EXPECT_EQ(json.body, jsonOf(42));
  }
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

// Whatever else a composition raises (running out of memory, above all)
// abandons its request as a LyricError does, and never the process.
TEST_F(HandlersTest, AnyRaiseOfACompositionAbandonsOnlyItsRequest) {
  struct Exhausted : ArchiveLyricTexts {
    using ArchiveLyricTexts::ArchiveLyricTexts;
    void Read(int64_t, std::vector<LyricText>*) override { throw std::bad_alloc(); }
  } texts(df_.get());
  LyricHandlers h(df_.get(), &texts, tpl_.get(), &queue_);
  for (bool page : {false, true}) {
    SCOPED_TRACE(page ? "page" : "json");
    try {
      serve(h, get("r=1"), page);
      ADD_FAILURE() << "no raise";
    } catch (const LyricError& e) {
      EXPECT_NE(e.error().Text().find("bad_alloc"), std::string::npos) << e.what();
    }
  }
  // The handlers still answer the next request.
  EXPECT_EQ(serveJson(get("r=42")).body, jsonOf(42));
}

// Composing at once from the cache reads the archive's maximum first: when
// that fails the request fails at once, with the store's error, and is not
// handed on to be composed again through the cache.
TEST_F(HandlersTest, AMaximumThatCannotBeReadFailsAtOnceWithoutComposingAgain) {
  auto fresh = std::make_unique<testing_support::MemoryKVS>();
  testing_support::WriteFixtureSongs(fresh.get());
  vesk::Vesk noMax(std::move(fresh));
  ArchiveLyricTexts texts(&noMax);
  LyricCache cache(&texts, 1 << 20, 100);
  LyricHandlers h(&noMax, &cache, tpl_.get(), &queue_);
  h.ComposeAtOnceFrom(&cache);
  for (bool page : {false, true}) {
    SCOPED_TRACE(page ? "page" : "json");
    int offloaded = 0;
    try {
      serve(h, get("r=1"), page, nullptr, &offloaded);
      ADD_FAILURE() << "no raise";
    } catch (const LyricError& e) {
      EXPECT_TRUE(e.error().IsKeyNotFound()) << e.what();
    }
    EXPECT_EQ(offloaded, 0);
  }
}

}  // namespace
}  // namespace kelo
