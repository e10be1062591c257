/*
 * Drives the reader with literal byte strings and checks the step it ends on, then the request it
 * hands over or the status it rejects with. Most tests go through one helper that plays the
 * connection's part, repeating Parse, Room and Commit until a request or a rejection appears or
 * the input ends. Tables pair an input with its expected status, where 0 stands for a request that
 * is read. Readers are fresh for each case, since buffered bytes and a rejection belong to one
 * connection. Some inputs are also cut into tiny reads, because the result must not depend on
 * where reads split.
 */
#include "server/net/request_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

namespace kelo::net {
namespace {

// Feeds `bytes` (in reads of at most `cut` bytes) until the reader has a
// request or a rejection, or the bytes run out; returns the final step.
RequestReader::Step feed(RequestReader& reader, std::string_view bytes, size_t cut = 1 << 30) {
  size_t at = 0;
  for (;;) {
    // Parse runs before the first read, so bytes left from an earlier call count, and once more
    // after the last commit, so the final bytes are parsed before the step is returned.
    RequestReader::Step step = reader.Parse();
    EXPECT_LE(reader.Buffered(), RequestReader::kMaxBufferBytes);
    if (step == RequestReader::Step::kRequest || step == RequestReader::Step::kRejected) {
      return step;
    }
    // kContinue does not end the loop: while bytes are left they are fed as the body, and the
    // caller sees kContinue only when the input stops right there.
    if (at == bytes.size()) return step;
    std::span<char> room = reader.Room();
    // Without this, an empty room would give n = 0 and the loop would never advance.
    if (room.empty()) return step;
    // Room can be smaller than what is left, so long inputs arrive in several reads even with the
    // default cut.
    size_t n = std::min({room.size(), bytes.size() - at, cut});
    std::memcpy(room.data(), bytes.data() + at, n);
    reader.Commit(n);
    at += n;
  }
}

std::string repeat(std::string_view text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

TEST(RequestReaderTest, EveryBufferAClientFillsIsBounded) {
  // One byte more than the buffer may hold: 32768 + 4096 + 1 = 36865 bytes, so no element built
  // from it can ever be buffered whole.
  const std::string mib(RequestReader::kMaxBufferBytes + 1, 'a');
  const std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  // Within the cap as sent, but not as kept, at 8 bytes more per field.
  std::string kept = "GET / HTTP/1.1\r\nHost: x\r\n";
  // Adds 88 fields of 308 bytes each; with Host and X-Z that makes 90, below the limit of 100, so
  // the count cannot be what rejects this header.
  for (int i = 10; i < 98; ++i)
    kept += "X-" + std::to_string(i) + ": " + std::string(300, 'v') + "\r\n";
  // Pads the header to 32670 bytes as sent, 98 below the cap: 27129 so far, then 5 for the name,
  // 5532 of value and 4 for the line ends. The 8 extra bytes for each of 90 fields add 720, which
  // takes it past 32768.
  kept += "X-Z: " + std::string(RequestReader::kMaxHeaderBytes - 100 - kept.size() - 7, 'v') +
          "\r\n\r\n";
  // The whole request-target case has a target of 32770 bytes, which fits the buffer but not the
  // header cap. Both body cases announce 1048577 bytes (100001 in hex), one over the limit, and
  // send far fewer, so the announced length alone must cause the 413.
  const Case kCases[] = {
      {"request-target", "GET /" + mib, 414},
      {"fields as kept", kept, 431},
      {"request-target, whole", "GET /" + mib.substr(4096) + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"header field", "GET / HTTP/1.1\r\nHost: x\r\nX: " + mib, 431},
      {"many fields", "GET / HTTP/1.1\r\n" + repeat("X-A: b\r\n", 200000), 431},
      {"chunk extension", chunked + "1;a=" + mib, 400},
      {"trailer", chunked + "1\r\na\r\n0\r\nX-T: " + mib, 431},
      {"body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n", 413},
      {"chunked body", chunked + "100001\r\n" + mib, 413},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RequestReader reader;
    // Stops the test on any other step, since rejection() has meaning only after kRejected.
    ASSERT_EQ(feed(reader, c.bytes), RequestReader::Step::kRejected);
    EXPECT_EQ(reader.rejection().status, c.status);
  }
}

TEST(RequestReaderTest, FieldsAreCountedBeforeTheyAreStored) {
  // The field whose line would go past the count is refused at once, even
  // while the header still waits for its end.
  const std::string start = "GET / HTTP/1.1\r\nHost: x\r\n";
  const size_t room = RequestReader::kMaxHeaderFields - 1;  // beside Host
  // Each added line is 4 bytes long, so reads of 3 bytes fall at every offset within a line,
  // including between CR and LF.
  for (size_t cut : {size_t{1}, size_t{3}, size_t{1} << 30}) {
    SCOPED_TRACE(cut);
    RequestReader full;
    EXPECT_EQ(feed(full, start + repeat("a:\r\n", room) + "\r\n", cut),
              RequestReader::Step::kRequest);
    RequestReader over;
    // No blank line ends this header, so the rejection has to come from the running count and not
    // from a finished header.
    EXPECT_EQ(feed(over, start + repeat("a:\r\n", room + 1), cut), RequestReader::Step::kRejected);
    EXPECT_EQ(over.rejection().status, 431);
  }
  // Lines of the next pipelined request and of a body are not the header's.
  RequestReader reader;
  // The body is 100 lines of 3 bytes, matching the Content-Length of 300. Counted along with this
  // header's two fields, they would exceed 100.
  const std::string next = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 300\r\n\r\n" +
                           repeat("b\r\n", 100) + start + "\r\n";
  EXPECT_EQ(feed(reader, next), RequestReader::Step::kRequest);
  EXPECT_EQ(reader.TakeRequest().request.body.size(), 300u);
  // Nothing is read in between: the second request was already buffered behind the first, and
  // TakeRequest must leave it there.
  EXPECT_EQ(reader.Parse(), RequestReader::Step::kRequest);
}

TEST(RequestReaderTest, OnlyALoneChunkedCodingIsRead) {
  struct Case {
    const char* fields;
    const char* version;
    int status;  // 0: read as a request
  };
  // Near misses such as "xchunked" and "gzip, chunked" catch a match on only part of the value,
  // while the second case shows that letter case and outer spaces do not matter.
  const Case kCases[] = {
      {"Transfer-Encoding: chunked", "1.1", 0},
      {"Transfer-Encoding:  Chunked ", "1.1", 0},
      {"Transfer-Encoding: chunked, identity", "1.1", 501},
      {"Transfer-Encoding: chunked, chunked", "1.1", 501},
      {"Transfer-Encoding: gzip", "1.1", 501},
      {"Transfer-Encoding: identity", "1.1", 501},
      {"Transfer-Encoding: xchunked", "1.1", 501},
      {"Transfer-Encoding: gzip, chunked", "1.1", 501},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked", "1.1", 400},
      {"Transfer-Encoding: chunked\r\nConnection: keep-alive", "1.0", 400},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.fields);
    RequestReader reader;
    // What follows the header is a whole request if the body is taken as
    // empty: it must never be read as one.
    const std::string bytes = std::string("POST / HTTP/") + c.version + "\r\nHost: x\r\n" +
                              c.fields + "\r\n\r\n" + "0\r\n\r\n";
    RequestReader::Step step = feed(reader, bytes);
    if (c.status == 0) {
      EXPECT_EQ(step, RequestReader::Step::kRequest);
      continue;
    }
    ASSERT_EQ(step, RequestReader::Step::kRejected);
    EXPECT_EQ(reader.rejection().status, c.status);
  }
}

TEST(RequestReaderTest, SameRequestsHoweverTheBytesArrive) {
  // Four requests back to back. The first ends with its trailer's blank line, and the extra line
  // end after it must be skipped before HEAD.
  const std::string stream =
      "\r\n\r\nPOST /a%20b?x=1 HTTP/1.1\r\nHost: x\r\nX-Empty:\r\nX-Spaced:  a  b \r\n"
      "Transfer-Encoding: chunked\r\n\r\n"
      "3;ext=1\r\nr=1\r\n0\r\nX-Trailer: t\r\n\r\n\r\n"
      "HEAD http://h/q HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
      "GET https://T.example:8080?r=1 HTTP/1.2\r\nHost: evil.example\r\n\r\n"
      "OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (size_t cut : {size_t{1}, size_t{7}, stream.size()}) {
    SCOPED_TRACE(cut);
    RequestReader reader;
    std::string_view rest = stream;
    std::vector<ParsedRequest> got;
    // Feed everything; Parse is called again for requests still buffered.
    size_t at = 0;
    for (;;) {
      RequestReader::Step step = reader.Parse();
      // Requests already buffered are taken before more is read, so one large read can yield
      // several in a row.
      if (step == RequestReader::Step::kRequest) {
        got.push_back(reader.TakeRequest());
        continue;
      }
      ASSERT_EQ(step, RequestReader::Step::kNeedMore);
      if (at == rest.size()) break;
      // Needs no check for an empty room, because the assertion above has ruled out a rejection.
      std::span<char> room = reader.Room();
      size_t n = std::min({room.size(), rest.size() - at, cut});
      std::memcpy(room.data(), rest.data() + at, n);
      reader.Commit(n);
      at += n;
    }
    EXPECT_TRUE(reader.Empty());
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].request.path, "/a b");
    EXPECT_EQ(got[0].request.rawQuery, "x=1");
    EXPECT_EQ(got[0].request.body, "r=1");
    using Fields = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(got[0].request.method, "POST");
    // Only outer blanks are trimmed: the two spaces inside "a  b" stay, and an empty value still
    // makes a field.
    EXPECT_EQ(got[0].request.headers, (Fields{{"Host", "x"},
                                              {"X-Empty", ""},
                                              {"X-Spaced", "a  b"},
                                              {"Transfer-Encoding", "chunked"}}))
        << "a trailer's fields are not the header's";
    EXPECT_EQ(got[1].request.method, "HEAD");
    // An absolute-form target's host is the request's Host.
    EXPECT_EQ(got[1].request.headers, (Fields{{"Connection", "keep-alive"}, {"Host", "h"}}));
    EXPECT_TRUE(got[0].keepAlive);
    EXPECT_EQ(got[1].request.path, "/q");
    EXPECT_TRUE(got[1].head);
    EXPECT_EQ(got[1].version, 10u);
    // HTTP/1.0 stays open here because the client asked for it; the first request, on 1.1, needed
    // no such field.
    EXPECT_TRUE(got[1].keepAlive);
    // A later HTTP/1.x is served as HTTP/1.1; the target's host, port kept,
    // wins over the Host field.
    EXPECT_EQ(got[2].version, 11u);
    EXPECT_TRUE(got[2].keepAlive);
    // The target has no path, only a query straight after the port, so the path becomes "/".
    EXPECT_EQ(got[2].request.path, "/");
    EXPECT_EQ(got[2].request.rawQuery, "r=1");
    EXPECT_EQ(got[2].request.headers, (Fields{{"Host", "T.example:8080"}}));
    EXPECT_EQ(got[3].request.method, "OPTIONS");
    EXPECT_EQ(got[3].request.path, "*");
    EXPECT_FALSE(got[3].keepAlive);
  }
}

