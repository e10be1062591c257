// The route "/card/<seed>.png": the share card of the lyric of a seed.
//
// A card in the cache is answered at once on the calling thread (a copy of
// its bytes). Otherwise the lyric is composed and the card rendered on the
// card pool; requests for a card already being rendered wait for that one
// render. A render whose requests have all hung up before a thread takes
// it is dropped, and so is one still queued when a new card finds the queue
// full. When the pool's queue is full the request gets 503 with
// Retry-After. Anything under "/card/" that is not a seed's one card address
// (card_path.h: no percent escapes, no unknown query) is 404, with nothing
// composed or rendered.
//
// The card of a themed lyric is "/card/<seed>.png?q=<theme>", the theme
// folded and encoded as ThemedCardPath writes it, and no other form (404).
// Themed cards are rendered for each request, neither cached nor shared
// between requests: their ETag and Cache-Control let clients and a front
// cache keep them.
//
// Thread-safety: Serve and stats may be called from any number of threads
// at once.
#ifndef SERVER_HANDLERS_CARD_HANDLER_H_
#define SERVER_HANDLERS_CARD_HANDLER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "server/card/card_cache.h"
#include "server/card/render_pool.h"
#include "server/net/http.h"

namespace kelo {

// How long clients and caches may keep a card: it changes only when the
// archive does, and its ETag lets them check after that.
inline constexpr char kCardCacheControl[] = "public, max-age=604800";
// Seconds a refused client is asked to wait; about a queue's worth of renders.
inline constexpr char kCardRetryAfter[] = "2";

class CardHandler {
 public:
  // The text of the lyric of `seed` (as Lyric::String() gives it); may
  // raise LyricError, as composing does.
  using LyricText = std::function<std::string(int64_t seed)>;
  // The text of the lyric of `seed` on the folded theme `theme`; none when
  // no line holds the theme (or themes cannot be looked up yet). May raise
  // LyricError.
  using ThemedLyricText =
      std::function<std::optional<std::string>(int64_t seed, const std::string& theme)>;
  // The PNG of a card; empty on failure.
  using Renderer = std::function<std::string(int64_t seed, std::string_view lyricText)>;

  struct Options {
    size_t threads = 1;             // rendering threads
    size_t queue = 32;              // renders that may wait for a thread
    size_t cacheBytes = 64u << 20;  // budget of the card cache
    int niceness = 10;              // of the rendering threads
  };

  // `lyricText` and `render` are called on the pool's threads only.
  CardHandler(LyricText lyricText, Options options, Renderer render);

  // Serves themed cards from now on through `text`, called on the pool's
  // threads; without it they are 404. Call before serving starts.
  void ServeThemes(ThemedLyricText text) { themedText_ = std::move(text); }
  // Waits for the renders already queued; their requests are answered.
  ~CardHandler() = default;
  CardHandler(const CardHandler&) = delete;
  CardHandler& operator=(const CardHandler&) = delete;

  // The asynchronous handler of "/card/". A failure to compose or render
  // goes to `reply` as the request's failure.
  void Serve(const net::Request& request, net::Reply reply) EXCLUDES(mutex_);

  struct Stats {
    uint64_t rendered = 0;   // cards rendered
    uint64_t cached = 0;     // requests answered from the cache
    uint64_t refused = 0;    // requests answered 503
    uint64_t abandoned = 0;  // renders dropped: all their requests had gone
    card::CardCache::Stats cache;
  };
  Stats stats() const;

 private:
  // A request waiting for its card, with the tag it already holds, if any.
  struct Waiter {
    net::Reply reply;
    std::string ifNoneMatch;
    std::shared_ptr<const std::atomic<bool>> gone;  // null: cannot tell
  };

  // Composes and renders the card of `seed` and answers everyone waiting.
  void render(int64_t seed) EXCLUDES(mutex_);
  // When every request waiting for `seed` has hung up (or none waits):
  // removes them, fails their replies and returns true. False while one may
  // still read its card.
  bool dropIfAbandoned(int64_t seed) EXCLUDES(mutex_);
  // Removes and returns the requests waiting for `seed`.
  std::vector<Waiter> takeWaiters(int64_t seed) EXCLUDES(mutex_);

  // Answers a request for the themed card of `seed`; `query` is the
  // request's whole query.
  void serveThemed(int64_t seed, std::string_view query, std::string ifNoneMatch, net::Reply reply);

  const LyricText lyricText_;
  ThemedLyricText themedText_;
  const Renderer render_;
  card::CardCache cache_;
  std::atomic<uint64_t> rendered_{0}, cached_{0}, refused_{0}, abandoned_{0};
  base::Mutex mutex_;
  std::unordered_map<int64_t, std::vector<Waiter>> waiting_ GUARDED_BY(mutex_);
  // Last, so that it is stopped (its queue run) before anything it uses goes.
  card::RenderPool pool_;
};

// The answer that carries `card`: 200 with the PNG, or 304 when
// `ifNoneMatch` already names its tag; both with ETag and Cache-Control.
net::Response CardResponse(const card::Card& card, std::string_view ifNoneMatch);

}  // namespace kelo

#endif  // SERVER_HANDLERS_CARD_HANDLER_H_
