#include "server/handlers/themed_answer.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "server/handlers/answer_caching.h"
#include "server/handlers/handlers.h"
#include "server/handlers/theme_request.h"
#include "server/lyric/seed_source.h"
#include "server/lyric/themed_lyric.h"
#include "text/json_string.h"

namespace kelo {

namespace {

// `s` as HTML text or an attribute's quoted value.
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

}  // namespace

net::Response ThemeError(int status, std::string_view message, std::string_view theme, bool json) {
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

namespace {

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
    reply(ThemeError(400, theme.error, "", json), {});
    return true;
  }
  // Kept as an unthemed answer is, with the theme in its entity tag: the
  // same seed on another theme is another lyric.
  Keeping keeping = keepingOf(request, route, origin, theme.trimmed);
  if (answerHeld(request, route, keeping, reply)) return true;
  const ThemeIndex* index = themes_ != nullptr ? themes_->load(std::memory_order_acquire) : nullptr;
  if (index == nullptr) {
    net::Response response = ThemeError(
        503, "Themes are still being indexed; try again in a moment.", theme.trimmed, json);
    response.SetHeader("Retry-After", "5");
    reply(std::move(response), {});
    return true;
  }
  const int64_t seed = keeping.seeded ? keeping.seed : freshSeed();
  std::string folded = theme.folded;
  auto compose = [this, index, theme = std::move(theme), seed, render, reply, route, json,
                  keeping = std::move(keeping)](const ThemeLines& lines) {
    if (lines.empty()) {
      if (themeCounts_ != nullptr) themeCounts_->unmatched.fetch_add(1, std::memory_order_relaxed);
      reply(ThemeError(404, "No line holds the theme 「" + theme.trimmed + "」.", theme.trimmed,
                       json),
            {});
      return;
    }
    replyWithLyric(reply, render, route, keeping, [&] {
      return observed(NewThemedLyric(df_, seed, theme.trimmed, *index, lines), keeping.seeded);
    });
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
