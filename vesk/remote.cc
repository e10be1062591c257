#include "vesk/remote.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "text/utf8.h"
#include "vesk/page_encoding.h"
#include "vesk/song.h"
#include "vesk/vesk.h"

namespace vesk {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kMaxRedirects = 10;

// curl_global_init is not safe to race with itself or with other curl calls;
// a function-local static runs it exactly once, whichever thread comes first.
CURLcode globalInit() {
  static const CURLcode kResult = curl_global_init(CURL_GLOBAL_DEFAULT);
  return kResult;
}

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The state of one transfer, shared with the client's callbacks.
struct Transfer {
  const RemoteOptions& options;
  CURL* handle = nullptr;
  bool sized = false;  // the body's room was made for the length announced
  std::string body{};
  int64_t headArrived = 0;
  bool haveHead = false;
  std::string reason{};
  Clock::time_point lastByte = Clock::now();
  bool overCap = false;
  bool stalled = false;
  bool cancelled = false;
};

size_t onBody(char* data, size_t size, size_t count, void* ctx) {
  auto* t = static_cast<Transfer*>(ctx);
  size_t len = size * count;
  t->lastByte = Clock::now();
  const size_t cap = t->options.maxBodyBytes;
  if (!t->sized) {
    // Room for the whole announced body at once: grown by doubling, a
    // body's string held up to twice its size while it waited to be parsed.
    t->sized = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0 && (cap == 0 || static_cast<size_t>(length) <= cap)) {
      t->body.reserve(static_cast<size_t>(length));
    }
  }
  if (cap != 0 && len > cap - t->body.size()) {
    if (t->options.truncateAtCap) t->body.append(data, cap - t->body.size());
    t->overCap = true;
    return 0;  // ends the transfer with a write error
  }
  t->body.append(data, len);
  return len;
}

// The blank line that ends a response head. With redirects followed, the last
// head before the body is the answer's own, so the last one wins.
size_t onHeader(char* data, size_t size, size_t count, void* ctx) {
  auto* t = static_cast<Transfer*>(ctx);
  size_t len = size * count;
  t->lastByte = Clock::now();
  if ((len == 2 && data[0] == '\r' && data[1] == '\n') || (len == 1 && data[0] == '\n')) {
    t->headArrived = nowSeconds();
    t->haveHead = true;
  }
  // The status line, "HTTP/1.1 404 Not Found": libcurl keeps the code only.
  if (std::string_view line(data, len); line.starts_with("HTTP/")) {
    t->reason.clear();
    if (size_t code = line.find(' '); code != std::string_view::npos) {
      if (size_t phrase = line.find(' ', code + 1); phrase != std::string_view::npos) {
        line.remove_prefix(phrase + 1);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        // The phrase goes into messages: printable ASCII only.
        for (char c : line.substr(0, 64)) {
          if (c >= 0x20 && c < 0x7f) t->reason.push_back(c);
        }
      }
    }
  }
  return len;
}

// Called often while bytes flow and about once a second while none do: the
// one place where a silent peer or a stop request can end the transfer.
int onProgress(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(ctx);
  if (t->options.cancelled && t->options.cancelled()) {
    t->cancelled = true;
    return 1;
  }
  if (t->options.stallTimeout.count() > 0 && Clock::now() - t->lastByte > t->options.stallTimeout) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

std::string curlText(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail != nullptr && detail[0] != '\0') text += std::string(": ") + detail;
  return text;
}

Error::Kind failureOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
      return Error::Kind::kUnavailable;
    case CURLE_FILESIZE_EXCEEDED:
      return Error::Kind::kTooLarge;
    default:
      return Error::Kind::kRemote;
  }
}

// Whether `html` is valid UTF-8 without U+FFFD, which decoding puts in
// place of each sequence of the page's encoding that it cannot read.
bool decodedWhole(std::string_view html) {
  while (!html.empty()) {
    char32_t rune = 0;
    html.remove_prefix(kelo::DecodeRune(html, &rune));
    if (rune == kelo::kInvalidRune || rune == 0xFFFD) return false;
  }
  return true;
}

std::string millisText(std::chrono::milliseconds ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g s", static_cast<double>(ms.count()) / 1000);
  return buf;
}

}  // namespace

Error HttpGet(const std::string& url, const RemoteOptions& options, std::string* body,
              RemoteReply* reply, int64_t* received) {
  return HttpClient().Get(url, options, body, reply, received);
}

HttpClient::HttpClient() = default;

