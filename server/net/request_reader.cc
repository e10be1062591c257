#include "server/net/request_reader.h"

// Boost 1.74's Asio uses std::exchange without including <utility>, which
// g++ 12 in C++20 mode no longer pulls in by itself.
#include <utility>

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "server/net/url_path.h"

namespace kelo::net {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// Reads are small so that a slow client's buffer stays small too.
constexpr size_t kReadBytes = 16 * 1024;
// The first read of a request, and the buffer a connection keeps between
// requests: room for a typical request, whose read then drains the socket.
// A read that drains it tells the event loop that the next one has to wait,
// which it then does without another system call.
constexpr size_t kFirstReadBytes = 1024;

// The request-target split into path and query. An absolute-form target
// ("http://host/p?q") keeps only its path and query, and sets *authority to
// its host (and port); *authority is left alone for any other form.
void splitTarget(std::string_view target, std::string_view* path, std::string_view* query,
                 std::optional<std::string_view>* authority = nullptr) {
  if (base::StartsWithFoldAscii(target, "http://") ||
      base::StartsWithFoldAscii(target, "https://")) {
    const size_t from = target.find("//") + 2;
    size_t slash = target.find('/', from);
    size_t mark = target.find('?', from);
    size_t start = std::min(slash, mark);
    if (authority != nullptr) *authority = target.substr(from, start - from);
    target = start == std::string_view::npos ? std::string_view("/") : target.substr(start);
  }
  size_t mark = target.find('?');
  *path = target.substr(0, mark);
  *query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
  if (path->empty() && mark != std::string_view::npos) *path = "/";
}

// Keeps a request as compactly as it can be kept while its body is awaited:
// the method, the target and every field's name and value back to back in
// one block, with 8 bytes of index per field. The HTTP library's own message
// type keeps each field in a node of its own, which costs tens of bytes
// more per field. The block and its index count toward kMaxHeaderBytes as
// they are held (431 beyond it).
class CompactParser : public http::basic_parser<true> {
 public:
  struct Field {
    uint16_t name, nameLength, value, valueLength;  // in the block
  };
  static constexpr uint16_t kNone = UINT16_MAX;

  http::verb method = http::verb::unknown;
  unsigned version = 11;
  size_t hosts = 0;
  size_t codings = 0;
  uint16_t coding = kNone;  // the first Transfer-Encoding field
  uint16_t expect = kNone;  // the first Expect field
  std::string body;

  std::string_view Method() const { return {block_.data(), methodLength_}; }
  std::string_view Target() const { return {block_.data() + methodLength_, targetLength_}; }
  const std::vector<Field>& Fields() const { return fields_; }
  std::string_view Name(const Field& f) const { return {block_.data() + f.name, f.nameLength}; }
  std::string_view Value(const Field& f) const { return {block_.data() + f.value, f.valueLength}; }
  std::string_view ValueAt(uint16_t at) const {
    return at == kNone ? std::string_view() : Value(fields_[at]);
  }
  // Room for a header of `bytes` in `lines` (its request line and fields),
  // so that the block is made once, as big as it needs to be.
  void Reserve(size_t bytes, size_t lines) {
    block_.reserve(std::min(bytes, RequestReader::kMaxHeaderBytes));
    fields_.reserve(lines);
  }
  // Memory held now.
  size_t Held() const {
    return block_.capacity() + fields_.capacity() * sizeof(Field) + body.capacity();
  }

 private:
  bool fits(size_t more) const {
    return block_.size() + more + (fields_.size() + 1) * sizeof(Field) <=
           RequestReader::kMaxHeaderBytes;
  }

  void on_request_impl(http::verb verb, beast::string_view methodText, beast::string_view target,
                       int v, beast::error_code& ec) override {
    if (!fits(methodText.size() + target.size())) {
      ec = http::error::header_limit;
      return;
    }
    method = verb;
    version = static_cast<unsigned>(v);
    block_.append(methodText.data(), methodText.size());
    block_.append(target.data(), target.size());
    methodLength_ = methodText.size();
    targetLength_ = target.size();
  }

  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}

