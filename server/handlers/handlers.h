// The two lyric routes ("/" and "/rlg"), which answer requests without a
// seed from the queue the generator task (generator.h) fills. "/rlg" (random
// lyric, generated) is the JSON route; its name, like `randomLyricChan` and
// `getLyric`, is fixed by the design and kept.
#ifndef SERVER_HANDLERS_HANDLERS_H_
#define SERVER_HANDLERS_HANDLERS_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/handlers/page_template.h"
#include "server/lyric/generator.h"
#include "server/lyric/lyric.h"
#include "server/lyric/lyric_cache.h"
#include "server/lyric/theme_index.h"
#include "server/net/http.h"
#include "vesk/vesk.h"

namespace kelo {

inline constexpr char kHtmlContentType[] = "text/html; charset=UTF-8";
inline constexpr char kJsonContentType[] = "application/json; charset=UTF-8";

// The handlers of the lyric routes. None of the pointers is owned; all must
// outlive the handlers. Seeded lyrics are composed through `texts`.
//
// Thread-safety: all member functions may be called from any number of
// threads at once.
class LyricHandlers {
 public:
  LyricHandlers(vesk::Vesk* df, LyricTexts* texts, const PageTemplate* tpl,
                LyricQueue* randomLyricChan)
      : df_(df), texts_(texts), tpl_(tpl), randomLyricChan_(randomLyricChan) {}

  // Told about every lyric that getLyric gives: whether it was composed for
  // the request's own seed or taken from the queue. Must be safe to call from
  // any number of threads at once.
  using LyricObserver = std::function<void(const Lyric& lyric, bool seeded)>;

  // Sets the observer; call before serving starts. None by default.
  void ObserveLyrics(LyricObserver observer) { observer_ = std::move(observer); }

  // Runs a piece of work on threads set aside for composing.
  using Offload = std::function<void(std::function<void()> work)>;

  // From now on the asynchronous routes compose a seeded lyric at once on
  // the calling thread when `cache` holds every song its picks draw (a few
  // microseconds, no archive read), and hand it to `offload` otherwise. The
  // lyric is the same either way. Call before serving starts; `cache` is not
  // owned and must outlive the handlers.
  void ComposeAtOnceFrom(LyricCache* cache) { kept_ = cache; }

  // The origin ("https://example.org") that pages name in their link-preview
  // URLs; empty (the default) takes it from each request whose Host
  // `allowedHosts` admits (see RequestOrigin), and with none admitted pages
  // name no absolute URL. Call before serving starts.
  void SetPublicOrigin(std::string origin, std::vector<std::string> allowedHosts = {}) {
    publicOrigin_ = std::move(origin);
    allowedHosts_ = std::move(allowedHosts);
  }

  // Counts of themed requests: all that named a theme (bad ones included),
  // and those whose theme no line holds.
  struct ThemeCounts {
    std::atomic<uint64_t> requests{0}, unmatched{0};
  };

  // From now on a request whose parameter `q` names a theme gets a lyric on
  // that theme (themed_lyric.h) from the index `*themes` points to; while it
  // is null (the warm-up still runs) such requests get 503. A request with
  // an empty `q` or none is served as before, byte for byte. Themed requests
  // are counted in `*counts`, which handlers of several archives may share.
  // Call before serving starts; neither is owned, and both must outlive the
  // handlers.
  void ThemesFrom(const std::atomic<const ThemeIndex*>* themes, ThemeCounts* counts) {
    themes_ = themes;
    themeCounts_ = counts;
  }

  // Pages go gzipped at `level` (1-12) to clients that take gzip; 0 (the
  // default): never. Call before serving starts.
  void SetPageGzipLevel(int level) { pageGzipLevel_ = level; }

  // The archive's identity: a number that changes whenever the lyric of a
  // seed may have (a refilled archive). With it, seeded GET and HEAD answers
  // carry an entity tag and are answered 304 when If-None-Match names it,
  // without composing; without it (the default) they carry none. Must be
  // safe to call from any number of threads at once. Call before serving
  // starts.
  using ArchiveIdentity = std::function<uint64_t()>;
  void SetArchiveIdentity(ArchiveIdentity identity) { archiveIdentity_ = std::move(identity); }

