#include "server/net/fcgi_reader.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "base/ascii.h"
#include "server/net/url_path.h"

namespace kelo::net {
namespace {

// Reads are small so that a slow front server's buffer stays small too;
// the first read of a request takes what a typical one sends, params and
// all, and is what an idle connection keeps.
constexpr size_t kReadBytes = 16 * 1024;
constexpr size_t kFirstReadBytes = 2048;
constexpr uint8_t kVersion = 1;
constexpr uint16_t kResponder = 1;
constexpr uint8_t kKeepConn = 1;

uint16_t u16(const char* p) {
  return static_cast<uint16_t>((static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]));
}

// One pair's length at `at` of `text`: its value and the bytes it took, or
// nothing when `text` ends before the length does.
std::optional<std::pair<size_t, size_t>> pairLength(std::string_view text, size_t at) {
  if (at >= text.size()) return std::nullopt;
  const auto first = static_cast<uint8_t>(text[at]);
  if ((first & 0x80) == 0) return std::make_pair(size_t{first}, size_t{1});
  if (text.size() - at < 4) return std::nullopt;
  const size_t length = (size_t{first & 0x7fu} << 24) |
                        (size_t{static_cast<uint8_t>(text[at + 1])} << 16) |
                        (size_t{static_cast<uint8_t>(text[at + 2])} << 8) |
                        size_t{static_cast<uint8_t>(text[at + 3])};
  return std::make_pair(length, size_t{4});
}

// The lengths of the pair at `at`: name, value, and the bytes both lengths
// took; nothing when `text` ends before they do.
struct PairHead {
  size_t name, value, lengths;
};
std::optional<PairHead> pairHead(std::string_view text, size_t at) {
  auto name = pairLength(text, at);
  if (!name) return std::nullopt;
  auto value = pairLength(text, at + name->second);
  if (!value) return std::nullopt;
  return PairHead{name->first, value->first, name->second + value->second};
}

// Splits whole pairs out of `text`; false when one runs past its end.
template <typename Visit>
bool forEachPair(std::string_view text, Visit visit) {
  size_t at = 0;
  while (at < text.size()) {
    std::optional<PairHead> head = pairHead(text, at);
    if (!head) return false;
    at += head->lengths;
    // Each length is below 2^31, so neither sum can overflow.
    if (head->name > text.size() - at || head->value > text.size() - at - head->name) return false;
    visit(text.substr(at, head->name), text.substr(at + head->name, head->value));
    at += head->name + head->value;
  }
  return true;
}

// Appends `content` to `*to`, whose size stays within `bound`: grown by
// doubling, but never past the bound, so that what is held near it is not
// twice its size. A fresh string takes exactly the room asked for; reserve on
// one that holds some would round it up to twice what it had.
void appendBounded(std::string_view content, size_t bound, std::string* to) {
  if (to->capacity() < to->size() + content.size()) {
    std::string grown;
    grown.reserve(std::min(bound, std::max(2 * to->capacity(), to->size() + content.size())));
    grown.append(*to);
    to->swap(grown);
  }
  to->append(content);
}

// "USER_AGENT" → "User-Agent".
std::string headerName(std::string_view param) {
  std::string name;
  name.reserve(param.size());
  bool upper = true;
  for (char c : param) {
    if (c == '_') {
      name += '-';
      upper = true;
      continue;
    }
    name += upper ? c : base::AsciiLower(c);
    upper = false;
  }
  return name;
}

}  // namespace

void AppendFcgiHeader(uint8_t type, uint16_t id, size_t length, std::string* out) {
  const char header[8] = {static_cast<char>(kVersion),
                          static_cast<char>(type),
                          static_cast<char>(id >> 8),
                          static_cast<char>(id & 0xff),
                          static_cast<char>((length >> 8) & 0xff),
                          static_cast<char>(length & 0xff),
                          0,
                          0};
  out->append(header, sizeof header);
}

