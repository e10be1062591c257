/*
 * Holds written response heads to the exact bytes that Boost.Beast's serializer gives for the same
 * response. One helper builds that reference with Beast, the other calls AppendResponseHead, and
 * the tests compare the two strings over many headers, statuses and versions. The remaining tests
 * spell the expected head out or build it with Beast field by field. A fixed date goes into both
 * sides, so no comparison depends on the clock.
 */
#include "server/net/response_head.h"

// Boost 1.74's headers rely on these without including them.
#include <ostream>
#include <utility>

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "server/net/http_server.h"
#include "server/net/response_headers.h"

namespace kelo::net {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::string_view kDate = "Thu, 31 Dec 2026 14:03:26 GMT";

// The head as Beast's fields wrote it, built the way the listener built them
// before it wrote its heads itself: these are the bytes clients have had.
std::string beastHead(const Response& response, unsigned version, bool keepAlive) {
  http::response<http::string_body> out;
  out.version(version);
  const int status = ValidStatus(response.status);
  out.result(static_cast<unsigned>(status));
  for (const auto& [name, value] : response.headers) {
    if (ValidHeaderName(name)) {
      // insert keeps earlier fields of the same name, where set would replace them, and Beast puts
      // a repeat right after the last one: X-A: 1, X-B: 2, x-a: 3 is written in the order 1, 3, 2.
      out.insert(beast::string_view(name.data(), name.size()), SanitizeHeaderValue(value));
    }
  }
  // Field lookup ignores case, so a handler's "date" also keeps kDate out.
  if (out.find(http::field::date) == out.end()) {
    out.set(http::field::date, beast::string_view(kDate.data(), kDate.size()));
  }
  if (StatusAllowsBody(status)) {
    const uint64_t length = response.file ? response.file->length : response.body.size();
    // set removes each Content-Length the handler gave and adds the new one at the end, after a
    // Date added above.
    out.set(http::field::content_length, std::to_string(length));
  } else {
    out.erase(http::field::content_length);
  }
  // Runs after the other fields, so a Connection field that Beast has to add ends up last in the
  // head.
  out.keep_alive(keepAlive);
  std::ostringstream bytes;
  // base() is the header alone: the status line, the fields and the closing blank line, without
  // the body.
  bytes << out.base();
  return bytes.str();
}

std::string head(const Response& response, unsigned version, bool keepAlive) {
  std::string out = "kept";
  AppendResponseHead(response, version, keepAlive, kDate, &out);
  EXPECT_EQ(out.substr(0, 4), "kept") << "appends, not replaces";
  return out.substr(4);
}

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(ResponseHeadTest, WritesTheBytesBeastWroteForEveryStatusVersionAndHeader) {
  const struct {
    const char* name;
    Headers headers;
  } kHeaderCases[] = {
      {"none", {}},
      {"a lyric's", {{"Content-Type", "application/json; charset=utf-8"}}},
      {"a card's",
       {{"ETag", "\"3f2a\""},
        {"Cache-Control", "public, max-age=86400"},
        {"Content-Type", "image/png"}}},
      {"a repeat joins the first of its name",
       {{"X-A", "1"}, {"X-B", "2"}, {"x-a", "3"}, {"X-C", "4"}, {"X-A", "5"}}},
      {"the handler's date stands", {{"date", "yesterday"}, {"X-After", "1"}}},
      {"the handler's length goes",
       {{"Content-Length", "99"}, {"content-length", "7"}, {"X", "y"}}},
      {"names that are not tokens go",
       {{"", "empty"}, {"Bad Name", "1"}, {"X:Y", "2"}, {"\xc3\xa9t\xc3\xa9", "3"}, {"Ok", "4"}}},
      {"values are trimmed and cannot break the head",
       {{"X-Pad", " \t padded\t "},
        {"X-Split", "a\r\nInjected: 1"},
        {"X-Nul", std::string("nul\0byte", 8)},
        {"X-Ends", "\r\n"},
        {"X-Empty", ""},
        {"X-Tail", "tail\n"},
        {"X-Inner", "a \t b"}}},
  };
  // 42 and 1000 are not three-digit codes and go out as 500. 101, 204 and 304 must have no
  // Content-Length; the others state 12, the length of the body set below.
  const int kStatuses[] = {200, 101, 204, 206, 304, 404, 503, 599, 42, 1000};
  for (const auto& c : kHeaderCases) {
    for (int status : kStatuses) {
      for (unsigned version : {10u, 11u}) {
        for (bool keepAlive : {false, true}) {
          Response response;
          response.status = status;
          response.headers = c.headers;
          response.body = "{\"lyric\":[]}";
          EXPECT_EQ(head(response, version, keepAlive), beastHead(response, version, keepAlive))
              << c.name << ", status " << status << ", HTTP " << version << ", keep-alive "
              << keepAlive;
        }
      }
    }
  }
}

TEST(ResponseHeadTest, StatesAFilesLengthAndAnEmptyBodysLength) {
  Response file;
  file.headers = {{"Content-Type", "text/plain"}};
  // The length does not fit in 32 bits, whose largest value is 4294967295, so narrowing it on the
  // way would change the digits.
  file.file = std::make_shared<FileBody>(-1, 100, 123456789012);
  Response empty;
  for (const Response* response : {&file, &empty}) {
    EXPECT_EQ(head(*response, 11, true), beastHead(*response, 11, true));
  }
  EXPECT_NE(head(file, 11, true).find("Content-Length: 123456789012\r\n"), std::string::npos);
  EXPECT_NE(head(empty, 11, true).find("Content-Length: 0\r\n"), std::string::npos);
}

// The handler's "Connection: upgrade" must vanish in each case. The listener's own field appears
// only where the wish differs from the version's default: HTTP/1.1 stays open unless told "close",
// HTTP/1.0 closes unless told "keep-alive".
TEST(ResponseHeadTest, TheListenerAloneSaysWhetherTheConnectionStays) {
  Response response;
  response.headers = {{"Connection", "upgrade"}, {"Content-Type", "text/plain"}};
  EXPECT_EQ(head(response, 11, true), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: " +
                                          std::string(kDate) + "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(head(response, 11, false),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: " + std::string(kDate) +
                "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head(response, 10, true),
            "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nDate: " + std::string(kDate) +
                "\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n");
}

TEST(ResponseHeadTest, AClosingHeadIsTheOneBeastWroteForARejection) {
  for (int status : HttpServer::kRejectionStatuses) {
    http::response<http::string_body> out;
    out.version(11);
    out.result(static_cast<unsigned>(status));
    out.set(http::field::content_type, "text/plain; charset=utf-8");
    out.set(http::field::date, beast::string_view(kDate.data(), kDate.size()));
    // Set before Content-Length, the reverse of beastHead's order. The comparison is by bytes, so
    // AppendClosingHead has to keep this order too.
    out.set(http::field::connection, "close");
    out.set(http::field::content_length, "27");
    std::ostringstream expected;
    expected << out.base();
    std::string written;
    AppendClosingHead(status, "text/plain; charset=utf-8", 27, kDate, &written);
    EXPECT_EQ(written, expected.str()) << status;
  }
}

}  // namespace
}  // namespace kelo::net
