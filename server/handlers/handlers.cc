#include "server/handlers/handlers.h"

#include <exception>
#include <optional>
#include <utility>

#include "server/handlers/answer_caching.h"
#include "server/handlers/form_values.h"
#include "server/handlers/seed_scan.h"
#include "server/handlers/seed_source.h"
#include "server/handlers/share_preview.h"
#include "server/handlers/theme_request.h"
#include "server/lyric/kept_texts.h"
#include "server/lyric/themed_lyric.h"
#include "server/net/content_coding.h"
#include "text/json_string.h"

namespace kelo {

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

void LyricHandlers::answerAsync(const net::Request& request, net::Reply reply,
                                const Offload& offload, Route route, const std::string& origin,
                                Render render) const {
  if (answerThemed(request, reply, offload, route, origin, render)) return;
  const bool json = route == Route::kJson;
  // Only what a GET or HEAD gives may be kept; a form's POST of a seed is
  // answered afresh.
  const bool keepable = request.method == "GET" || request.method == "HEAD";
  int64_t seed = 0;
  std::optional<std::string> r = FormValue(request, "r");
  const bool seeded = r && ScanSeed(*r, &seed);
  std::string cacheControl = keepable && seeded ? kSeededCacheControl : kUnseededCacheControl;
  std::string etag;
  if (keepable && seeded && archiveIdentity_) {
    const uint64_t archive = archiveIdentity_();
    etag = json ? JsonEntityTag(archive, seed)
                : PageEntityTag(archive, tpl_->Identity(), origin, seed);
    if (NoneMatchNames(request.Header("If-None-Match"), etag)) {
      net::Response response;
      response.status = 304;
      setAnswerHeaders(response, json, seed, cacheControl, etag);
      reply(std::move(response), nullptr);
      return;
    }
  }
  getLyric(request, offload,
           [render, reply, json, cacheControl = std::move(cacheControl),
            etag = std::move(etag)](const LyricCall& lyric) {
             net::Response response;
             try {
               std::unique_ptr<Lyric> made = lyric();
               render(response, *made);
               setAnswerHeaders(response, json, made->Seed, cacheControl, etag);
             } catch (...) {
               reply(net::Response(), std::current_exception());
               return;
             }
             reply(std::move(response), nullptr);
           });
}

void LyricHandlers::getLyric(const net::Request& request, const Offload& offload,
                             std::function<void(const LyricCall&)> done) const {
  int64_t seed = 0;
  std::optional<std::string> r = FormValue(request, "r");
  if (r && ScanSeed(*r, &seed)) {
    if (kept_ != nullptr) {
      KeptTexts texts(kept_);
      std::unique_ptr<Lyric> lyric;
      try {
        lyric = NewLyric(df_, seed, &texts);
      } catch (...) {
        // A failure that the offloaded composition meets again and reports.
      }
      if (lyric != nullptr && !texts.Missed()) {
        texts.CountHits();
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

namespace {

void appendHtmlEscaped(std::string_view s, std::string* out) {
  for (char c : s) {
    switch (c) {
      case '&':
        out->append("&amp;");
        break;
      case '<':
        out->append("&lt;");
        break;
      case '>':
        out->append("&gt;");
        break;
      case '"':
        out->append("&quot;");
        break;
      case '\'':
        out->append("&#39;");
        break;
      default:
        out->push_back(c);
    }
  }
}

// The answer to a themed request that gets no lyric: `message` as a JSON
// document {"Error":".."} or as a small page that offers the theme form again
// with `theme` in it.
net::Response themeError(int status, std::string_view message, std::string_view theme, bool json) {
  net::Response response;
  response.status = status;
  // Never kept (the index may be built, or the archive reloaded, by the next
  // request), and the JSON's error is as open to other sites as its lyric.
  response.SetHeader("Cache-Control", kUnseededCacheControl);
  if (json) {
    response.SetHeader("Access-Control-Allow-Origin", "*");
    response.SetHeader("Content-Type", kJsonContentType);
    response.body = "{\"Error\":";
    AppendJSONString(message, &response.body);
    response.body.push_back('}');
  } else {
    response.SetHeader("Content-Type", kHtmlContentType);
    std::string& b = response.body;
    b = "<!DOCTYPE html>\n<html lang=\"ja\">\n<head>\n<meta charset=\"UTF-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<meta name=\"robots\" content=\"noindex\">\n<title>kelo — ";
    appendHtmlEscaped(message, &b);
    b += "</title>\n<link rel=\"stylesheet\" href=\"/r/style.css\">\n</head>\n<body>\n"
         "<header class=\"masthead\">\n<h1 class=\"brand\"><a href=\"/\">kelo</a></h1>\n"
         "</header>\n<main>\n<p class=\"status\" role=\"alert\">";
    appendHtmlEscaped(message, &b);
    b += "</p>\n<form class=\"theme\" action=\"/\" method=\"get\" role=\"search\">\n"
         "<label for=\"theme\">テーマ</label>\n<input id=\"theme\" name=\"q\" type=\"search\" "
         "maxlength=\"16\" value=\"";
    appendHtmlEscaped(theme, &b);
    b += "\">\n<button class=\"button\" type=\"submit\">この言葉で</button>\n</form>\n"
         "<p><a class=\"button primary\" href=\"/\">もう一曲</a></p>\n</main>\n</body>\n</html>\n";
  }
  return response;
}

// A fresh seed for a themed request that names none: a source per thread,
// seeded from the clock and the thread's own address.
int64_t freshSeed() {
  thread_local SeedSource source(static_cast<uint64_t>(NowNanos()) ^
                                 reinterpret_cast<uintptr_t>(&source));
  return source.NextSeed();
}

}  // namespace

bool LyricHandlers::answerThemed(const net::Request& request, const net::Reply& reply,
                                 const Offload& offload, Route route, const std::string& origin,
                                 const Render& render) const {
  ThemeRequest theme = ReadTheme(request);
  if (theme.kind == ThemeRequest::Kind::kNone) return false;
  const bool json = route == Route::kJson;
  if (themeCounts_ != nullptr) themeCounts_->requests.fetch_add(1, std::memory_order_relaxed);
  if (theme.kind == ThemeRequest::Kind::kBad) {
    // What the reader typed is not shown back: it may not even be text.
    reply(themeError(400, theme.error, "", json), nullptr);
    return true;
  }
  // Kept as an unthemed answer is, with the theme in its entity tag: the
  // same seed on another theme is another lyric.
  const bool keepable = request.method == "GET" || request.method == "HEAD";
  int64_t seed = 0;
  std::optional<std::string> r = FormValue(request, "r");
  const bool seeded = r && ScanSeed(*r, &seed);
  std::string cacheControl = keepable && seeded ? kSeededCacheControl : kUnseededCacheControl;
  std::string etag;
  if (keepable && seeded && archiveIdentity_) {
    const uint64_t archive = archiveIdentity_();
    etag = json ? JsonEntityTag(archive, seed, theme.trimmed)
                : PageEntityTag(archive, tpl_->Identity(), origin, seed, theme.trimmed);
    if (NoneMatchNames(request.Header("If-None-Match"), etag)) {
      net::Response response;
      response.status = 304;
      setAnswerHeaders(response, json, seed, cacheControl, etag);
      reply(std::move(response), nullptr);
      return true;
    }
  }
  const ThemeIndex* index = themes_ != nullptr ? themes_->load(std::memory_order_acquire) : nullptr;
  if (index == nullptr) {
    net::Response response = themeError(
        503, "Themes are still being indexed; try again in a moment.", theme.trimmed, json);
    response.SetHeader("Retry-After", "5");
    reply(std::move(response), nullptr);
    return true;
  }
  if (!seeded) seed = freshSeed();
  std::string folded = theme.folded;
  auto compose = [this, index, theme = std::move(theme), seed, seeded, render, reply, json,
                  cacheControl = std::move(cacheControl),
                  etag = std::move(etag)](const ThemeLines& lines) {
    if (lines.empty()) {
      if (themeCounts_ != nullptr) themeCounts_->unmatched.fetch_add(1, std::memory_order_relaxed);
      reply(themeError(404, "No line holds the theme 「" + theme.trimmed + "」.", theme.trimmed,
                       json),
            nullptr);
      return;
    }
    net::Response response;
    try {
      std::unique_ptr<Lyric> lyric =
          observed(NewThemedLyric(df_, seed, theme.trimmed, *index, lines), seeded);
      render(response, *lyric);
      setAnswerHeaders(response, json, lyric->Seed, cacheControl, etag);
    } catch (...) {
      reply(net::Response(), std::current_exception());
      return;
    }
    reply(std::move(response), nullptr);
  };
  ThemeLines lines;
  if (index->FindKnown(folded, &lines)) {
    compose(lines);
  } else {
    // A theme not asked for lately is looked up on a composing thread: it
    // may take milliseconds.
    offload([index, folded = std::move(folded), compose = std::move(compose)] {
      compose(index->Find(folded));
    });
  }
  return true;
}

}  // namespace kelo
