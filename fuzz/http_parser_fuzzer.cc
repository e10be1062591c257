// Feeds arbitrary bytes, as one connection's stream, to the reader that turns
// a client's bytes into requests (RequestReader), the way the HTTP listener
// does: read into Room, Commit, Parse, answer, repeat. The first byte picks
// how the stream is cut into reads; the rest is the stream.
//
// Besides not crashing, hanging or over-allocating, these must hold:
// - the buffer never holds more than its bound, a body never more than its;
// - the requests and the rejection read are the same however the stream is
//   cut into reads, and with a blank line before it; except that a fault in
//   a header may be seen only once the whole header is there, so a read cut
//   short may stand where the other read rejected; and bytes wrong in more
//   than one way may be rejected for either (the parser reads a chunk
//   extension up to the end of what it holds, not of its line), so two
//   rejections after the same requests agree;
// - a request read has a method and a decoded path ("*" only for OPTIONS);
//   a rejection is a 4xx, 501 for a transfer coding it does not know or 505
//   for a version, with a text that begins with its status.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "server/net/request_reader.h"

namespace {

using kelo::net::ParsedRequest;
using kelo::net::RequestReader;

void check(bool ok) {
  if (!ok) std::abort();
}

// Reads `stream` through a fresh reader, `cut` bytes at most per read (0: as
// much as there is room for), and returns what came out, written down.
std::string readAll(std::string_view stream, size_t cut) {
  RequestReader reader;
  std::string log;
  size_t at = 0;
  for (;;) {
    RequestReader::Step step = reader.Parse();
    check(reader.Buffered() <= RequestReader::kMaxBufferBytes);
    if (step == RequestReader::Step::kRequest) {
      ParsedRequest parsed = reader.TakeRequest();
      const auto& r = parsed.request;
      check(!r.method.empty());
      check(!r.path.empty() || r.method == "CONNECT");
      check(r.path != "*" || r.method == "OPTIONS");
      check(r.body.size() <= RequestReader::kMaxBodyBytes);
      log += "request " + r.method + " " + r.path + " ? " + r.rawQuery + " v" +
             std::to_string(parsed.version) + (parsed.keepAlive ? " keep" : " close") +
             (parsed.head ? " head" : "") + "\n";
      for (const auto& [name, value] : r.headers) log += name + ": " + value + "\n";
      log += "body " + r.body + "\n";
      if (!parsed.keepAlive) return log;
      continue;
    }
    if (step == RequestReader::Step::kRejected) {
      const auto& rejection = reader.rejection();
      check((rejection.status >= 400 && rejection.status < 500) || rejection.status == 501 ||
            rejection.status == 505);
      check(rejection.text.starts_with(std::to_string(rejection.status)));
      log +=
          "rejected " + std::to_string(rejection.status) + (rejection.head ? " head" : "") + "\n";
      return log;
    }
    // kNeedMore or kContinue: read on.
    if (at == stream.size()) {
      log += reader.Empty() ? "end\n" : "cut short\n";
      return log;
    }
    std::span<char> room = reader.Room();
    check(!room.empty());
    size_t n = std::min(room.size(), stream.size() - at);
    if (cut != 0) n = std::min(n, cut);
    std::memcpy(room.data(), stream.data() + at, n);
    reader.Commit(n);
    at += n;
  }
}

// Whether two logs of the same stream agree (see above).
bool agree(const std::string& a, const std::string& b) {
  if (a == b) return true;
  auto shortOf = [](const std::string& cut, const std::string& whole) {
    static constexpr std::string_view kCut = "cut short\n";
    if (!cut.ends_with(kCut)) return false;
    std::string_view before(cut.data(), cut.size() - kCut.size());
    if (!whole.starts_with(before)) return false;
    return std::string_view(whole).substr(before.size()).starts_with("rejected ");
  };
  auto rejectedAlike = [](const std::string& x, const std::string& y) {
    size_t atX = x.rfind("rejected ");
    size_t atY = y.rfind("rejected ");
    return atX != std::string::npos && atX == atY && x.compare(0, atX, y, 0, atY) == 0;
  };
  return shortOf(a, b) || shortOf(b, a) || rejectedAlike(a, b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t cut = data[0] % 16 + 1;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string whole = readAll(stream, 0);
  check(agree(readAll(stream, cut), whole));
  check(agree(readAll("\r\n" + std::string(stream), cut), whole));
  return 0;
}