void AppendFcgiEndRequest(uint16_t id, uint32_t appStatus, uint8_t protocolStatus,
                          std::string* out) {
  AppendFcgiHeader(kFcgiEndRequest, id, 8, out);
  const char body[8] = {static_cast<char>(appStatus >> 24),
                        static_cast<char>((appStatus >> 16) & 0xff),
                        static_cast<char>((appStatus >> 8) & 0xff),
                        static_cast<char>(appStatus & 0xff),
                        static_cast<char>(protocolStatus),
                        0,
                        0,
                        0};
  out->append(body, sizeof body);
}

std::span<char> FcgiReader::Room() {
  if (parsed_ != 0) {
    // What is left of the buffer moves to its front: the next record starts
    // there, and the buffer never holds more than one record and a read.
    std::memmove(buffer_.data(), buffer_.data() + parsed_, end_ - parsed_);
    end_ -= parsed_;
    parsed_ = 0;
  }
  size_t want = end_ == 0 && buffer_.capacity() <= kFirstReadBytes ? kFirstReadBytes : kReadBytes;
  if (end_ >= 8 && streamLeft_ == 0 && padLeft_ == 0) {
    const size_t record = 8 + u16(buffer_.data() + 4) + static_cast<uint8_t>(buffer_[6]);
    if (record > end_) want = std::max(want, record - end_);
  }
  if (buffer_.size() < end_ + want) buffer_.resize(end_ + want);
  return {buffer_.data() + end_, buffer_.size() - end_};
}

void FcgiReader::Commit(size_t n) { end_ += std::min(n, buffer_.size() - end_); }

void FcgiReader::Release() {
  if (!Empty()) return;
  end_ = parsed_ = 0;
  if (buffer_.capacity() > kFirstReadBytes) std::vector<char>().swap(buffer_);
  std::string().swap(params_);
  std::string().swap(body_);
}

FcgiReader::Step FcgiReader::Parse() {
  for (;;) {
    if (phase_ == Phase::kDone || reply_.size() >= kMaxReplyBytes) {
      if (!reply_.empty()) return Step::kReply;
      return Step::kRequest;
    }
    const size_t avail = end_ - parsed_;
    if (streamLeft_ != 0 || padLeft_ != 0) {
      if (avail == 0) break;
      if (streamLeft_ != 0) {
        const size_t n = std::min(avail, streamLeft_);
        parsed_ += n;
        streamLeft_ -= n;
        stream(streamType_, {buffer_.data() + parsed_ - n, n});
      } else {
        const size_t n = std::min(avail, padLeft_);
        parsed_ += n;
        padLeft_ -= n;
      }
      continue;
    }
    if (avail < 8) break;
    const char* at = buffer_.data() + parsed_;
    if (static_cast<uint8_t>(at[0]) != kVersion) return Step::kBroken;
    const auto type = static_cast<uint8_t>(at[1]);
    const uint16_t id = u16(at + 2);
    const size_t length = u16(at + 4);
    const size_t total = 8 + length + static_cast<uint8_t>(at[6]);
    // The params and body of the request under way are taken as they
    // arrive, so that the buffer holds no more than a read of them.
    if (length != 0 && id != 0 && id == current_.id &&
        ((type == kFcgiParams && phase_ == Phase::kParams) ||
         (type == kFcgiStdin && phase_ == Phase::kStdin))) {
      parsed_ += 8;
      streamType_ = type;
      streamLeft_ = length;
      padLeft_ = static_cast<uint8_t>(at[6]);
      continue;
    }
    if (avail < total) break;
    parsed_ += total;
    const Step step = record(type, id, {at + 8, length});
    if (step == Step::kBroken) return step;
  }
  if (end_ == parsed_) end_ = parsed_ = 0;
  return reply_.empty() ? Step::kNeedMore : Step::kReply;
}

FcgiRequest FcgiReader::TakeRequest() {
  FcgiRequest taken = std::move(current_);
  current_ = FcgiRequest();
  phase_ = Phase::kIdle;
  std::string().swap(params_);
  body_.clear();
  return taken;
}

std::string FcgiReader::TakeReply() { return std::exchange(reply_, std::string()); }

