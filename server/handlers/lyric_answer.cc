// What every lyric answer shares, themed or not: how it may be kept, the 304
// to a client that holds it, and the reply with the rendered lyric.
#include <exception>
#include <optional>
#include <utility>

#include "server/handlers/answer_caching.h"
#include "server/handlers/form_values.h"
#include "server/handlers/handlers.h"
#include "server/handlers/seed_scan.h"

namespace kelo {

namespace {

// The headers of a lyric answer that do not depend on its body: what may be
// kept of it, and for the JSON what other sites' scripts may read.
void setAnswerHeaders(net::Response& response, bool json, int64_t seed,
                      const std::string& cacheControl, const std::string& etag) {
  response.SetHeader("Cache-Control", cacheControl);
  if (!etag.empty()) response.SetHeader("ETag", etag);
  if (json) {
    // Credentials are never allowed: the answer is the same for everyone.
    response.SetHeader("Access-Control-Allow-Origin", "*");
    response.SetHeader("Access-Control-Expose-Headers", "X-Kelo-Seed");
    response.SetHeader("X-Kelo-Seed", std::to_string(seed));
  } else {
    response.SetHeader("Vary", "Accept-Encoding");
  }
}

}  // namespace

LyricHandlers::Keeping LyricHandlers::keepingOf(const net::Request& request, Route route,
                                                const std::string& origin,
                                                std::string_view theme) const {
  Keeping keeping;
  // Only what a GET or HEAD gives may be kept; a form's POST of a seed is
  // answered afresh.
  const bool keepable = request.method == "GET" || request.method == "HEAD";
  std::optional<std::string> r = FormValue(request, "r");
  keeping.seeded = r && ScanSeed(*r, &keeping.seed);
  keeping.cacheControl = keepable && keeping.seeded ? kSeededCacheControl : kUnseededCacheControl;
  if (keepable && keeping.seeded && archiveIdentity_) {
    const uint64_t archive = archiveIdentity_();
    keeping.etag = route == Route::kJson
                       ? JsonEntityTag(archive, keeping.seed, theme)
                       : PageEntityTag(archive, tpl_->Identity(), origin, keeping.seed, theme);
  }
  return keeping;
}

bool LyricHandlers::answerHeld(const net::Request& request, Route route, const Keeping& keeping,
                               const net::Reply& reply) {
  if (keeping.etag.empty() || !NoneMatchNames(request.Header("If-None-Match"), keeping.etag)) {
    return false;
  }
  net::Response response;
  response.status = 304;
  setAnswerHeaders(response, route == Route::kJson, keeping.seed, keeping.cacheControl,
                   keeping.etag);
  reply(std::move(response), {});
  return true;
}

void LyricHandlers::replyWithLyric(const net::Reply& reply, const Render& render, Route route,
                                   const Keeping& keeping, const LyricCall& lyric) {
  net::Response response;
  try {
    std::unique_ptr<Lyric> made = lyric();
    render(response, *made);
    setAnswerHeaders(response, route == Route::kJson, made->Seed, keeping.cacheControl,
                     keeping.etag);
  } catch (const LyricError& e) {
    reply(net::Response(), e.error());
    return;
  } catch (const std::exception& e) {
    // Anything else composing or rendering raises (memory, above all) still
    // costs this request only.
    reply(net::Response(), base::Error::New(e.what()));
    return;
  }
  reply(std::move(response), {});
}

}  // namespace kelo
