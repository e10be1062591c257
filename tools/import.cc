#include "tools/import.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <system_error>

#include "tools/store_page.h"
#include "vesk/page_encoding.h"
#include "vesk/song.h"

namespace kelo::tools {
namespace {

// 33,554,432 bytes; a file of exactly this size is still read, since only a larger one is refused.
constexpr std::uintmax_t kMaxPageBytes = 32u << 20;

// On false, *error holds the reason. The size is checked before the buffer is allocated, so an
// oversized file costs no memory.
bool readFile(const std::filesystem::path& path, std::string* bytes, std::string* error) {
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) {
    *error = ec.message();
    return false;
  }
  if (size > kMaxPageBytes) {
    *error = "larger than 32 MiB, not a saved page";
    return false;
  }
  // Cleared so that a value left by an earlier call is not reported as the reason for this open
  // failing.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // The stream keeps no reason of its own; the open under it left errno.
    *error = errno != 0 ? std::generic_category().message(errno) : "cannot open";
    return false;
  }
  bytes->assign(static_cast<size_t>(size), '\0');
  in.read(bytes->data(), static_cast<std::streamsize>(size));
  // A file that shrank under us gives fewer bytes; keep what was read.
  bytes->resize(static_cast<size_t>(in.gcount()));
  // A short read sets only the end and fail bits, so a shrunken file passes here; the bad bit
  // means a real I/O error.
  if (in.bad()) {
    *error = "read failed";
    return false;
  }
  return true;
}

// Seconds since the Unix epoch, taken from stat because the epoch of the filesystem library's own
// file clock is not fixed by C++17. Gives 0 when stat fails, which does not fail the import.
int64_t modificationSeconds(const std::filesystem::path& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtime);
}

}  // namespace