HttpClient::~HttpClient() {
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

HttpClient::HttpClient(HttpClient&& other) noexcept : curl_(other.curl_) { other.curl_ = nullptr; }

HttpClient& HttpClient::operator=(HttpClient&& other) noexcept {
  if (this != &other) {
    if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
    curl_ = other.curl_;
    other.curl_ = nullptr;
  }
  return *this;
}

Error HttpClient::Get(const std::string& url, const RemoteOptions& options, std::string* body,
                      RemoteReply* reply, int64_t* received) {
  body->clear();
  RemoteReply ignored;
  if (reply == nullptr) reply = &ignored;
  *reply = RemoteReply{};
  auto fail = [&](Error::Kind kind, std::string text) {
    body->clear();
    return Error::New(kind, std::move(text));
  };
  if (CURLcode code = globalInit(); code != CURLE_OK) {
    return fail(Error::Kind::kRemote, curlText(code, nullptr));
  }
  if (curl_ == nullptr) curl_ = curl_easy_init();
  if (curl_ == nullptr) return fail(Error::Kind::kRemote, "cannot create HTTP client");
  CURL* c = static_cast<CURL*>(curl_);
  // Forgets the previous transfer's options (a size cap, a time-out) but
  // keeps what makes the handle worth keeping: its open connections, TLS
  // sessions and DNS cache.
  curl_easy_reset(c);
  Transfer t{.options = options, .handle = c};
  char detail[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // An empty list offers every coding this libcurl can undo (gzip among them)
  // and decodes the answer.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  // Redirects are followed here, one hop at a time, so that the caller can
  // judge each address before it is asked for.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // A redirect is the remote site's word: it may lead to another web page,
  // never to a local file or another protocol.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Several threads may fetch at once; signals are process-wide.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (options.connectTimeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connectTimeout.count()));
  }
  if (options.totalTimeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.totalTimeout.count()));
  }
  if (options.maxBodyBytes != 0 && !options.truncateAtCap) {
    // Refused before the body when the answer announces its size.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.maxBodyBytes));
  }
  if (!options.userAgent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, options.userAgent.c_str());

  const Clock::time_point started = Clock::now();
  CURLcode code = curl_easy_perform(c);
  for (long hops = 0; code == CURLE_OK; ++hops) {
    const char* next = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || next == nullptr) break;
    const std::string target = next;
    if (hops == kMaxRedirects) {
      return fail(Error::Kind::kRemote, curlText(CURLE_TOO_MANY_REDIRECTS, nullptr));
    }
    if (options.checkRedirect) {
      if (std::string why = options.checkRedirect(target); !why.empty()) {
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply->status);
        reply->refusedRedirect = target;
        return fail(Error::Kind::kRemote, "redirected to " + target + ", not followed: " + why);
      }
    }
    t.body.clear();
    t.sized = false;
    t.haveHead = false;
    t.lastByte = Clock::now();
    if (options.totalTimeout.count() > 0) {
      // The time-out is the whole transfer's, redirects and all.
      const auto left =
          options.totalTimeout -
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(std::max<int64_t>(left.count(), 1)));
    }
    curl_easy_setopt(c, CURLOPT_URL, target.c_str());
    code = curl_easy_perform(c);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply->status);
  reply->reason = std::move(t.reason);
  if (const char* type = nullptr;
      curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) {
    reply->contentType = type;
  }
  curl_off_t wait = 0;
  if (curl_easy_getinfo(c, CURLINFO_RETRY_AFTER, &wait) == CURLE_OK && wait > 0) {
    reply->retryAfter = std::chrono::seconds(wait);
  }
  if (code != CURLE_OK) {
    if (t.overCap && options.truncateAtCap) {
      code = CURLE_OK;
    } else if (t.overCap || code == CURLE_FILESIZE_EXCEEDED) {
      return fail(Error::Kind::kTooLarge,
                  "page larger than " + std::to_string(options.maxBodyBytes) + " bytes");
    } else if (t.cancelled) {
      return fail(Error::Kind::kCancelled, "stopped");
    } else if (code == CURLE_OUT_OF_MEMORY && !t.haveHead) {
      // libcurl's word for a header line past its limit.
      return fail(Error::Kind::kRemote,
                  "the answer's head has a line longer than this client takes (" +
                      std::to_string(CURL_MAX_HTTP_HEADER / 1024) + " KiB)");
    } else if (t.stalled) {
      return fail(Error::Kind::kUnavailable,
                  "nothing received for " + millisText(options.stallTimeout));
    } else {
      return fail(failureOf(code), curlText(code, detail));
    }
  }
  *body = std::move(t.body);
  if (received != nullptr) *received = t.haveHead ? t.headArrived : nowSeconds();
  return {};
}

std::string Vesk::SongUrl(int64_t n) const {
  char page[64];
  std::snprintf(page, sizeof page, "songlist.php?key=no%%3A%" PRId64, n);
  return remoteBase_ + page;
}

Error Vesk::GetSongFromRemote(int64_t n, std::unique_ptr<Song>* song) {
  return GetSongFromRemote(n, RemoteOptions{}, song, nullptr);
}

Error Vesk::GetSongFromRemote(int64_t n, const RemoteOptions& options, std::unique_ptr<Song>* song,
                              RemoteReply* reply) {
  HttpClient client;
  return GetSongFromRemote(n, client, options, song, reply);
}

Error Vesk::GetSongFromRemote(int64_t n, HttpClient& client, const RemoteOptions& options,
                              std::unique_ptr<Song>* song, RemoteReply* reply) {
  song->reset();
  RemoteReply ownReply;
  if (reply == nullptr) reply = &ownReply;
  *reply = RemoteReply{};
  // Without a base the address would be taken for a host name of its own.
  if (remoteBase_.empty()) {
    return Error::New(Error::Kind::kInvalidArgument, "remote base address is not set");
  }

  std::string body;
  int64_t received = 0;
  if (Error err = client.Get(SongUrl(n), options, &body, reply, &received)) return err;

  auto fetched = std::make_unique<Song>(n, this);
  fetched->Received = received;
  // What the page was read as matters only for one whose text did not come
  // out whole; its declaration lies in its first bytes.
  const std::string head = body.substr(0, 1024);
  fetched->HTML = PageAsUTF8(std::move(body), reply->contentType);
  if (!decodedWhole(*fetched->HTML)) reply->pageEncoding = PageEncodingOf(head, reply->contentType);
  *song = std::move(fetched);
  return {};
}

}  // namespace vesk
