// Feeds arbitrary Range, If-Range, If-Modified-Since and If-None-Match
// values to the handlers that read them: the static file handler over a
// small file (kept in memory), a large one (sent from the file) and an empty
// one, and the card answer over a card's tag. The input is
//
//   selector byte, then the values one a line: Range \n If-Range \n
//   If-Modified-Since \n If-None-Match
//
// where the selector picks the file and the method, and an empty line is no
// header. Besides not crashing, these must hold:
// - a file's answer is 200, 206, 304, 412 or 416; 304 exactly when the
//   method reads and If-None-Match names the file's tag (or "*"), or, only
//   without If-None-Match, If-Modified-Since is a date not before the
//   file's; 412 where a method that does not read has If-None-Match name it;
// - 200 carries the whole file; 206 a Content-Range "bytes a-b/size" with
//   a <= b < size and exactly those bytes; 416 "bytes */size" and none;
//   neither comes without a Range, nor 206 with an If-Range other than the
//   file's Last-Modified or tag;
// - a plain "bytes=first-[last]" or "bytes=-suffix" is answered as it asks;
// - a card is 304 without a body exactly for an If-None-Match that names
//   its tag (perhaps weak) or "*" among its comma-separated values, and 200
//   with the card otherwise.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "server/card/card_cache.h"
#include "server/handlers/card_handler.h"
#include "server/net/http.h"
#include "server/net/http_date.h"
#include "server/net/static_files.h"

namespace {

using kelo::net::Request;
using kelo::net::Response;

void check(bool ok) {
  if (!ok) std::abort();
}

// Wed, 01 Jan 2020 00:00:00 GMT, which the seeds name.
constexpr std::time_t kModified = 1577836800;

struct Files {
  std::filesystem::path root;
  std::string small, big;
  kelo::net::Handler handler;
};

std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  return bytes;
}

void write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  const struct timespec times[2] = {{kModified, 0}, {kModified, 0}};
  check(::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0);
}

// Made once for the process, in a directory of its own, removed at exit.
const Files& files() {
  static const Files* made = [] {
    auto* f = new Files;
    std::string dir = (std::filesystem::temp_directory_path() / "kelo-ranges-XXXXXX").string();
    check(::mkdtemp(dir.data()) != nullptr);
    f->root = dir;
    f->small = pattern(1000);
    f->big = pattern(300 << 10);  // past what the handler keeps
    write(f->root / "small.txt", f->small);
    write(f->root / "big.bin", f->big);
    write(f->root / "empty.txt", "");
    f->handler = kelo::net::StaticFileHandler(f->root.string());
    std::atexit([] { std::filesystem::remove_all(files().root); });
    return f;
  }();
  return *made;
}

std::string_view header(const Response& response, std::string_view name) {
  for (const auto& [n, v] : response.headers) {
    if (kelo::base::EqualsFoldAscii(n, name)) return v;
  }
  return {};
}