  void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                     beast::error_code& ec) override {
    // A chunked body's trailer fields are no header fields: a sender may not
    // put there what decides how a request is answered (a trailer
    // If-Modified-Since must not make a 304), and nothing here reads a
    // trailer, so its fields are passed over. The buffer bounds them.
    if (is_header_done()) return;
    if (!fits(nameText.size() + value.size()) || fields_.size() >= kNone) {
      ec = http::error::header_limit;
      return;
    }
    const auto at = static_cast<uint16_t>(fields_.size());
    hosts += name == http::field::host;
    if (name == http::field::transfer_encoding && codings++ == 0) coding = at;
    if (name == http::field::expect && expect == kNone) expect = at;
    fields_.push_back({static_cast<uint16_t>(block_.size()), static_cast<uint16_t>(nameText.size()),
                       static_cast<uint16_t>(block_.size() + nameText.size()),
                       static_cast<uint16_t>(value.size())});
    block_.append(nameText.data(), nameText.size());
    block_.append(value.data(), value.size());
  }

  // Held while the body is awaited, so not much more than it uses.
  void on_header_impl(beast::error_code&) override {
    if (block_.capacity() > block_.size() + 4096) block_.shrink_to_fit();
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}

  size_t on_body_impl(beast::string_view piece, beast::error_code&) override {
    body.append(piece.data(), piece.size());
    return piece.size();
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}

  size_t on_chunk_body_impl(std::uint64_t, beast::string_view piece, beast::error_code&) override {
    body.append(piece.data(), piece.size());
    return piece.size();
  }

  void on_finish_impl(beast::error_code&) override {}

  std::string block_;
  std::vector<Field> fields_;
  size_t methodLength_ = 0;
  size_t targetLength_ = 0;
};

}  // namespace

struct RequestReader::Impl {
  beast::flat_buffer buffer{kMaxBufferBytes};
  std::optional<CompactParser> parser;
  bool checked = false;             // the header's fields have been looked at
  size_t consumed = 0;              // bytes of this request the parser has taken
  std::optional<std::string> path;  // the target's path, decoded
  // The header's lines counted so far, and where in the buffer the count
  // stopped; ended once the empty line that closes the header is seen.
  size_t headerLines = 0;
  size_t scanned = 0;
  bool lineStart = true;  // no byte but carriage returns since the last line feed
  bool headerEnded = false;
  bool versionChecked = false;  // the request line's version, once it is whole

  void restartCount() {
    headerLines = 0;
    scanned = 0;
    lineStart = true;
    headerEnded = false;
    versionChecked = false;
  }

  std::string_view held() const {
    return {static_cast<const char*>(buffer.data().data()), buffer.size()};
  }

  bool headerDone() const { return parser && parser->is_header_done(); }

  // Whether the buffer holds the last chunk's line ("0", maybe extensions)
  // and then the start of a trailer.
  bool inTrailer() const {
    std::string_view rest = held();
    if (rest.starts_with("\r\n")) rest.remove_prefix(2);
    size_t digits = rest.find_first_not_of('0');
    if (digits == 0 || digits == std::string_view::npos) return false;
    const char after = rest[digits];
    return (after == ';' || after == '\r' || after == '\n' || after == ' ' || after == '\t') &&
           rest.find('\n') != std::string_view::npos;
  }
};

RequestReader::RequestReader() : impl_(std::make_unique<Impl>()) {}

RequestReader::~RequestReader() = default;

std::span<char> RequestReader::Room() {
  const size_t held = impl_->buffer.size();
  size_t room = std::min(held == 0 ? kFirstReadBytes : kReadBytes, kMaxBufferBytes - held);
  if (room == 0) return {};
  // The buffer reallocates, copying all it holds, whenever less than the room
  // asked for is free: a header sent a byte at a time would be copied again
  // on every read. While a first read's worth is free, only that is offered;
  // each reallocation then adds a whole read's room, a few up to the bound.
  const size_t free = impl_->buffer.capacity() - held;
  if (free >= kFirstReadBytes) room = std::min(room, free);
  auto space = impl_->buffer.prepare(room);
  return {static_cast<char*>(space.data()), space.size()};
}

void RequestReader::Commit(size_t n) { impl_->buffer.commit(n); }

// The parser may already have taken the request line out of the buffer.
bool RequestReader::Empty() const {
  return impl_->buffer.size() == 0 && (!impl_->parser || impl_->consumed == 0);
}

void RequestReader::Release() {
  if (!Empty()) return;
  impl_->parser.reset();
  if (impl_->buffer.capacity() > kFirstReadBytes) impl_->buffer.shrink_to_fit();
}

size_t RequestReader::Buffered() const { return impl_->buffer.size(); }

size_t RequestReader::Held() const {
  return impl_->buffer.capacity() + (impl_->parser ? impl_->parser->Held() : 0);
}

