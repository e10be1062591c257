// The generator task: composes lyrics in advance, from random seeds, for
// requests that name no seed, and keeps them in `randomLyricChan` (the
// queue's name, like the task's, is fixed by the design and kept).
#ifndef SERVER_LYRIC_GENERATOR_H_
#define SERVER_LYRIC_GENERATOR_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/bounded_queue.h"
#include "base/error.h"
#include "server/lyric/lyric.h"
#include "server/lyric/lyric_texts.h"
#include "vesk/vesk.h"

namespace kelo {

// Lyrics composed in advance; the generator task is the only producer.
using LyricQueue = base::BoundedBlockingQueue<std::unique_ptr<Lyric>>;

// Room in the queue of lyrics composed in advance.
inline constexpr size_t kRandomLyricCapacity = 10;

// The generator is woken once the queue and its hand are this many lyrics
// short, rather than at every request (see BoundedBlockingQueue): each
// wake-up costs two context switches and two futex calls
// (bench/queued_handoff: 0.20 switches a request at 10, 0.25 at 8, 1.7
// when woken by every take). One lyric is still queued when it
// wakes: on a CPU shared with the takers it runs at once and fills the queue
// before the next take; where it runs beside them, a take that finds the
// queue empty gets the next lyric composed, as it always could.
inline constexpr size_t kRandomLyricRefill = 10;
inline constexpr std::chrono::microseconds kRandomLyricTopUp = std::chrono::milliseconds(2);

// The generator task, for an archive whose maximum song number is `maxId`
// (read once, when the archive was opened; not 0). Composes lyrics from
// clock-seeded random non-negative seeds, through `texts`, and puts each into `randomLyricChan`
// until the queue is closed; then returns no error. A composition that
// fails (a corrupt record) ends the task at once with NewLyric's error,
// which the caller reports: the task never ends the process itself.
base::Error generator(int64_t maxId, LyricTexts* texts, LyricQueue* randomLyricChan);

}  // namespace kelo

#endif  // SERVER_LYRIC_GENERATOR_H_
