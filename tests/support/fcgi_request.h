// The bytes of a FastCGI request as a front server sends them, for tests that
// speak to the FastCGI listener byte by byte.
#ifndef TESTS_SUPPORT_FCGI_REQUEST_H_
#define TESTS_SUPPORT_FCGI_REQUEST_H_

#include <string>

namespace testing_support {

// One responder request (id 1) for GET `uri` with no body; `keep` asks the
// responder to keep the connection for the next request.
inline std::string FcgiRequest(const std::string& uri, bool keep = false) {
  auto record = [](int type, const std::string& content) {
    std::string r = {1,
                     static_cast<char>(type),
                     0,
                     1,
                     static_cast<char>(content.size() >> 8),
                     static_cast<char>(content.size() & 0xff),
                     0,
                     0};
    return r + content;
  };
  auto pair = [](const std::string& name, const std::string& value) {
    return std::string(1, static_cast<char>(name.size())) +
           std::string(1, static_cast<char>(value.size())) + name + value;
  };
  std::string begin = {0, 1, static_cast<char>(keep ? 1 : 0), 0, 0, 0, 0, 0};
  return record(1, begin) + record(4, pair("REQUEST_METHOD", "GET") + pair("REQUEST_URI", uri)) +
         record(4, "") + record(5, "");
}

}  // namespace testing_support

#endif  // TESTS_SUPPORT_FCGI_REQUEST_H_
