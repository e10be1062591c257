// The head of an HTTP/1 answer (status line and header block), written out
// by hand as the listener sends it.
//
// Beast's fields built this head before: a node allocated per header, a
// name index kept beside them, and a serializer that walked a sequence of
// seven buffer kinds. That took about a fifth of a JSON answer's user time;
// the bytes are fixed by what Beast wrote, field for field, and are held to
// it by response_head_test.cc.
//
// Pure functions; safe from any thread.
#ifndef SERVER_NET_RESPONSE_HEAD_H_
#define SERVER_NET_RESPONSE_HEAD_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "server/net/http.h"

namespace kelo::net {

// Appends to *out the head of the answer `response` to a request of HTTP
// version `version` (10 for 1.0, 11 for 1.1), ending in the blank line:
//  - the status line of ValidStatus(response.status), with its reason;
//  - the handler's headers whose names are tokens, in order, except that a
//    name given again joins the first of its kind; values have CR, LF and
//    NUL turned to spaces and outer spaces and tabs trimmed;
//  - "Date: `date`" unless the handler gave one;
//  - "Content-Length" of the body or file when the status allows a body
//    (a handler's own is dropped either way: the length is the sender's);
//  - "Connection" as `keepAlive` needs it for that version: "close" on 1.1,
//    "keep-alive" on 1.0, else none (a handler's own is dropped, since the
//    listener alone decides whether the connection stays).
void AppendResponseHead(const Response& response, unsigned version, bool keepAlive,
                        std::string_view date, std::string* out);

// Appends to *out the head of an HTTP/1.1 answer after which the connection
// closes, as a request that could not be read gets: `status`, then
// Content-Type `contentType`, Date `date`, "Connection: close" and
// Content-Length `length`.
void AppendClosingHead(int status, std::string_view contentType, uint64_t length,
                       std::string_view date, std::string* out);

}  // namespace kelo::net

#endif  // SERVER_NET_RESPONSE_HEAD_H_