FcgiReader::Step FcgiReader::record(uint8_t type, uint16_t id, std::string_view content) {
  if (id == 0) {
    // Management records: answered at once, nothing kept.
    if (type == kFcgiGetValues) {
      getValues(content);
    } else {
      AppendFcgiHeader(kFcgiUnknownType, 0, 8, &reply_);
      const char body[8] = {static_cast<char>(type), 0, 0, 0, 0, 0, 0, 0};
      reply_.append(body, sizeof body);
    }
    return Step::kNeedMore;
  }
  if (type == kFcgiBeginRequest) return beginRequest(id, content);
  // Records of any other request, and types a responder never receives,
  // are dropped.
  if (phase_ == Phase::kIdle || id != current_.id) return Step::kNeedMore;
  switch (type) {
    case kFcgiAbortRequest:
      AppendFcgiEndRequest(id, 0, kFcgiRequestComplete, &reply_);
      current_ = FcgiRequest();
      phase_ = Phase::kIdle;
      std::string().swap(params_);
      std::string().swap(body_);
      return Step::kNeedMore;
    case kFcgiParams:
      if (phase_ != Phase::kParams) return Step::kNeedMore;
      if (content.empty()) {
        if (!finishParams()) return Step::kBroken;
        return Step::kNeedMore;
      }
      stream(type, content);
      return Step::kNeedMore;
    case kFcgiStdin:
      if (phase_ != Phase::kStdin) return Step::kNeedMore;
      if (content.empty()) {
        phase_ = Phase::kDone;
        if (current_.refusal == 0) {
          if (body_.size() > declaredLength_) body_.resize(declaredLength_);
          current_.request.body = std::move(body_);
        }
        body_.clear();
        return Step::kNeedMore;
      }
      stream(type, content);
      return Step::kNeedMore;
    default:
      return Step::kNeedMore;
  }
}

void FcgiReader::stream(uint8_t type, std::string_view piece) {
  if (type == kFcgiParams) {
    if (params_.size() + piece.size() > kMaxParamsBytes) {
      refuse(431, "431 Request Header Fields Too Large");
      return;
    }
    appendBounded(piece, kMaxParamsBytes, &params_);
    // Pairs are counted as their lengths arrive, so that a pair that could
    // never fit is refused before its bytes are sent.
    while (std::optional<PairHead> head = pairHead(params_, pairAt_)) {
      if (++pairs_ > kMaxParams || head->name + head->value > kMaxParamsBytes) {
        refuse(431, "431 Request Header Fields Too Large");
        return;
      }
      pairAt_ += head->lengths + head->name + head->value;
    }
    return;
  }
  // A request refused for its target still has its body read, and dropped,
  // so that the connection stays in step.
  if (current_.refusal != 0) return;
  if (body_.size() + piece.size() > kMaxBodyBytes) {
    refuse(413, "413 Request Entity Too Large");
    return;
  }
  appendBounded(piece, kMaxBodyBytes, &body_);
}

FcgiReader::Step FcgiReader::beginRequest(uint16_t id, std::string_view content) {
  if (content.size() != 8) return Step::kBroken;
  if (phase_ != Phase::kIdle) {
    if (id == current_.id) return Step::kBroken;
    AppendFcgiEndRequest(id, 0, kFcgiCantMpxConn, &reply_);
    return Step::kNeedMore;
  }
  if (u16(content.data()) != kResponder) {
    AppendFcgiEndRequest(id, 0, kFcgiUnknownRole, &reply_);
    return Step::kNeedMore;
  }
  current_ = FcgiRequest();
  current_.id = id;
  current_.keepConnection = (static_cast<uint8_t>(content[2]) & kKeepConn) != 0;
  phase_ = Phase::kParams;
  params_.clear();
  pairs_ = pairAt_ = 0;
  body_.clear();
  declaredLength_ = SIZE_MAX;
  return Step::kNeedMore;
}

