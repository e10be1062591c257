#include "server/handlers/card_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/lyric/lyric.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;

// Replies as they arrive, from any thread.
class Replies {
 public:
  net::Reply Add() {
    std::lock_guard lock(mutex_);
    slots_.emplace_back();
    size_t i = slots_.size() - 1;
    return [this, i](net::Response response, base::Error failure) {
      std::lock_guard held(mutex_);
      slots_[i].done = true;
      slots_[i].response = std::move(response);
      slots_[i].failure = failure;
      changed_.notify_all();
    };
  }
  // Waits (boundedly) for reply i; false when it did not come.
  bool Wait(size_t i) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return slots_[i].done; });
  }
  bool Done(size_t i) {
    std::lock_guard lock(mutex_);
    return slots_[i].done;
  }
  net::Response Response(size_t i) {
    std::lock_guard lock(mutex_);
    return slots_[i].response;
  }
  bool Failed(size_t i) {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(slots_[i].failure);
  }

 private:
  struct Slot {
    bool done = false;
    net::Response response;
    base::Error failure;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Slot> slots_;
};

// Compares names exactly, letter case included, and gives a marker for a missing header so that it
// differs from one with an empty value.
std::string header(const net::Response& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<absent>";
}

// An empty `ifNoneMatch` adds no header at all.
net::Request get(std::string path, std::string ifNoneMatch = "") {
  net::Request r;
  r.method = "GET";
  r.path = std::move(path);
  if (!ifNoneMatch.empty()) r.headers.emplace_back("If-None-Match", std::move(ifNoneMatch));
  return r;
}

// A request as a listener gives it, whose client may hang up.
net::Request leaving(std::string path, std::shared_ptr<std::atomic<bool>>* gone) {
  net::Request r = get(std::move(path));
  *gone = std::make_shared<std::atomic<bool>>(false);
  r.gone = *gone;
  return r;
}

// A renderer that counts its calls and, while gated, holds them until the
// gate opens.
class FakeRenderer {
 public:
  // The returned function captures `this`, so the FakeRenderer has to outlive the handler that
  // holds it; the tests declare it first for that.
  CardHandler::Renderer Renderer() {
    return [this](int64_t seed, std::string_view text) {
      std::unique_lock lock(mutex_);
      // Counted before the gate, so WaitForCalls(1) returns while the first render is still held
      // there.
      ++calls_;
      entered_.notify_all();
      // Waiting releases the mutex, so Open and Calls can still get in while a render is held.
      opened_.wait(lock, [this] { return !gated_; });
      return "PNG:" + std::to_string(seed) + ":" + std::string(text);
    };
  }
  void Gate() {
    std::lock_guard lock(mutex_);
    gated_ = true;
  }
  void Open() {
    std::lock_guard lock(mutex_);
    gated_ = false;
    opened_.notify_all();
  }
  bool WaitForCalls(int n) {
    std::unique_lock lock(mutex_);
    return entered_.wait_for(lock, 10s, [&] { return calls_ >= n; });
  }
  int Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable entered_, opened_;
  bool gated_ = false;
  int calls_ = 0;
};

std::string lyricOf(int64_t seed) { return "lyric " + std::to_string(seed); }

TEST(CardHandlerTest, AnythingButACardAddressIs404WithoutRendering) {
  FakeRenderer fake;
  int composed = 0;
  CardHandler handler([&composed](int64_t seed) { return ++composed, lyricOf(seed); }, {},
                      fake.Renderer());
  constexpr const char* kPaths[] = {"/card/",
                                    "/card/x.png",
                                    "/card/+1.png",
                                    "/card/01.png",
                                    "/card/1",
                                    "/card/1.png/",
                                    "/card/99999999999999999999.png"};
  Replies replies;
  for (size_t i = 0; i < std::size(kPaths); ++i) {
    handler.Serve(get(kPaths[i]), replies.Add());
    ASSERT_TRUE(replies.Done(i)) << kPaths[i];  // answered at once
    EXPECT_EQ(replies.Response(i).status, 404) << kPaths[i];
  }
  // A card has one address: "/card/42.png" spelled with escapes (as
  // "/card/%34%32.png" or "/card/42%2epng" decode to it) or with a query is
  // another address of the same card.
  struct Other {
    bool encoded;
    const char* query;
  };
  constexpr Other kOthers[] = {{true, ""}, {false, "x=1"}, {false, "q"}, {false, "&"}};
  size_t i = std::size(kPaths);
  for (const Other& o : kOthers) {
    SCOPED_TRACE(std::string(o.encoded ? "encoded" : "plain") + " ?" + o.query);
    net::Request r = get("/card/42.png");
    r.pathEncoded = o.encoded;
    r.rawQuery = o.query;
    handler.Serve(r, replies.Add());
    ASSERT_TRUE(replies.Done(i));
    EXPECT_EQ(replies.Response(i++).status, 404);
  }
  EXPECT_EQ(composed, 0);
  EXPECT_EQ(fake.Calls(), 0);
}

