// Feeds arbitrary bytes to the page tests and the entry extraction, both as a
// whole page and inside the outline element of an otherwise valid page, so
// that the extraction is reached without the fuzzer having to find the
// markers first. Every input must classify or fail with an error; whatever
// extracts must give the same entries a second time. The input is also
// decoded as a page in a declared encoding, and the result extracted, and
// extracted under a small parse budget, which must refuse it or change nothing.
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>

#include "vesk/internal/page.h"
#include "vesk/page_encoding.h"
#include "vesk/song.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void exercise(std::string html) {
  vesk::Song song(1, nullptr);
  song.HTML = std::move(html);
  vesk::Error valid = song.HTMLIsValid();
  bool notFound = false;
  vesk::Error classified = song.HTMLIsNotFound(&notFound);
  check(!valid || classified.Text() == valid.Text());
  check(!notFound || !classified);

  vesk::Error err = song.RegenerateSongEntriesFromHTML();
  check(classified ? err.Text() == classified.Text() : true);
  if (err) {
    check(!song.Entries);
    return;
  }
  check(song.Entries.has_value());
  check(!notFound || song.Entries->empty());
  std::string first;
  for (const auto& entry : *song.Entries) {
    check(entry->HasLyric == (entry->AttachedLyric() != nullptr));
    first += entry->Title + '\0';
    if (entry->AttachedLyric()) {
      check(entry->AttachedLyric()->Body.find('\r') == std::string::npos);
      first += entry->AttachedLyric()->Body;
    }
    first += '\0';
  }
  check(!song.RegenerateSongEntriesFromHTML());
  std::string second;
  for (const auto& entry : *song.Entries) {
    second += entry->Title + '\0';
    if (entry->AttachedLyric()) second += entry->AttachedLyric()->Body;
    second += '\0';
  }
  check(first == second);
}

// Entries and lyrics as one string, for comparing two extractions.
std::string entriesOf(const vesk::Song& song) {
  std::string out;
  for (const auto& entry : *song.Entries) {
    out += entry->Title + '\0';
    if (entry->AttachedLyric()) out += entry->AttachedLyric()->Body;
    out += '\0';
  }
  return out;
}

// A parse budget of `pieces` either refuses the page, as too large, or
// changes nothing. Small budgets run out part way, in whatever insertion
// mode and tokenizer state the input has put the parser in.
void withBudget(const std::string& html, size_t pieces) {
  vesk::Song limited(1, nullptr), whole(1, nullptr);
  limited.HTML = html;
  whole.HTML = html;
  limited.LimitParse(pieces);
  vesk::Error err = limited.RegenerateSongEntriesFromHTML();
  if (err.IsTooLarge()) {
    check(!limited.Entries);
    return;
  }
  vesk::Error wholeErr = whole.RegenerateSongEntriesFromHTML();
  check(err.Text() == wholeErr.Text());
  check(limited.Entries.has_value() == whole.Entries.has_value());
  if (limited.Entries) check(entriesOf(limited) == entriesOf(whole));
}

// Decodes the input as a page whose answer named the charset that its first
// byte picks; what comes out is UTF-8, or the input itself, and stays as it
// is when decoded again.
void decodeAsPage(const std::string& in) {
  static const char* const kContentTypes[] = {"",
                                              "text/html; charset=shift_jis",
                                              "text/html; charset=euc-jp",
                                              "text/html; charset=big5",
                                              "text/html; charset=gb18030",
                                              "text/html; charset=utf-16le",
                                              "text/html; charset=utf-16be",
                                              "text/html; charset=windows-1252",
                                              "text/html; charset=iso-2022-jp",
                                              "text/html; charset=utf-16",
                                              "text/html;charset=\"Shift_JIS\"",
                                              "text/html; charset=EUC-JP; q=1",
                                              "text/html; charset=",
                                              "text/plain; charset=x-sjis",
                                              "text/html; charset=utf-8",
                                              "text/html; charset=no-such-encoding"};
  static_assert(std::size(kContentTypes) == 16);
  if (in.empty()) return;
  const std::string contentType = kContentTypes[static_cast<unsigned char>(in[0]) % 16];
  const std::string page = in.substr(1);
  const std::string decoded = vesk::PageAsUTF8(page, contentType);
  check(vesk::PageAsUTF8(decoded, contentType) == decoded);
  if (decoded != page) exercise(decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  exercise(in);
  exercise("<title>" + std::string(vesk::kTitleMarker) + "</title><div id=contents_outline>" + in);
  decodeAsPage(in);
  if (!in.empty()) withBudget(in, 4 + static_cast<unsigned char>(in[0]) % 64);
  return 0;
}