TEST(RequestReaderTest, HostAndEscapesAndContinue) {
  struct Case {
    const char* bytes;
    int status;  // 0: read as a request
    bool head;
  };
  // The HTTP/3.1 case also lacks a Host yet expects 505, so the version is judged before the Host
  // rule.
  const Case kCases[] = {
      {"GET / HTTP/1.1\r\n\r\n", 400, false},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, false},
      {"GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400, false},
      {"GET / HTTP/1.0\r\n\r\n", 0, false},
      {"HEAD /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, true},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, false},
      {"garbage\r\n\r\n", 400, false},
      // Only major version 1 is spoken; a malformed version is no version.
      {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505, false},
      {"GET / HTTP/0.9\r\nHost: x\r\n\r\n", 505, false},
      {"GET / HTTP/3.1\r\n\r\n", 505, false},
      {"GET / HTTP/1.9\r\nHost: x\r\n\r\n", 0, false},
      {"GET / HTTP/1.9\r\n\r\n", 400, false},  // read as 1.1: Host is due
      {"GET / HTTP/1.\r\nHost: x\r\n\r\n", 400, false},
      {"GET / HTTP/11.1\r\nHost: x\r\n\r\n", 400, false},
      {"GET / HTTPS/1.1\r\nHost: x\r\n\r\n", 400, false},
      // The asterisk is a target only for OPTIONS.
      {"GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400, false},
      {"HEAD * HTTP/1.1\r\nHost: x\r\n\r\n", 400, true},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bytes);
    RequestReader reader;
    RequestReader::Step step = feed(reader, c.bytes);
    if (c.status == 0) {
      EXPECT_EQ(step, RequestReader::Step::kRequest);
      continue;
    }
    ASSERT_EQ(step, RequestReader::Step::kRejected);
    EXPECT_EQ(reader.rejection().status, c.status);
    // The flag must be right on rejections too, as it decides whether the error's text is sent as
    // a body.
    EXPECT_EQ(reader.rejection().head, c.head);
  }

  RequestReader reader;
  EXPECT_EQ(feed(reader,
                 "PUT / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                 "Content-Length: 2\r\n\r\n"),
            RequestReader::Step::kContinue);
  // The same reader goes on from the header it already holds, so these two bytes complete the
  // body.
  EXPECT_EQ(feed(reader, "ok"), RequestReader::Step::kRequest);
  EXPECT_EQ(reader.TakeRequest().request.body, "ok");
}

}  // namespace
}  // namespace kelo::net
