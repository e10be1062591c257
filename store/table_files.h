// What identifies a LevelDB store's contents without reading them: its table
// files. Every write reaches a new table file once the store is opened again
// (the log it went to is turned into one), and a file's number is never
// reused, so a store whose contents changed since another look never shows
// the same tables; compaction may change them with the contents unchanged.
#ifndef STORE_TABLE_FILES_H_
#define STORE_TABLE_FILES_H_

#include <cstdint>
#include <string>

namespace kelo {

// A hash of the names and sizes of the table files (".ldb", ".sst") in the
// store directory `dir`, in name order; of nothing when none can be listed.
uint64_t TableFilesFingerprint(const std::string& dir);

}  // namespace kelo

#endif  // STORE_TABLE_FILES_H_
