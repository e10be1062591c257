/*
 * Hashes a directory tree into a short string: gathers the regular files, sorts them, then feeds
 * each one's relative name, size and bytes to a single XXH3 state.
 */
#include "server/net/asset_version.h"

#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace kelo::net {

std::string AssetVersion(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  std::error_code error;
  for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file(error)) files.push_back(it->path());
  }
  // Directory iteration has no specified order; unsorted, the same files could give different
  // versions.
  std::sort(files.begin(), files.end());
  XXH3_state_t* state = XXH3_createState();
  XXH3_64bits_reset(state);
  for (const fs::path& file : files) {
    const std::string name = file.lexically_relative(dir).generic_string();
    XXH3_64bits_update(state, name.data(), name.size() + 1);  // with its NUL, as a separator
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const uint64_t size = bytes.size();
    // The size ahead of the bytes marks where they end, so content cannot pass for the next file's
    // name.
    XXH3_64bits_update(state, &size, sizeof size);
    XXH3_64bits_update(state, bytes.data(), bytes.size());
  }
  const uint64_t hash = XXH3_64bits_digest(state);
  XXH3_freeState(state);
  char hex[17];
  snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  // Keeps the leading 12 of 16 digits, the top 48 bits.
  return std::string(hex, 12);
}

}  // namespace kelo::net
