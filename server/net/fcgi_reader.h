// Turns the bytes a front server sends on one FastCGI connection into
// requests, one after the other, and into the records it answers itself (the
// management records, a refused second request). It does no I/O: the
// connection reads into Room, commits, and calls Parse, so that the same code
// can be driven with any bytes split at any points.
//
// The stream is a sequence of records:
//
//   record  := version:u8(=1) type:u8 requestId:u16be contentLength:u16be
//              paddingLength:u8 reserved:u8 content[contentLength]
//              padding[paddingLength]
//   BEGIN_REQUEST(1) content := role:u16be flags:u8 reserved[5]
//   PARAMS(4), STDIN(5): a stream per request, ended by an empty record
//   pair    := nameLength valueLength name value
//   length  := u8 below 0x80 | u32be with its top bit set (31 bits)
//
// One request at a time (the connection says FCGI_MPXS_CONNS=0): a second
// BEGIN_REQUEST while one is under way is answered END_REQUEST with
// CANT_MPX_CONN, a role other than the responder with UNKNOWN_ROLE, and
// records for any other request are dropped. GET_VALUES (id 0) is answered
// from the names it asks for, any other record of id 0 with UNKNOWN_TYPE;
// neither keeps anything once answered. ABORT_REQUEST for the request under
// way drops it and answers END_REQUEST.
//
// Everything a front server can make it hold is bounded: a record (its
// content and padding, 65,798 bytes at most, held only while it arrives;
// the params and body of the request under way are taken a read at a time),
// the params of a request (kMaxParamsBytes as sent, kMaxParams pairs: 431
// beyond either, for the request line and header fields a front server
// passes in them), the body (1 MiB, 413), and the answers it owes (Parse
// stops to let them go out once kMaxReplyBytes are owed). A record that
// breaks the framing (another version, a BEGIN_REQUEST of the wrong size, a
// pair that runs past the end of its params) ends the connection.
//
// Thread-safety: one thread at a time.
#ifndef SERVER_NET_FCGI_READER_H_
#define SERVER_NET_FCGI_READER_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "server/net/http.h"

namespace kelo::net {

// The record types of the protocol.
enum FcgiType : uint8_t {
  kFcgiBeginRequest = 1,
  kFcgiAbortRequest = 2,
  kFcgiEndRequest = 3,
  kFcgiParams = 4,
  kFcgiStdin = 5,
  kFcgiStdout = 6,
  kFcgiStderr = 7,
  kFcgiData = 8,
  kFcgiGetValues = 9,
  kFcgiGetValuesResult = 10,
  kFcgiUnknownType = 11,
};

// END_REQUEST's protocol status.
enum FcgiProtocolStatus : uint8_t {
  kFcgiRequestComplete = 0,
  kFcgiCantMpxConn = 1,
  kFcgiOverloaded = 2,
  kFcgiUnknownRole = 3,
};

// Appends one record's header for `length` bytes of content (no padding).
void AppendFcgiHeader(uint8_t type, uint16_t id, size_t length, std::string* out);
// Appends END_REQUEST for `id`.
void AppendFcgiEndRequest(uint16_t id, uint32_t appStatus, uint8_t protocolStatus,
                          std::string* out);

// A request as read, with what the listener needs to answer it.
struct FcgiRequest {
  Request request;
  uint16_t id = 0;
  bool keepConnection = false;  // FCGI_KEEP_CONN: the connection carries more
  bool head = false;            // a HEAD: answered without a body
  // When not 0, the request is answered with this status (and `text`) and
  // never reaches the route table: its params or body were over a bound,
  // or its target could not be decoded.
  int refusal = 0;
  std::string text;
};

class FcgiReader {
 public:
  static constexpr size_t kMaxParamsBytes = 64 * 1024;
  static constexpr size_t kMaxParams = 200;
  static constexpr size_t kMaxBodyBytes = 1 << 20;
  static constexpr size_t kMaxRecordBytes = 8 + 65535 + 255;
  static constexpr size_t kMaxReplyBytes = 16 * 1024;

  FcgiReader() = default;
  FcgiReader(const FcgiReader&) = delete;
  FcgiReader& operator=(const FcgiReader&) = delete;

  // Where the next read may put its bytes: up to the end of the record under
  // way, or of a few records' headers; empty only after kBroken.
  std::span<char> Room();
  // Takes `n` bytes read into Room.
  void Commit(size_t n);

  enum class Step {
    kNeedMore,  // read more, then Parse again
    kReply,     // send TakeReply's bytes, then Parse again
    kRequest,   // TakeRequest has a whole request (its body too)
    kBroken,    // the stream breaks the protocol: close the connection
  };
  // Parses what has been committed so far. Answers owed come first: kReply
  // is returned before kRequest whenever both are due.
  Step Parse();

  // After kRequest.
  FcgiRequest TakeRequest();
  // The records the reader answers itself, owed so far (moved out).
  std::string TakeReply();

  // No byte of a request is held: the connection is between requests.
  bool Empty() const { return end_ == parsed_ && phase_ == Phase::kIdle && padLeft_ == 0; }
  // Whether a request has begun (its begin record is in): until it ends,
  // its params' clock runs.
  bool InRequest() const { return phase_ != Phase::kIdle; }
  // Whether a request has begun and its params are all in: what is awaited
  // now is its body.
  bool InBody() const { return phase_ == Phase::kStdin; }
  // Memory the request under way holds: the buffer, its params and body.
  size_t Held() const { return buffer_.capacity() + params_.capacity() + body_.capacity(); }
  // Returns the buffer's memory while nothing is held.
  void Release();

 private:
  enum class Phase { kIdle, kParams, kStdin, kDone };

  // Handles the whole record at the front of the buffer.
  Step record(uint8_t type, uint16_t id, std::string_view content);
  Step beginRequest(uint16_t id, std::string_view content);
  void getValues(std::string_view content);
  // Takes a piece of the params or the body of the request under way.
  void stream(uint8_t type, std::string_view piece);
  // Turns the params into the request, once the stream has ended; false
  // when a pair runs past the end.
  bool finishParams();
  void refuse(int status, std::string text);

  std::vector<char> buffer_;
  size_t end_ = 0;     // bytes of buffer_ read
  size_t parsed_ = 0;  // bytes of buffer_ already handled
  // The record of params or body being taken as it arrives: its type, and
  // what is left of its content and padding.
  uint8_t streamType_ = 0;
  size_t streamLeft_ = 0;
  size_t padLeft_ = 0;
  std::string reply_;

  Phase phase_ = Phase::kIdle;
  FcgiRequest current_;
  std::string params_;
  size_t pairs_ = 0;   // pairs begun in params_, counted as they arrive
  size_t pairAt_ = 0;  // where the next pair to count begins in params_
  std::string body_;
  size_t declaredLength_ = SIZE_MAX;  // CONTENT_LENGTH, when it is a number
};

}  // namespace kelo::net

#endif  // SERVER_NET_FCGI_READER_H_