bool RequestReader::InBody() const { return impl_->headerDone() && !impl_->parser->is_done(); }

// The count is bounded while the bytes still wait in the buffer, before the
// parser has taken a field.
bool RequestReader::countHeaderLines() {
  Impl& s = *impl_;
  if (s.headerEnded || s.headerDone()) return true;
  const std::string_view held = s.held();
  // A line at a time: only a line's first bytes can make it the empty one,
  // and the rest is passed over by the search for its end.
  while (s.scanned < held.size()) {
    if (s.lineStart) {
      // Carriage returns alone leave a line empty.
      while (s.scanned < held.size() && held[s.scanned] == '\r') ++s.scanned;
      if (s.scanned == held.size()) break;
      if (held[s.scanned] == '\n') {
        s.headerEnded = true;
        break;
      }
      s.lineStart = false;
    }
    const size_t feed = held.find('\n', s.scanned);
    if (feed == std::string_view::npos) {
      s.scanned = held.size();
      break;
    }
    s.scanned = feed + 1;
    s.lineStart = true;
    // The request line and the fields.
    if (++s.headerLines > kMaxHeaderFields + 1) return false;
  }
  return true;
}

RequestReader::Step RequestReader::reject(int status, std::string text) {
  rejection_.status = status;
  rejection_.text = std::move(text);
  rejection_.head = impl_->headerDone() && impl_->parser->method == http::verb::head;
  return Step::kRejected;
}

RequestReader::Step RequestReader::rejectHeader() {
  // The parser may take the request line alone once it is whole, or wait for
  // the whole header: either way, a request line that is not whole within
  // the bound is what did not fit.
  if (impl_->consumed == 0) {
    const size_t lineEnd = impl_->held().find('\n');
    if (lineEnd == std::string_view::npos || lineEnd >= kMaxHeaderBytes) {
      return reject(414, "414 URI Too Long");
    }
  }
  return reject(431, "431 Request Header Fields Too Large");
}

// The parser knows only HTTP/1.0 and HTTP/1.1. A later minor version of 1
// is to be served as the highest this server speaks, so it is rewritten to
// "1.1" in place before the parser reads it; another major version is one we
// do not speak at all (505). Call with the whole request line at the front
// of the buffer and nothing of it taken by the parser yet.
std::optional<RequestReader::Step> RequestReader::checkVersion() {
  Impl& s = *impl_;
  s.versionChecked = true;
  auto bytes = static_cast<char*>(s.buffer.data().data());
  std::string_view line = s.held();
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  // "... HTTP/d.d"; anything else is the parser's to refuse.
  constexpr size_t kVersion = sizeof "HTTP/d.d" - 1;
  if (line.size() <= kVersion || line[line.size() - kVersion - 1] != ' ') return std::nullopt;
  const std::string_view version = line.substr(line.size() - kVersion);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!version.starts_with("HTTP/") || !digit(version[5]) || version[6] != '.' ||
      !digit(version[7])) {
    return std::nullopt;
  }
  if (version[5] != '1') return reject(505, "505 HTTP Version Not Supported");
  if (version[7] > '1') bytes[line.size() - 1] = '1';
  return std::nullopt;
}

