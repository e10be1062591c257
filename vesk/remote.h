// HTTP transfers from the remote site: the limits a caller may put on one, and
// what comes back beside the body.
#ifndef VESK_REMOTE_H_
#define VESK_REMOTE_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "vesk/error.h"

namespace vesk {

// Limits and manners of one transfer. The defaults set none of our own: the
// transfer then waits for as long as the peer keeps the connection open and
// takes a body of any size.
struct RemoteOptions {
  std::chrono::milliseconds connectTimeout{0};  // 0: the client's default
  std::chrono::milliseconds stallTimeout{0};    // no byte for this long aborts; 0: never
  std::chrono::milliseconds totalTimeout{0};    // a longer transfer is aborted; 0: never
  size_t maxBodyBytes = 0;                      // decoded body bytes; 0: no cap
  bool truncateAtCap = false;  // keep the first maxBodyBytes bytes instead of failing
  std::string userAgent{};     // empty: no User-Agent header is sent
  // Polled during the transfer, about once a second while nothing arrives;
  // returning true aborts it. May be empty.
  std::function<bool()> cancelled{};
  // Asked before each redirect is followed, with the absolute address it
  // leads to: empty to follow it, or why not, which ends the transfer with
  // an IsRemote error and RemoteReply::refusedRedirect set. May be empty:
  // every redirect is followed.
  std::function<std::string(const std::string& url)> checkRedirect{};
};

// What came back beside the body.
struct RemoteReply {
  long status = 0;       // status code of the last answer; 0 when none arrived
  std::string reason{};  // its reason phrase ("Not Found"); empty when it sent none
  // How long the answer asks the client to wait (Retry-After, in seconds or as
  // a date); none when it does not ask.
  std::optional<std::chrono::seconds> retryAfter{};
  std::string contentType{};  // the last answer's Content-Type; empty when none
  // The address of a redirect that RemoteOptions::checkRedirect refused;
  // empty when none was.
  std::string refusedRedirect{};
  // For a page whose text Vesk::GetSongFromRemote could not read whole
  // (bytes invalid in its encoding): the encoding it read it in and what
  // named it (PageEncodingOf). Empty otherwise, and from HttpGet.
  std::string pageEncoding{};
};

// One GET of `url` (http or https; redirects followed, at most 10, to http or
// https only, each first put to RemoteOptions::checkRedirect; gzip and the other codings this
// client knows offered and undone). Any status code is a success: *body holds the answer's body and
// reply->status its code. On failure *body is empty, the error's text says
// what happened and its kind whether to try again:
//   IsUnavailable  connection refused or reset, a time-out, a body cut short
//   IsTooLarge     the body passed RemoteOptions::maxBodyBytes
//   IsCancelled    RemoteOptions::cancelled said so
//   IsRemote       a bad address, too many redirects, an undecodable coding, ...
// `received` (may be null) gets the time the last answer's head arrived, in
// seconds since the Unix epoch. `reply` may be null.
// Thread-safety: may be called from any number of threads at once.
Error HttpGet(const std::string& url, const RemoteOptions& options, std::string* body,
              RemoteReply* reply, int64_t* received = nullptr);

// A client kept between transfers: its Gets reuse an open connection to the
// same host (keep-alive) and, over https, the TLS session, where HttpGet
// opens a new connection each time. Get behaves as HttpGet otherwise.
// Thread-safety: one thread at a time; clients on different threads are
// independent.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(HttpClient&& other) noexcept;
  HttpClient& operator=(HttpClient&& other) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Error Get(const std::string& url, const RemoteOptions& options, std::string* body,
            RemoteReply* reply, int64_t* received = nullptr);

 private:
  void* curl_ = nullptr;  // a CURL easy handle, made on the first Get
};

}  // namespace vesk

#endif  // VESK_REMOTE_H_