  // "/": the lyric's page through the template, "text/html; charset=UTF-8",
  // status 200; gzipped for a client that takes gzip when SetPageGzipLevel
  // asks for it, and "Vary: Accept-Encoding" either way. A rendering failure is ignored: what
  // was rendered stays.
  // "/rlg": the lyric's JSON document as the whole body, byte for byte,
  // "application/json; charset=UTF-8", status 200, open to every site's
  // scripts (Access-Control-Allow-Origin: *) with the seed as text in
  // "X-Kelo-Seed", which JSON.parse would round past 2^53.
  // Seeded GET and HEAD answers may be kept (kSeededCacheControl, and the
  // entity tag of answer_caching.h when the archive's identity is known);
  // all others are kUnseededCacheControl.
  // Neither holds the calling thread: the lyric comes as getLyric gives it.
  // With a theme in `q`: the themed lyric of the seed in `r`, or of a fresh
  // random seed; 400 for a bad theme, 404 when no line holds it, 503 before
  // the index is built, each with a page ("/") or a JSON document
  // {"Error":".."} ("/rlg") that says why.
  // What getLyric and Lyric::JSON raise goes to `reply` as the failure, with
  // an empty response.
  void indexAsync(const net::Request& request, net::Reply reply, const Offload& offload) const;
  void generateAsync(const net::Request& request, net::Reply reply, const Offload& offload) const;

  // A call that yields a lyric, or raises what NewLyric raises.
  using LyricCall = std::function<std::unique_ptr<Lyric>()>;

  // The lyric for `request`, handed to `done` as a call that yields it. When
  // its parameter `r` scans as a decimal seed, a lyric composed with that
  // seed: at once on the calling thread when the cache holds every song its
  // picks draw (see ComposeAtOnceFrom), otherwise by work handed to
  // `offload`. Otherwise the next queued lyric: at once when one is queued,
  // else on the generator's thread when it brings one; a client that hangs
  // up meanwhile gives up its place and `done` is dropped uncalled.
  void getLyric(const net::Request& request, const Offload& offload,
                std::function<void(const LyricCall&)> done) const;

 private:
  // Fills `response` with `lyric`'s page or JSON document; raises with
  // nothing written. `origin` as RequestOrigin gives it.
  void renderPage(net::Response& response, const Lyric& lyric, const std::string& origin,
                  int gzipLevel) const;
  void renderJson(net::Response& response, const Lyric& lyric) const;
  using Render = std::function<void(net::Response&, const Lyric&)>;
  enum class Route { kPage, kJson };
  // Answers `reply` with what `render` makes of the lyric for `request`, with
  // the caching headers of `route`; a 304 when the client holds it.
  void answerAsync(const net::Request& request, net::Reply reply, const Offload& offload,
                   Route route, const std::string& origin, Render render) const;
  // Answers a request whose `q` is not empty, with the caching headers of
  // `route` (its entity tag names the theme); false when `q` is empty or
  // absent. In themed_answer.cc.
  bool answerThemed(const net::Request& request, const net::Reply& reply, const Offload& offload,
                    Route route, const std::string& origin, const Render& render) const;

  // How an answer may be kept, themed or not (lyric_answer.cc): seeded GET
  // and HEAD answers for a while, with the entity tag of their seed on the
  // theme when the archive's identity is known; all others never.
  struct Keeping {
    int64_t seed = 0;  // the one `r` names, when seeded
    bool seeded = false;
    std::string cacheControl;
    std::string etag;  // empty for none
  };
  // How the answer to `request` on `route` may be kept; `theme` as the reader
  // gave it, empty for none.
  Keeping keepingOf(const net::Request& request, Route route, const std::string& origin,
                    std::string_view theme) const;
  // Answers `reply` with 304 when the client holds the answer that `keeping`
  // tags; false otherwise.
  static bool answerHeld(const net::Request& request, Route route, const Keeping& keeping,
                         const net::Reply& reply);
  // Replies with what `render` makes of the lyric that `lyric` yields, with
  // the headers of `route` and `keeping`; what either raises goes to `reply`
  // as the failure, with an empty response.
  static void replyWithLyric(const net::Reply& reply, const Render& render, Route route,
                             const Keeping& keeping, const LyricCall& lyric);
  // Tells the lyric observer, if any, about `lyric`, and hands it on.
  std::unique_ptr<Lyric> observed(std::unique_ptr<Lyric> lyric, bool seeded) const;

  vesk::Vesk* const df_;
  LyricTexts* const texts_;
  const PageTemplate* const tpl_;
  LyricQueue* const randomLyricChan_;
  LyricCache* kept_ = nullptr;
  std::string publicOrigin_;
  std::vector<std::string> allowedHosts_;
  int pageGzipLevel_ = 0;
  ArchiveIdentity archiveIdentity_;
  LyricObserver observer_;
  const std::atomic<const ThemeIndex*>* themes_ = nullptr;
  ThemeCounts* themeCounts_ = nullptr;
};

}  // namespace kelo

#endif  // SERVER_HANDLERS_HANDLERS_H_