RequestReader::Step RequestReader::Parse() {
  Impl& s = *impl_;
  if (!s.parser || s.consumed == 0) {
    // Blank lines before a request are allowed and skipped; once the parser
    // has taken the request line, a line end is the header's own.
    for (;;) {
      std::string_view held = s.held();
      if (held.starts_with("\n")) {
        s.buffer.consume(1);
      } else if (held.starts_with("\r\n")) {
        s.buffer.consume(2);
      } else {
        break;
      }
      s.restartCount();
    }
    if (s.buffer.size() == 0 || s.held() == "\r") return Step::kNeedMore;
  }
  if (!s.parser) {
    s.parser.emplace();
    s.parser->header_limit(kMaxHeaderBytes);
    s.parser->body_limit(kMaxBodyBytes);
    s.checked = false;
    s.consumed = 0;
    s.restartCount();
    continueSent_ = false;
  }
  auto& parser = *s.parser;
  while (!parser.is_done()) {
    if (!countHeaderLines()) return reject(431, "431 Request Header Fields Too Large");
    if (!s.versionChecked && s.consumed == 0 && (s.headerLines > 0 || s.headerEnded)) {
      if (std::optional<Step> refused = checkVersion()) return *refused;
    }
    // The parser takes a header once it is whole; its size is known then.
    if (s.headerEnded && !parser.is_header_done()) parser.Reserve(s.scanned + 1, s.headerLines);
    beast::error_code ec;
    const size_t used = s.buffer.size() == 0 ? 0 : parser.put(s.buffer.data(), ec);
    s.buffer.consume(used);
    s.consumed += used;
    s.scanned -= std::min(s.scanned, used);
    if (ec && ec != http::error::need_more) {
      if (ec == http::error::body_limit) return reject(413, "413 Request Entity Too Large");
      if (ec == http::error::header_limit) return rejectHeader();
      return reject(400, "400 Bad Request");
    }
    if (parser.is_header_done() && !s.checked) {
      s.checked = true;
      if (parser.hosts > 1 || (parser.hosts == 0 && parser.version >= 11)) {
        return reject(400, "400 Bad Request: missing or repeated Host");
      }
      if (parser.codings != 0) {
        if (parser.version < 11) {
          return reject(400, "400 Bad Request: Transfer-Encoding in HTTP/1.0");
        }
        std::string_view coding = parser.ValueAt(parser.coding);
        while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) {
          coding.remove_prefix(1);
        }
        while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
          coding.remove_suffix(1);
        }
        if (parser.codings > 1 || !base::EqualsFoldAscii(coding, "chunked")) {
          return reject(501, "501 Not Implemented: transfer coding");
        }
      }
      // The header's bytes are stored as fields now; what the buffer kept
      // for them goes back while the body is awaited.
      if (s.buffer.capacity() > kReadBytes && s.buffer.size() < kReadBytes) {
        s.buffer.shrink_to_fit();
      }
    }
    if (parser.is_done()) break;
    if (ec || used == 0) {
      // More bytes are needed; only a buffer with room may wait for them.
      if (s.buffer.size() >= kMaxBufferBytes) {
        if (!parser.is_header_done()) return rejectHeader();
        if (s.inTrailer()) return reject(431, "431 Request Header Fields Too Large");
        return reject(400, "400 Bad Request: chunk header too long");
      }
      if (parser.is_header_done() && !continueSent_ && parser.version >= 11 &&
          base::EqualsFoldAscii(parser.ValueAt(parser.expect), "100-continue")) {
        continueSent_ = true;
        return Step::kContinue;
      }
      return Step::kNeedMore;
    }
  }
  std::string_view rawPath;
  std::string_view rawQuery;
  splitTarget(parser.Target(), &rawPath, &rawQuery);
  // The asterisk form names the server as a whole, which only OPTIONS asks
  // about; the route table answers it under the path "*".
  if (parser.Target() == "*") {
    if (parser.method != http::verb::options) {
      return reject(400, "400 Bad Request: \"*\" is a target only for OPTIONS");
    }
    s.path = "*";
    return Step::kRequest;
  }
  s.path = UnescapePath(rawPath);
  if (!s.path) return reject(400, "400 Bad Request: invalid URL escape");
  return Step::kRequest;
}

ParsedRequest RequestReader::TakeRequest() {
  const CompactParser& parser = *impl_->parser;
  ParsedRequest parsed;
  parsed.version = parser.version;
  parsed.keepAlive = parser.keep_alive();
  parsed.head = parser.method == http::verb::head;
  Request& request = parsed.request;
  request.method = std::string(parser.Method());
  std::string_view rawPath;
  std::string_view rawQuery;
  std::optional<std::string_view> authority;
  splitTarget(parser.Target(), &rawPath, &rawQuery, &authority);
  if (impl_->path) request.path = std::move(*impl_->path);
  request.pathEncoded = rawPath.find('%') != std::string_view::npos;
  request.rawQuery = std::string(rawQuery);
  request.headers.reserve(parser.Fields().size() + 1);
  bool hostSet = false;
  for (const CompactParser::Field& field : parser.Fields()) {
    std::string_view value = parser.Value(field);
    // An absolute-form target names the host itself, and a Host field
    // beside it is ignored: handlers that read "Host" see the target's.
    if (authority && base::EqualsFoldAscii(parser.Name(field), "Host")) {
      value = *authority;
      hostSet = true;
    }
    request.headers.emplace_back(std::string(parser.Name(field)), std::string(value));
  }
  if (authority && !hostSet) request.headers.emplace_back("Host", std::string(*authority));
  request.body = std::move(impl_->parser->body);
  impl_->parser.reset();
  return parsed;
}

}  // namespace kelo::net
