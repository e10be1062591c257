// The bytes of FastCGI records as a front server sends them, for tests that
// speak to the FastCGI listener byte by byte.
#ifndef TESTS_SUPPORT_FCGI_REQUEST_H_
#define TESTS_SUPPORT_FCGI_REQUEST_H_

#include <cstddef>
#include <string>

namespace testing_support {

// One record of `type` for request `id`, with `padding` bytes after it.
inline std::string FcgiRecord(int type, int id, const std::string& content, int padding = 0) {
  std::string r = {1,
                   static_cast<char>(type),
                   static_cast<char>(id >> 8),
                   static_cast<char>(id & 0xff),
                   static_cast<char>(content.size() >> 8),
                   static_cast<char>(content.size() & 0xff),
                   static_cast<char>(padding),
                   0};
  return r + content + std::string(static_cast<size_t>(padding), '\0');
}

// A name or value length as a pair states it: one byte below 128, else four
// with the top bit set. Lengths past what the bytes that follow hold are
// the point of some tests.
inline std::string FcgiLength(size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  return {static_cast<char>(0x80 | ((n >> 24) & 0x7f)), static_cast<char>((n >> 16) & 0xff),
          static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
}

inline std::string FcgiPair(const std::string& name, const std::string& value) {
  return FcgiLength(name.size()) + FcgiLength(value.size()) + name + value;
}

// BEGIN_REQUEST for a responder; `keep` asks it to keep the connection.
inline std::string FcgiBegin(int id, bool keep, int role = 1) {
  return FcgiRecord(1, id,
                    {static_cast<char>(role >> 8), static_cast<char>(role & 0xff),
                     static_cast<char>(keep ? 1 : 0), 0, 0, 0, 0, 0});
}

// One responder request (id 1) for GET `uri` with no body; `keep` asks the
// responder to keep the connection for the next request.
inline std::string FcgiRequest(const std::string& uri, bool keep = false, int id = 1) {
  return FcgiBegin(id, keep) +
         FcgiRecord(4, id, FcgiPair("REQUEST_METHOD", "GET") + FcgiPair("REQUEST_URI", uri)) +
         FcgiRecord(4, id, "") + FcgiRecord(5, id, "");
}

}  // namespace testing_support

#endif  // TESTS_SUPPORT_FCGI_REQUEST_H_
