// Filling the archive from pages saved as local files.
#ifndef TOOLS_IMPORT_H_
#define TOOLS_IMPORT_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/progress.h"
#include "vesk/scan_memo.h"
#include "vesk/vesk.h"

namespace kelo::tools {

// The song number a saved page's file name carries: "123.html", "no123.html"
// (also ".htm"; prefix and extension in any case, as "No4.HTML"), the number
// 1 or more in decimal without sign; leading zeros are read past ("007.html"
// is 7). None for any other name.
std::optional<int64_t> SongNumberFromFileName(std::string_view name);

// Whether a file's name ends in .html or .htm in any case: a file import is
// meant to take, so one whose name gives no number is reported, not passed
// over in silence.
bool LooksLikeSavedPage(std::string_view name);

struct PageFile {
  int64_t number;
  std::filesystem::path path;
};

// The pages named by `paths`: a file stands for itself, a directory for its
// files named like saved pages (other files in it are passed over). Sorted by
// song number. A path that does not exist, a file with a name that carries no
// song number, or a second file for one number is added to *problems as a
// message and left out.
std::vector<PageFile> CollectPageFiles(const std::vector<std::string>& paths,
                                       std::vector<std::string>* problems);

struct ImportSummary {
  int64_t songs = 0;  // song-list pages stored
  int64_t nothingFound = 0;
  std::vector<std::string> failed;  // file paths
  bool stoppedEarly = false;        // the archive could not be written
  // What the local maximum's scan finds for each song record stored.
  vesk::ScanMemo verdicts;
};

// Reads each file (at most 32 MiB), decodes it to UTF-8 when its byte order
// mark or meta element declares another encoding (PageAsUTF8), extracts and
// stores it as the song of its number, with its modification time as the
// time it was received. A failing
// file is reported through progress.Note and the import goes on; a failed
// store write stops it.
ImportSummary ImportPages(vesk::Vesk& archive, const std::vector<PageFile>& pages,
                          Progress& progress);

}  // namespace kelo::tools

#endif  // TOOLS_IMPORT_H_
