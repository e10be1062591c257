/*
 * Answers the page and JSON routes by one shared path that differs only in the render callback and
 * route value passed in. A themed request is settled first, then one whose client already holds
 * the answer, and only then is a lyric fetched. The lyric travels as a call rather than a value,
 * so that composing, observing and whatever they raise all happen where the reply is made.
 */
#include "server/handlers/handlers.h"

#include <exception>
#include <optional>
#include <utility>

#include "server/handlers/form_values.h"
#include "server/handlers/seed_scan.h"
#include "server/handlers/share_preview.h"
#include "server/lyric/kept_texts.h"
#include "server/net/content_coding.h"

namespace kelo {

// Runs inside the call given to `done`, so a lyric is reported only once that call is made. With
// an observer set, `lyric` must not be null.
std::unique_ptr<Lyric> LyricHandlers::observed(std::unique_ptr<Lyric> lyric, bool seeded) const {
  if (observer_) observer_(*lyric, seeded);
  return lyric;
}

void LyricHandlers::renderPage(net::Response& response, const Lyric& lyric,
                               const std::string& origin, int gzipLevel) const {
  // Rendered aside first so that a raise leaves the response untouched.
  std::string page;
  (void)tpl_->Render(lyric, origin, &page);
  response.status = 200;
  response.SetHeader("Content-Type", kHtmlContentType);
  std::string compressed;
  // The encoding header is set only once compression has succeeded; on failure the plain page goes
  // out unlabelled.
  if (gzipLevel > 0 && net::Gzip(page, gzipLevel, &compressed)) {
    response.SetHeader("Content-Encoding", "gzip");
    response.body = std::move(compressed);
  } else {
    response.body = std::move(page);
  }
}

void LyricHandlers::renderJson(net::Response& response, const Lyric& lyric) const {
  std::string json = lyric.JSON();
  response.status = 200;
  response.SetHeader("Content-Type", kJsonContentType);
  response.body = std::move(json);
}

void LyricHandlers::indexAsync(const net::Request& request, net::Reply reply,
                               const Offload& offload) const {
  std::string origin = RequestOrigin(publicOrigin_, allowedHosts_, request);
  const int gzipLevel = pageGzipLevel_ > 0 && net::AcceptsGzip(request.Header("Accept-Encoding"))
                            ? pageGzipLevel_
                            : 0;
  // The callback may run later on another thread, so it copies the origin and level instead of
  // referring to `request`.
  answerAsync(request, std::move(reply), offload, Route::kPage, origin,
              [this, origin, gzipLevel](net::Response& response, const Lyric& lyric) {
                renderPage(response, lyric, origin, gzipLevel);
              });
}

void LyricHandlers::generateAsync(const net::Request& request, net::Reply reply,
                                  const Offload& offload) const {
  answerAsync(request, std::move(reply), offload, Route::kJson, {},
              [this](net::Response& response, const Lyric& lyric) { renderJson(response, lyric); });
}

void LyricHandlers::answerAsync(const net::Request& request, net::Reply reply,
                                const Offload& offload, Route route, const std::string& origin,
                                Render render) const {
  if (answerThemed(request, reply, offload, route, origin, render)) return;
  Keeping keeping = keepingOf(request, route, origin, {});
  // Must come before getLyric: a 304 then neither composes a lyric nor takes one from the queue.
  if (answerHeld(request, route, keeping, reply)) return;
  getLyric(request, offload,
           [render, reply, route, keeping = std::move(keeping)](const LyricCall& lyric) {
             replyWithLyric(reply, render, route, keeping, lyric);
           });
}

void LyricHandlers::getLyric(const net::Request& request, const Offload& offload,
                             std::function<void(const LyricCall&)> done) const {
  int64_t seed = 0;
  std::optional<std::string> r = FormValue(request, "r");
  // A value that does not scan is no error: `r=abc` falls through to the queue, just as a missing
  // `r` does.
  if (r && ScanSeed(*r, &seed)) {
    if (kept_ != nullptr) {
      KeptTexts texts(kept_);
      std::unique_ptr<Lyric> lyric;
      try {
        lyric = NewLyric(df_, seed, &texts);
      } catch (const LyricError& e) {
        // The archive's maximum, read before any pick, failed: composing
        // through the cache would only meet it again.
        done([err = e.error()]() -> std::unique_ptr<Lyric> { throw LyricError(err); });
        return;
      }
      // After a miss the lyric is dropped and composed again through `texts_`; hits are counted
      // only for a lyric that is used.
      if (!texts.Missed()) {
        texts.CountHits();
        // The call moves the local lyric out, so `done` must make it before returning, and only
        // once.
        done([this, &lyric] { return observed(std::move(lyric), true); });
        return;
      }
    }
    offload([this, done = std::move(done), seed] {
      done([this, seed] { return observed(NewLyric(df_, seed, texts_), true); });
    });
    return;
  }
  // A client that hangs up while it waits gives up its place, so that the
  // next lyric goes to a reader who is still there.
  std::function<bool()> wanted;
  if (request.gone) wanted = [gone = request.gone] { return !gone->load(); };
  randomLyricChan_->TakeAsync(
      [this, done = std::move(done)](std::unique_ptr<Lyric> lyric) {
        done([this, &lyric] { return observed(std::move(lyric), false); });
      },
      std::move(wanted));
}

}  // namespace kelo
