// What a listener does with a request whose handler threw: the request is
// dropped without an answer and the failure goes to standard error.
#ifndef SERVER_NET_ABANDONED_REQUEST_H_
#define SERVER_NET_ABANDONED_REQUEST_H_

#include <string_view>

#include "base/error.h"

namespace kelo::net {

// Writes "<listener>: request <method> <path> abandoned: <what>" and the
// calling thread's stack to standard error. Safe from any thread; whole
// reports don't interleave.
void ReportAbandonedRequest(std::string_view listener, std::string_view method,
                            std::string_view path, const base::Error& failure);

}  // namespace kelo::net

#endif  // SERVER_NET_ABANDONED_REQUEST_H_
