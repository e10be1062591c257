// Opening the archive store for the tool, with messages an operator can act on.
#ifndef TOOLS_ARCHIVE_H_
#define TOOLS_ARCHIVE_H_

#include <memory>
#include <string>

#include "vesk/error.h"
#include "vesk/vesk.h"

namespace kelo::tools {

// Opens the archive in directory `dir` as a new handle. With `create` a
// missing archive is made; without it a missing directory is an error
// ("no archive at <dir> ..."). A store held by another process (a running
// service) gives "the archive <dir> is in use by another process ...". Other
// store errors carry the store's text. On failure *archive is null; on
// success the caller owns it, and destroying it closes the store.
vesk::Error OpenArchive(const std::string& dir, bool create, std::unique_ptr<vesk::Vesk>* archive);

}  // namespace kelo::tools

#endif  // TOOLS_ARCHIVE_H_
