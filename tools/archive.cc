/*
 * Opens the LevelDB store first and then moves its handle into the vesk::Vesk that the caller will
 * own. A store failure is reworded to name the directory but keeps its kind, so callers can still
 * test for it.
 */
#include "tools/archive.h"

#include <filesystem>
#include <system_error>

#include "store/leveldb_adapter.h"

namespace kelo::tools {

vesk::Error OpenArchive(const std::string& dir, bool create, std::unique_ptr<vesk::Vesk>* archive) {
  archive->reset();
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined counts as missing.
  if (!create && !std::filesystem::exists(dir, ec)) {
    return vesk::Error::New(vesk::Error::Kind::kNotFound,
                            "no archive at " + dir + " (fill one with import or fetch)");
  }
  std::unique_ptr<vesk::KVS> kvs;
  if (vesk::Error err = OpenLevelDB(dir, create, &kvs)) {
    if (err.IsLocked()) {
      return vesk::Error::New(err.kind(),
                              "the archive " + dir +
                                  " is in use by another process (is the service running? stop it "
                                  "first): " +
                                  err.Text());
    }
    return vesk::Error::New(err.kind(), "cannot open the archive " + dir + ": " + err.Text());
  }
  *archive = std::make_unique<vesk::Vesk>(std::move(kvs));
  return {};
}

}  // namespace kelo::tools
