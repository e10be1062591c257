#include "server/net/request_reader.h"

// Boost 1.74's Asio uses std::exchange without including <utility>, which
// g++ 12 in C++20 mode no longer pulls in by itself.
#include <utility>

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <string_view>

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

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

// The request-target split into path and query. An absolute-form target
// ("http://host/p?q") keeps only its path and query.
void splitTarget(std::string_view target, std::string_view* path, std::string_view* query) {
  if (base::StartsWithFoldAscii(target, "http://") ||
      base::StartsWithFoldAscii(target, "https://")) {
    size_t slash = target.find('/', target.find("//") + 2);
    size_t mark = target.find('?', target.find("//") + 2);
    size_t start = std::min(slash, mark);
    target = start == std::string_view::npos ? std::string_view("/") : target.substr(start);
  }
  size_t mark = target.find('?');
  *path = target.substr(0, mark);
  *query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
  if (path->empty() && mark != std::string_view::npos) *path = "/";
}

}  // namespace

struct RequestReader::Impl {
  beast::flat_buffer buffer{kMaxBufferBytes};
  std::optional<http::request_parser<http::string_body>> parser;
  bool checked = false;             // the header's fields have been looked at
  size_t consumed = 0;              // bytes of this request the parser has taken
  std::optional<std::string> path;  // the target's path, decoded
  // The header's lines counted so far, and where in the buffer the count
  // stopped; ended once the empty line that closes the header is seen.
  size_t headerLines = 0;
  size_t scanned = 0;
  bool lineStart = true;  // the last byte counted was a line feed
  bool headerEnded = false;

  void restartCount() {
    headerLines = 0;
    scanned = 0;
    lineStart = true;
    headerEnded = false;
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
  const size_t room = std::min(held == 0 ? kFirstReadBytes : kReadBytes, kMaxBufferBytes - held);
  if (room == 0) return {};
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

size_t RequestReader::Capacity() const { return impl_->buffer.capacity(); }

size_t RequestReader::Held() const {
  return impl_->buffer.capacity() + (impl_->parser ? impl_->consumed : 0);
}

bool RequestReader::InBody() const { return impl_->headerDone() && !impl_->parser->is_done(); }

// The parser stores each field apart, at several times a tiny field's size,
// so the count is bounded while the bytes still wait in the buffer.
bool RequestReader::countHeaderLines() {
  Impl& s = *impl_;
  if (s.headerEnded || s.headerDone()) return true;
  const std::string_view held = s.held();
  for (; s.scanned < held.size(); ++s.scanned) {
    const char c = held[s.scanned];
    if (c == '\n') {
      if (s.lineStart) {
        s.headerEnded = true;
        break;
      }
      s.lineStart = true;
      // The request line and the fields.
      if (++s.headerLines > kMaxHeaderFields + 1) return false;
    } else if (c != '\r') {
      s.lineStart = false;
    }
  }
  return true;
}

RequestReader::Step RequestReader::reject(int status, std::string text) {
  rejection_.status = status;
  rejection_.text = std::move(text);
  rejection_.head = impl_->headerDone() && impl_->parser->get().method() == http::verb::head;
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
      const auto& head = parser.get();
      size_t hosts = 0;
      for (const auto& field : head) hosts += field.name() == http::field::host;
      if (hosts > 1 || (hosts == 0 && head.version() >= 11)) {
        return reject(400, "400 Bad Request: missing or repeated Host");
      }
      size_t codings = 0;
      for (const auto& field : head) codings += field.name() == http::field::transfer_encoding;
      if (codings != 0) {
        if (head.version() < 11) {
          return reject(400, "400 Bad Request: Transfer-Encoding in HTTP/1.0");
        }
        std::string_view coding = view(head[http::field::transfer_encoding]);
        while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) {
          coding.remove_prefix(1);
        }
        while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
          coding.remove_suffix(1);
        }
        if (codings > 1 || !base::EqualsFoldAscii(coding, "chunked")) {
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
      if (parser.is_header_done() && !continueSent_ && parser.get().version() >= 11 &&
          base::EqualsFoldAscii(view(parser.get()[http::field::expect]), "100-continue")) {
        continueSent_ = true;
        return Step::kContinue;
      }
      return Step::kNeedMore;
    }
  }
  std::string_view rawPath;
  std::string_view rawQuery;
  splitTarget(view(parser.get().target()), &rawPath, &rawQuery);
  s.path = UnescapePath(rawPath);
  const bool optionsStar =
      parser.get().method() == http::verb::options && parser.get().target() == "*";
  if (!s.path && !optionsStar) return reject(400, "400 Bad Request: invalid URL escape");
  return Step::kRequest;
}

ParsedRequest RequestReader::TakeRequest() {
  http::request<http::string_body> message = impl_->parser->release();
  impl_->parser.reset();
  ParsedRequest parsed;
  parsed.version = message.version();
  parsed.keepAlive = message.keep_alive();
  parsed.head = message.method() == http::verb::head;
  parsed.optionsStar = message.method() == http::verb::options && message.target() == "*";
  Request& request = parsed.request;
  request.method = std::string(view(message.method_string()));
  std::string_view rawPath;
  std::string_view rawQuery;
  splitTarget(view(message.target()), &rawPath, &rawQuery);
  if (impl_->path) request.path = std::move(*impl_->path);
  request.rawQuery = std::string(rawQuery);
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(view(field.name_string())),
                                 std::string(view(field.value())));
  }
  request.body = std::move(message.body());
  return parsed;
}

}  // namespace kelo::net
