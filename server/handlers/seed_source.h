// Moved beside the generator; kept so that includes of the old path build.
#ifndef SERVER_HANDLERS_SEED_SOURCE_H_
#define SERVER_HANDLERS_SEED_SOURCE_H_

#include "server/lyric/seed_source.h"

#endif  // SERVER_HANDLERS_SEED_SOURCE_H_