TEST(CardHandlerTest, RendersOnceThenAnswersFromTheCacheWithValidators) {
  FakeRenderer fake;
  CardHandler handler(lyricOf, {}, fake.Renderer());
  Replies replies;
  handler.Serve(get("/card/-9.png"), replies.Add());
  ASSERT_TRUE(replies.Wait(0));
  const net::Response first = replies.Response(0);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "PNG:-9:lyric -9");
  EXPECT_EQ(header(first, "Content-Type"), "image/png");
  EXPECT_EQ(header(first, "Cache-Control"), kCardCacheControl);
  const std::string etag = header(first, "ETag");
  ASSERT_NE(etag, "<absent>");

  handler.Serve(get("/card/-9.png"), replies.Add());
  ASSERT_TRUE(replies.Done(1));  // from the cache, on this thread
  EXPECT_EQ(replies.Response(1).body, first.body);
  EXPECT_EQ(header(replies.Response(1), "ETag"), etag);

  // The first tag does not match, and the second does once its weak mark is dropped, so this
  // covers both the splitting of the list and the weak form.
  handler.Serve(get("/card/-9.png", "\"other\", W/" + etag), replies.Add());
  ASSERT_TRUE(replies.Done(2));
  EXPECT_EQ(replies.Response(2).status, 304);
  EXPECT_EQ(replies.Response(2).body, "");
  EXPECT_EQ(header(replies.Response(2), "ETag"), etag);

  EXPECT_EQ(fake.Calls(), 1);
  CardHandler::Stats s = handler.stats();
  EXPECT_EQ(s.rendered, 1u);
  // The full answer and the 304 both came from the cache; the first request was a miss and counts
  // as rendered only.
  EXPECT_EQ(s.cached, 2u);
  EXPECT_EQ(s.refused, 0u);
}

// One thread rendering, room for one more in the queue: a third card is
// refused at once with Retry-After, while requests for a card already on its
// way wait for that render instead of taking room.
TEST(CardHandlerTest, FullQueueRefusesWith503AndSameCardRendersOnce) {
  FakeRenderer fake;
  fake.Gate();
  CardHandler handler(lyricOf, {.threads = 1, .queue = 1, .cacheBytes = 1 << 20, .niceness = 0},
                      fake.Renderer());
  Replies replies;
  handler.Serve(get("/card/1.png"), replies.Add());  // 0: rendering
  // The only thread must have taken card 1 off the queue before card 2 is sent. Otherwise card 1
  // could still fill the single place and card 2 would be refused.
  ASSERT_TRUE(fake.WaitForCalls(1));
  handler.Serve(get("/card/2.png"), replies.Add());  // 1: queued
  handler.Serve(get("/card/1.png"), replies.Add());  // 2: joins the render of 1
  handler.Serve(get("/card/3.png"), replies.Add());  // 3: no room
  // A refusal is answered inside Serve, so no wait is needed even though the gate is still shut.
  ASSERT_TRUE(replies.Done(3));
  EXPECT_EQ(replies.Response(3).status, 503);
  EXPECT_EQ(header(replies.Response(3), "Retry-After"), kCardRetryAfter);
  EXPECT_FALSE(replies.Done(0));
  EXPECT_FALSE(replies.Done(2));

  fake.Open();
  for (size_t i : {0, 1, 2}) {
    ASSERT_TRUE(replies.Wait(i)) << i;
    EXPECT_EQ(replies.Response(i).status, 200) << i;
  }
  EXPECT_EQ(replies.Response(2).body, "PNG:1:lyric 1");
  // Three requests were answered by two renders, since requests 0 and 2 shared the one for card 1.
  EXPECT_EQ(fake.Calls(), 2);
  EXPECT_EQ(handler.stats().refused, 1u);
  EXPECT_EQ(handler.stats().rendered, 2u);

  // Once there is room again the refused card is drawn.
  handler.Serve(get("/card/3.png"), replies.Add());
  // Index 4 is the fifth Add; slot 3 still holds the earlier refusal.
  ASSERT_TRUE(replies.Wait(4));
  EXPECT_EQ(replies.Response(4).status, 200);
}