std::optional<uint64_t> number(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

bool allDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// What a plain range of a file of `size` gets: the status and the bytes.
struct Plain {
  int status = 200;
  uint64_t first = 0, length = 0;
};

// Only "bytes=" then digits, a dash and digits, of 18 digits at most each;
// nothing for any other form.
std::optional<Plain> plainRange(std::string_view range, uint64_t size) {
  if (!range.starts_with("bytes=")) return std::nullopt;
  range.remove_prefix(6);
  const size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view from = range.substr(0, dash), to = range.substr(dash + 1);
  if (!allDigits(from) || !allDigits(to) || from.size() > 18 || to.size() > 18) return std::nullopt;
  Plain plain;
  if (from.empty()) {
    if (to.empty()) return std::nullopt;
    const uint64_t suffix = *number(to);
    if (suffix == 0 || size == 0) return Plain{416, 0, 0};
    plain.length = std::min(suffix, size);
    plain.first = size - plain.length;
    plain.status = 206;
    return plain;
  }
  const uint64_t first = *number(from);
  const uint64_t last = to.empty() ? UINT64_MAX : *number(to);
  if (last < first) return Plain{200, 0, size};
  if (first >= size) return Plain{416, 0, 0};
  return Plain{206, first, std::min(last, size - 1) - first + 1};
}

// Whether an If-None-Match `list` names a file's (strong) `etag` by weak
// comparison, or is "*": a reading of its own, element by element.
bool namesFile(std::string_view list, std::string_view etag) {
  size_t start = 0;
  for (size_t i = 0; i <= list.size(); ++i) {
    if (i == list.size() || list[i] == ',') {
      std::string_view e = list.substr(start, i - start);
      while (!e.empty() && (e.front() == ' ' || e.front() == '\t')) e.remove_prefix(1);
      while (!e.empty() && (e.back() == ' ' || e.back() == '\t')) e.remove_suffix(1);
      if (e == "*") return true;
      if (e.starts_with("W/")) e.remove_prefix(2);
      if (e == etag) return true;
      start = i + 1;
    }
  }
  return false;
}

void checkFile(const Request& request, const std::string& content) {
  Response response;
  files().handler(response, request);
  const uint64_t size = content.size();
  const bool reads = request.method == "GET" || request.method == "HEAD";
  // The part of the file the answer carries.
  std::string carried = response.body;
  if (response.file) {
    check(response.file->fd >= 0 && response.body.empty());
    check(response.file->offset + response.file->length <= size);
    carried = content.substr(response.file->offset, response.file->length);
  }
  const std::string_view etag = header(response, "ETag");
  check(etag.size() > 2 && etag.front() == '"' && etag.back() == '"');
  // If-None-Match first; If-Modified-Since only without it.
  const std::string_view ifNoneMatch = request.Header("If-None-Match");
  std::string_view since = request.Header("If-Modified-Since");
  std::optional<std::time_t> limit = kelo::net::ParseHttpDate(since);
  const bool current = !ifNoneMatch.empty()
                           ? namesFile(ifNoneMatch, etag)
                           : reads && !since.empty() && limit && kModified <= *limit;
  check((response.status == 304) == (current && reads));
  check((response.status == 412) == (current && !reads));
  if (current) {
    // A 412 says why in a body of its own; a 304 has none.
    check(reads ? carried.empty() : response.file == nullptr);
    return;
  }
  const std::string_view range = request.Header("Range");
  const std::string_view contentRange = header(response, "Content-Range");
  switch (response.status) {
    case 200:
      check(carried == content && contentRange.empty());
      break;
    case 206: {
      check(reads && !range.empty());
      std::string_view ifRange = request.Header("If-Range");
      if (!ifRange.empty()) {
        while (!ifRange.empty() && (ifRange.front() == ' ' || ifRange.front() == '\t')) {
          ifRange.remove_prefix(1);
        }
        while (!ifRange.empty() && (ifRange.back() == ' ' || ifRange.back() == '\t')) {
          ifRange.remove_suffix(1);
        }
        // Blank is no If-Range at all.
        check(ifRange.empty() || ifRange == kelo::net::FormatHttpDate(kModified) ||
              ifRange == etag);
      }
      check(contentRange.starts_with("bytes "));
      const std::string_view span = contentRange.substr(6);
      const size_t dash = span.find('-'), slash = span.find('/');
      check(dash != std::string_view::npos && slash != std::string_view::npos && dash < slash);
      const auto first = number(span.substr(0, dash));
      const auto last = number(span.substr(dash + 1, slash - dash - 1));
      const auto total = number(span.substr(slash + 1));
      check(first && last && total && *total == size && *first <= *last && *last < size);
      check(carried == content.substr(*first, *last - *first + 1));
      break;
    }
    case 416:
      check(reads && !range.empty() && carried.empty());
      check(contentRange == "bytes */" + std::to_string(size));
      break;
    default:
      check(false);
  }
  if (reads && request.Header("If-Range").empty()) {
    if (std::optional<Plain> plain = plainRange(range, size)) {
      check(response.status == plain->status);
      if (plain->status != 416) check(carried == content.substr(plain->first, plain->length));
    }
  }
}

// Whether `list` names `tag` or "*": a reading of its own, element by element.
bool names(std::string_view list, std::string_view tag) {
  std::vector<std::string_view> elements;
  size_t start = 0;
  for (size_t i = 0; i <= list.size(); ++i) {
    if (i == list.size() || list[i] == ',') {
      std::string_view e = list.substr(start, i - start);
      while (!e.empty() && (e.front() == ' ' || e.front() == '\t')) e.remove_prefix(1);
      while (!e.empty() && (e.back() == ' ' || e.back() == '\t')) e.remove_suffix(1);
      // "W/*" is no tag at all; it is taken as "*".
      if (e.starts_with("W/")) e.remove_prefix(2);
      if (e == "*" || e == tag) return true;
      start = i + 1;
    }
  }
  return false;
}

void checkCard(std::string_view ifNoneMatch) {
  static const std::shared_ptr<const kelo::card::Card> card = kelo::card::MakeCard("png bytes");
  const Response response = kelo::CardResponse(*card, ifNoneMatch);
  check(header(response, "ETag") == card->etag);
  if (names(ifNoneMatch, card->etag)) {
    check(response.status == 304 && response.body.empty());
  } else {
    check(response.status == 200 && response.body == card->png);
  }
}

std::string_view nextLine(std::string_view* in) {
  const size_t nl = in->find('\n');
  const std::string_view line = in->substr(0, nl);
  *in = nl == std::string_view::npos ? std::string_view() : in->substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Files& f = files();
  static const char* const kNames[] = {"/small.txt", "/big.bin", "/empty.txt"};
  static const char* const kMethods[] = {"GET", "HEAD", "POST"};
  const std::string* contents[] = {&f.small, &f.big, nullptr};
  static const std::string kEmpty;
  const unsigned which = data[0] % 3, method = data[0] / 3 % 3;

  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  Request request;
  request.method = kMethods[method];
  request.path = kNames[which];
  for (const char* name : {"Range", "If-Range", "If-Modified-Since", "If-None-Match"}) {
    const std::string_view value = nextLine(&in);
    if (!value.empty()) request.headers.emplace_back(name, value);
  }
  checkFile(request, contents[which] ? *contents[which] : kEmpty);
  checkCard(request.Header("If-None-Match"));
  return 0;
}
