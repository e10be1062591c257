// The transport-neutral request and response that both listeners (HTTP and
// FastCGI) hand to the route table. Handlers see only these types and never
// know which listener called them.
#ifndef SERVER_NET_HTTP_H_
#define SERVER_NET_HTTP_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kelo::net {

struct Request {
  std::string method;    // "GET", "POST", ...
  std::string path;      // percent-decoded path, as sent (not cleaned)
  std::string rawQuery;  // the query after "?", still encoded; empty if none
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  // The path as sent held a percent escape: it was not spelled plainly.
  bool pathEncoded = false;
  // Set once the client has hung up before its answer, so that a handler
  // still waiting for it may give up; null when the listener cannot tell.
  std::shared_ptr<const std::atomic<bool>> gone;
  // "https" when the client reached us over TLS (as a front server tells
  // FastCGI), "http" otherwise.
  std::string scheme = "http";

  // The first header named `name` (ASCII case-insensitive), or empty.
  std::string_view Header(std::string_view name) const;
};

// A part of an open file, sent as a body straight from the file so that a
// large one is never held in memory. Owns the descriptor.
struct FileBody {
  FileBody(int descriptor, uint64_t from, uint64_t size)
      : fd(descriptor), offset(from), length(size) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  const int fd;
  const uint64_t offset;
  const uint64_t length;
};

// A response is built whole by the handler and sent by the listener after the
// handler returns, so a handler that throws has sent nothing: the listener
// then drops the connection without answering.
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is this part of a file instead (`body` is unused).
  std::shared_ptr<const FileBody> file;

  // Replaces any header of the same name (ASCII case-insensitive).
  void SetHeader(std::string name, std::string value);
};

using Handler = std::function<void(Response&, const Request&)>;

// Takes the answer of a handler that answers later: the response, or the
// failure that abandons the request (then the response is not sent; no
// error for an answer). Called exactly once, from any thread.
using Reply = std::function<void(Response response, base::Error failure)>;

// A handler that may answer after it has returned, so that a request waiting
// for something (the next queued lyric) holds no thread meanwhile. `request`
// stays valid until `reply` has been called. A handler that raises (a
// std::exception) must not have called `reply`: the raise stands for its
// failure.
using AsyncHandler = std::function<void(const Request& request, Reply reply)>;

}  // namespace kelo::net

#endif  // SERVER_NET_HTTP_H_
