// Turns the bytes a client sends on one connection into requests, one after
// the other, or into the 4xx answer that ends the connection. It does no I/O:
// the connection reads into Room, commits, and calls Parse, so that the same
// code can be driven with any bytes split at any points.
//
// Everything a client can make it hold is bounded, at what real clients
// send: the request line and header fields together, as sent and as kept
// (32 KiB; kept, they take their own bytes and 8 more per field; 414 when
// the request line alone does not fit, 431 otherwise), the number of header
// fields (100, 431), the body (1 MiB, 413), and the buffer itself, which also
// holds a chunk's header line and the trailer (a chunk extension that does
// not fit is 400, a trailer 431). Blank lines before a request are skipped;
// HTTP/1.1 needs exactly one Host field, HTTP/1.0 at most one (400); a later
// HTTP/1.x is read as HTTP/1.1 and another major version refused (505); the
// target "*" is only for OPTIONS (400) and reaches the route table as the
// path "*"; an absolute-form target's host replaces the Host field's value,
// and a chunked body's trailer fields are dropped. The only
// transfer coding is a lone "chunked" (any other is 501), and only in
// HTTP/1.1 (400): a body whose length is read any other way could be taken
// for the next request.
//
// Thread-safety: one thread at a time.
#ifndef SERVER_NET_REQUEST_READER_H_
#define SERVER_NET_REQUEST_READER_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "server/net/http.h"

namespace kelo::net {

// A request as read, with what the listener needs to answer it.
struct ParsedRequest {
  Request request;
  unsigned version = 11;   // 10 for HTTP/1.0, 11 for HTTP/1.1
  bool keepAlive = false;  // the connection may carry another request
  bool head = false;       // a HEAD: answered without a body
};

// The answer to a request that could not be read; the connection closes.
struct Rejection {
  int status = 400;
  std::string text;   // the plain-text body, without its line feed
  bool head = false;  // the request was a HEAD, so no body goes out
};

class RequestReader {
 public:
  static constexpr size_t kMaxHeaderBytes = 32 * 1024;
  static constexpr size_t kMaxHeaderFields = 100;
  static constexpr size_t kMaxBodyBytes = 1 << 20;
  static constexpr size_t kMaxBufferBytes = kMaxHeaderBytes + 4096;

  RequestReader();
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Where the next read may put its bytes: never more than the buffer's
  // bound allows, and empty only after Parse has rejected the request.
  std::span<char> Room();
  // Takes `n` bytes read into Room.
  void Commit(size_t n);

  enum class Step {
    kNeedMore,  // read more, then Parse again
    kContinue,  // the client waits for "100 Continue" before the body
    kRequest,   // TakeRequest has a whole request
    kRejected,  // rejection() says how to answer; read no more
  };
  // Parses what has been committed so far.
  Step Parse();

  // After kRequest: the request; the bytes after it stay for the next Parse.
  ParsedRequest TakeRequest();
  // After kRejected.
  const Rejection& rejection() const { return rejection_; }

  // No byte of a request is held: the connection is between requests.
  bool Empty() const;
  // Returns the buffer's memory while nothing is held, but for the little
  // that the next request's first read takes.
  void Release();
  // Bytes held now.
  size_t Buffered() const;
  // Memory the request under way holds: the buffer, and what the parser has
  // taken from it (the header's fields, the body so far).
  size_t Held() const;
  // Whether the request under way has its whole header: what is awaited now
  // is its body.
  bool InBody() const;

 private:
  struct Impl;
  Step reject(int status, std::string text);
  // The header did not fit: 414 when its request line did not either.
  Step rejectHeader();
  // Reads the version of the request line at the buffer's front: a
  // rejection for a version we do not speak, else nothing.
  std::optional<Step> checkVersion();
  // Counts the header's lines as they arrive, before the parser stores any
  // field: true while they are within kMaxHeaderFields.
  bool countHeaderLines();

  std::unique_ptr<Impl> impl_;
  Rejection rejection_;
  bool continueSent_ = false;
};

}  // namespace kelo::net

#endif  // SERVER_NET_REQUEST_READER_H_
