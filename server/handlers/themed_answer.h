// The answers of the lyric routes to a request that names a theme (its
// parameter `q`): the themed lyric, or a page or JSON document that says why
// there is none. LyricHandlers::answerThemed, defined beside this, gives them.
#ifndef SERVER_HANDLERS_THEMED_ANSWER_H_
#define SERVER_HANDLERS_THEMED_ANSWER_H_

#include <string_view>

#include "server/net/http.h"

namespace kelo {

// The answer to a themed request that gets no lyric, with `status`:
// `message` as a JSON document {"Error":".."} (`json`) or as a small page,
// never indexed, that offers the theme form again with `theme` in it. Never
// kept by caches.
net::Response ThemeError(int status, std::string_view message, std::string_view theme, bool json);

}  // namespace kelo

#endif  // SERVER_HANDLERS_THEMED_ANSWER_H_