void FcgiReader::getValues(std::string_view content) {
  // Only the names asked for that we know are answered, each once. One
  // connection carries one request at a time.
  bool mpxs = false;
  forEachPair(content, [&mpxs](std::string_view name, std::string_view) {
    if (name == "FCGI_MPXS_CONNS") mpxs = true;
  });
  static constexpr char kMpxs[] =
      "\x0f\x01"
      "FCGI_MPXS_CONNS0";
  const std::string_view answer = mpxs ? std::string_view(kMpxs, sizeof kMpxs - 1) : "";
  AppendFcgiHeader(kFcgiGetValuesResult, 0, answer.size(), &reply_);
  reply_.append(answer);
}

void FcgiReader::refuse(int status, std::string text) {
  current_.refusal = status;
  current_.text = std::move(text);
  // The rest of the request is not read: the connection closes after the
  // answer.
  current_.keepConnection = false;
  phase_ = Phase::kDone;
  std::string().swap(params_);
  std::string().swap(body_);
  end_ = parsed_ = 0;
  streamLeft_ = padLeft_ = 0;
}

bool FcgiReader::finishParams() {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  pairs.reserve(pairs_);
  if (!forEachPair(params_, [&pairs](std::string_view name, std::string_view value) {
        pairs.emplace_back(name, value);
      })) {
    return false;
  }
  // The first of a name counts, but for HTTP_ fields (below).
  auto param = [&pairs](std::string_view name) -> std::string_view {
    for (const auto& [n, v] : pairs) {
      if (n == name) return v;
    }
    return {};
  };
  Request& request = current_.request;
  request.method = param("REQUEST_METHOD");
  current_.head = request.method == "HEAD";
  phase_ = Phase::kStdin;
  if (std::string_view uri = param("REQUEST_URI"); !uri.empty()) {
    // The original request-target, still encoded.
    const size_t mark = uri.find('?');
    std::optional<std::string> path = UnescapePath(uri.substr(0, mark));
    if (!path) {
      current_.refusal = 400;
      current_.text = "400 Bad Request: invalid URL escape";
    } else {
      request.path = std::move(*path);
      request.pathEncoded = uri.substr(0, mark).find('%') != std::string_view::npos;
      if (mark != std::string_view::npos) request.rawQuery = std::string(uri.substr(mark + 1));
    }
  } else {
    // Without it the front server's decoded path has to do.
    request.path = param("DOCUMENT_URI");
    if (request.path.empty()) {
      request.path = std::string(param("SCRIPT_NAME")) + std::string(param("PATH_INFO"));
    }
    request.rawQuery = param("QUERY_STRING");
  }
  // nginx's fastcgi_params pass both; either one saying TLS is enough.
  const std::string_view https = param("HTTPS");
  if (param("REQUEST_SCHEME") == "https" || (!https.empty() && https != "off")) {
    request.scheme = "https";
  }
  if (std::string_view type = param("CONTENT_TYPE"); !type.empty()) {
    request.headers.emplace_back("Content-Type", type);
  }
  if (std::string_view length = param("CONTENT_LENGTH"); !length.empty()) {
    request.headers.emplace_back("Content-Length", length);
    size_t declared = 0;
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), declared);
    if (ec == std::errc() && end == length.data() + length.size()) {
      declaredLength_ = declared;
      if (declared > kMaxBodyBytes) {
        refuse(413, "413 Request Entity Too Large");
        return true;
      }
      body_.reserve(declared);
    }
  }
  // A front server joins a client's repeated fields into one parameter, so
  // a repeated HTTP_ parameter is its configuration's: the later one counts,
  // as an operator's fastcgi_param after `include fastcgi_params` means it to.
  const size_t fromParams = request.headers.size();
  for (const auto& [name, value] : pairs) {
    if (name.size() <= 5 || !name.starts_with("HTTP_")) continue;
    std::string field = headerName(name.substr(5));
    auto same = std::find_if(request.headers.begin() + static_cast<ptrdiff_t>(fromParams),
                             request.headers.end(),
                             [&field](const auto& kept) { return kept.first == field; });
    if (same != request.headers.end()) {
      same->second = std::string(value);
    } else {
      request.headers.emplace_back(std::move(field), std::string(value));
    }
  }
  std::string().swap(params_);
  return true;
}

}  // namespace kelo::net
