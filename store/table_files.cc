/*
 * Pairs each table file's name with its size, sorts the pairs and streams them through XXH3, so
 * the order in which the directory is listed does not matter.
 */
#include "store/table_files.h"

#define XXH_STATIC_LINKING_ONLY  // XXH3_state_t on the stack
#include <xxhash.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace kelo {

uint64_t TableFilesFingerprint(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<std::pair<std::string, uint64_t>> tables;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const std::string ext = it->path().extension().string();
    if (ext != ".ldb" && ext != ".sst") continue;
    std::error_code sizeError;
    const uint64_t size = it->file_size(sizeError);
    // A table whose size cannot be read still counts by name, with size 0.
    tables.emplace_back(it->path().filename().string(), sizeError ? 0 : size);
  }
  std::sort(tables.begin(), tables.end());
  XXH3_state_t state;
  XXH3_64bits_reset(&state);
  for (const auto& [name, size] : tables) {
    // The extra byte is the string's terminating NUL, which marks where the name ends.
    XXH3_64bits_update(&state, name.data(), name.size() + 1);
    XXH3_64bits_update(&state, &size, sizeof size);
  }
  return XXH3_64bits_digest(&state);
}

}  // namespace kelo
