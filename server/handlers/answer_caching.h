// What caches and browsers may keep of a lyric answer. A seeded answer is
// fixed by its seed, the archive and, for the page, the template and the
// origin it names, so it gets an entity tag made of those and is answered
// 304 when a client already holds it; an answer from the queue is a new
// lyric each time and is never kept.
#ifndef SERVER_HANDLERS_ANSWER_CACHING_H_
#define SERVER_HANDLERS_ANSWER_CACHING_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace kelo {

// Cache-Control of seeded answers: an hour, then asked again with the tag,
// so a refilled archive reaches readers within the hour.
inline constexpr char kSeededCacheControl[] = "public, max-age=3600";
// Cache-Control of answers from the queue.
inline constexpr char kUnseededCacheControl[] = "no-store";

// The strong entity tag of the JSON document of `seed` over the archive of
// `archive` (an identity that changes whenever a seed's lyric may have), on
// `theme` as the reader gave it (empty: none; the tag is then as it was
// before themes).
std::string JsonEntityTag(uint64_t archive, int64_t seed, std::string_view theme = {});

// The weak entity tag of the page of `seed` over the archive of `archive`,
// rendered from a template of identity `page` naming `origin`. Weak: the
// gzip and the plain page share it, which are the same page.
// `theme` as for JsonEntityTag.
std::string PageEntityTag(uint64_t archive, uint64_t page, std::string_view origin, int64_t seed,
                          std::string_view theme = {});

// Whether If-None-Match `list` (the header's value, possibly empty) names
// `tag` by the weak comparison, or is "*": the client holds the answer.
// Malformed elements match nothing.
bool NoneMatchNames(std::string_view list, std::string_view tag);

}  // namespace kelo

#endif  // SERVER_HANDLERS_ANSWER_CACHING_H_