// A render whose clients have all hung up is not drawn: neither when a
// thread comes to it nor when a new card needs its room in the queue. One
// client still there keeps it.
TEST(CardHandlerTest, RendersForClientsThatLeftAreDropped) {
  FakeRenderer fake;
  fake.Gate();
  CardHandler handler(lyricOf, {.threads = 1, .queue = 2, .cacheBytes = 1 << 20, .niceness = 0},
                      fake.Renderer());
  Replies replies;
  std::shared_ptr<std::atomic<bool>> gone[5];
  handler.Serve(leaving("/card/1.png", &gone[0]), replies.Add());  // 0: rendering
  ASSERT_TRUE(fake.WaitForCalls(1));
  handler.Serve(leaving("/card/2.png", &gone[1]), replies.Add());  // 1: queued, will leave
  handler.Serve(leaving("/card/2.png", &gone[2]), replies.Add());  // 2: the same, will leave
  handler.Serve(leaving("/card/3.png", &gone[3]), replies.Add());  // 3: queued, one stays
  handler.Serve(leaving("/card/3.png", &gone[4]), replies.Add());  // 4: stays
  gone[1]->store(true);
  gone[2]->store(true);
  gone[3]->store(true);
  // The queue is full (2 and 3), but 2 is nobody's any more: 4's room.
  handler.Serve(get("/card/4.png"), replies.Add());  // 5
  EXPECT_FALSE(replies.Done(5));
  ASSERT_TRUE(replies.Done(1));
  ASSERT_TRUE(replies.Done(2));
  EXPECT_TRUE(replies.Failed(1));
  EXPECT_FALSE(replies.Done(3));
  // Queue full with 3 (wanted) and 4 (no way to tell): refused.
  handler.Serve(get("/card/5.png"), replies.Add());  // 6
  ASSERT_TRUE(replies.Done(6));
  EXPECT_EQ(replies.Response(6).status, 503);

  // 1 leaves while it renders: that one is drawn all the same.
  gone[0]->store(true);
  fake.Open();
  for (size_t i : {3, 4, 5}) {
    ASSERT_TRUE(replies.Wait(i)) << i;
  }
  EXPECT_EQ(replies.Response(4).body, "PNG:3:lyric 3");
  EXPECT_EQ(replies.Response(5).body, "PNG:4:lyric 4");
  EXPECT_EQ(fake.Calls(), 3);
  EXPECT_EQ(handler.stats().abandoned, 1u);

  // All of a queued card's clients leave before a thread is free.
  fake.Gate();
  std::shared_ptr<std::atomic<bool>> later[2];
  handler.Serve(leaving("/card/7.png", &later[0]), replies.Add());  // 7: rendering
  ASSERT_TRUE(fake.WaitForCalls(4));
  handler.Serve(leaving("/card/8.png", &later[1]), replies.Add());  // 8: queued
  later[1]->store(true);
  fake.Open();
  ASSERT_TRUE(replies.Wait(7));
  ASSERT_TRUE(replies.Wait(8));
  EXPECT_TRUE(replies.Failed(8));
  EXPECT_EQ(fake.Calls(), 4);
  EXPECT_EQ(handler.stats().abandoned, 2u);
}

TEST(CardHandlerTest, FailuresReachEveryWaiterAndAreNotCached) {
  int calls = 0;
  FakeRenderer fake;
  CardHandler handler(
      [&calls](int64_t) -> std::string {
        ++calls;
        throw LyricError(base::Error::New("archive gone"));
      },
      {}, fake.Renderer());
  Replies replies;
  handler.Serve(get("/card/5.png"), replies.Add());
  ASSERT_TRUE(replies.Wait(0));
  EXPECT_TRUE(replies.Failed(0));
  handler.Serve(get("/card/5.png"), replies.Add());
  ASSERT_TRUE(replies.Wait(1));
  EXPECT_TRUE(replies.Failed(1));
  EXPECT_EQ(calls, 2);

  CardHandler empty(lyricOf, {}, [](int64_t, std::string_view) { return std::string(); });
  empty.Serve(get("/card/6.png"), replies.Add());
  ASSERT_TRUE(replies.Wait(2));
  EXPECT_TRUE(replies.Failed(2));
}

}  // namespace
}  // namespace kelo