namespace {

// Only `text` is lowered, so `suffix` must be given in lower case or its capitals never match.
bool endsWithAnyCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         std::equal(
             suffix.begin(), suffix.end(), text.end() - static_cast<ptrdiff_t>(suffix.size()),
             [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

}  // namespace

bool LooksLikeSavedPage(std::string_view name) {
  return endsWithAnyCase(name, ".html") || endsWithAnyCase(name, ".htm");
}

// Strips the extension, then one "no", then zeros, and parses the rest: "No007.HTML" becomes
// "No007", "007", "7" and gives 7.
std::optional<int64_t> SongNumberFromFileName(std::string_view name) {
  if (endsWithAnyCase(name, ".html")) {
    name.remove_suffix(5);
  } else if (endsWithAnyCase(name, ".htm")) {
    name.remove_suffix(4);
  } else {
    return std::nullopt;
  }
  // The two-character head is compared whole, so this tests a prefix; a shorter name fails the
  // size check.
  if (endsWithAnyCase(name.substr(0, 2), "no")) name.remove_prefix(2);
  // Leading zeros as in "007.html" still name one number plainly.
  while (name.size() > 1 && name[0] == '0') name.remove_prefix(1);
  // The loop above keeps a last zero, so "000" arrives as "0" and is refused here. A minus sign
  // must be stopped here too, as from_chars would accept it.
  if (name.empty() || name[0] < '1' || name[0] > '9') return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  // from_chars stops at the first non-digit without an error, so the end is compared as well to
  // refuse "12x". A number past INT64_MAX sets ec.
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return n;
}

namespace {

// Why SongNumberFromFileName gives no number for `name`, a saved page's.
std::string noNumberReason(std::string_view name) {
  name.remove_suffix(endsWithAnyCase(name, ".html") ? 5 : endsWithAnyCase(name, ".htm") ? 4 : 0);
  if (endsWithAnyCase(name.substr(0, 2), "no")) name.remove_prefix(2);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  if (!name.empty() && name[0] != '-' && ec == std::errc::result_out_of_range &&
      end == name.data() + name.size()) {
    return "the number in the file name is larger than any song number (at most " +
           std::to_string(std::numeric_limits<int64_t>::max()) + ")";
  }
  return "the file name carries no song number (123.html, no123.html)";
}

// Whether directory `dir` holds a file named like a saved page.
bool holdsSavedPages(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (LooksLikeSavedPage(it->path().filename().string())) return true;
  }
  return false;
}

}  // namespace

std::vector<PageFile> CollectPageFiles(const std::vector<std::string>& paths,
                                       std::vector<std::string>* problems) {
  std::map<int64_t, std::filesystem::path> byNumber;
  auto add = [&](int64_t n, const std::filesystem::path& path) {
    auto [it, inserted] = byNumber.emplace(n, path);
    if (!inserted) {
      problems->push_back(path.string() + ": song " + std::to_string(n) + " is also given by " +
                          it->second.string() + "; left out");
    }
  };
  for (const std::string& arg : paths) {
    std::filesystem::path path(arg);
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
      std::vector<std::filesystem::path> files;
      std::filesystem::directory_iterator it(path, ec);
      for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        // An entry that is no regular file is left out, and said so when it
        // looks meant for import: a directory of saved pages, which is not
        // walked, or something named like a page that is none (a link to
        // nothing, a directory). Its own error is no error of the walk.
        std::error_code typeError;
        if (it->is_regular_file(typeError)) {
          files.push_back(it->path());
          continue;
        }
        const bool named = LooksLikeSavedPage(it->path().filename().string());
        if (it->is_directory(typeError)) {
          if (named || holdsSavedPages(it->path())) {
            problems->push_back(it->path().string() +
                                ": a directory, whose pages are imported only when it is "
                                "named itself; left out");
          }
        } else if (named) {
          problems->push_back(it->path().string() + (it->is_symlink(typeError)
                                                         ? ": a link to nothing; left out"
                                                         : ": not a regular file; left out"));
        }
      }
      if (ec) problems->push_back(arg + ": " + ec.message());
      // Directory order differs between file systems; sort so that duplicates
      // resolve the same way everywhere.
      std::sort(files.begin(), files.end());
      for (const auto& file : files) {
        if (auto n = SongNumberFromFileName(file.filename().string())) {
          add(*n, file);
        } else if (LooksLikeSavedPage(file.filename().string())) {
          problems->push_back(file.string() + ": " + noNumberReason(file.filename().string()) +
                              "; left out");
        }
      }
    } else if (std::filesystem::exists(path, ec)) {
      if (auto n = SongNumberFromFileName(path.filename().string())) {
        add(*n, path);
      } else {
        problems->push_back(arg + ": " + noNumberReason(path.filename().string()));
      }
    } else {
      // exists() says why when it cannot tell: a loop of links, a directory
      // that may not be searched.
      problems->push_back(arg + ": " +
                          (ec ? ec.message() : std::string("no such file or directory")));
    }
  }
  std::vector<PageFile> pages;
  for (auto& [n, path] : byNumber) pages.push_back({n, std::move(path)});
  return pages;
}

ImportSummary ImportPages(vesk::Vesk& archive, const std::vector<PageFile>& pages,
                          Progress& progress) {
  ImportSummary summary;
  for (const PageFile& file : pages) {
    const std::string name = file.path.filename().string();
    auto song = std::make_unique<vesk::Song>(file.number, &archive);
    std::string bytes;
    StoredPage page;
    PageFailure failure;
    if (!readFile(file.path, &bytes, &failure.message)) {
      failure.message = "cannot read: " + failure.message;
    } else {
      song->HTML = vesk::PageAsUTF8(std::move(bytes), "");
      song->Received = modificationSeconds(file.path);
      if (StorePage(*song, &page, &failure, &summary.verdicts)) {
        ++(page.nothingFound ? summary.nothingFound : summary.songs);
        progress.Step(name + " -> no" + std::to_string(file.number) + " " + Describe(page), true);
        continue;
      }
    }
    summary.failed.push_back(file.path.string());
    progress.Note(file.path.string() + ": " + failure.message);
    progress.Step(name + " failed", true);
    if (failure.fatal) {
      summary.stoppedEarly = true;
      break;
    }
  }
  progress.Finish();
  return summary;
}

}  // namespace kelo::tools
