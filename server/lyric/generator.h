// The generator task: composes lyrics in advance, from random seeds, for
// requests that name no seed, and keeps them in `randomLyricChan` (the
// queue's name, like the task's, is fixed by the design and kept).
#ifndef SERVER_LYRIC_GENERATOR_H_
#define SERVER_LYRIC_GENERATOR_H_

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

// The archive's maximum song number, read once when the archive is opened:
// it cannot change while the archive is open. Returns the archive's error
// unchanged when it cannot be read, and an error whose text is
// kInvalidLocalMaxId when it is 0 (an archive with no song to draw).
base::Error ReadLocalMaxId(vesk::Vesk* df, int64_t* maxId);

// The generator task, for an archive whose maximum song number is `maxId`
// (as ReadLocalMaxId gives it). Composes lyrics from clock-seeded random
// non-negative seeds, through `texts`, and puts each into `randomLyricChan`
// until the queue is closed; then returns no error. A composition that
// fails (a corrupt record) ends the task at once with NewLyric's error,
// which the caller reports: the task never ends the process itself.
base::Error generator(int64_t maxId, LyricTexts* texts, LyricQueue* randomLyricChan);

}  // namespace kelo

#endif  // SERVER_LYRIC_GENERATOR_H_
