/*
 * Feeds hand-built FastCGI streams to the reader from memory, with no socket, and checks the
 * requests that come out. The tests take the place of the connection: they copy bytes into Room,
 * Commit them, then Parse until it asks for more. One test proves that the result doesn't depend
 * on where reads end, one that each bound refuses a request while memory stays limited, and one
 * that bad framing ends the stream. Each stream gets a fresh reader, since parse state carries
 * over from one read to the next.
 */
#include "server/net/fcgi_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "tests/support/fcgi_request.h"

namespace kelo::net {
namespace {

using testing_support::FcgiBegin;
using testing_support::FcgiLength;
using testing_support::FcgiPair;
using testing_support::FcgiRecord;

// What the reader made of a stream, written down: each request as the route
// table would see it, each refusal, the answers it owes, and whether the
// stream broke.
std::string readAll(std::string_view stream, size_t cut) {
  FcgiReader reader;
  std::string log;
  size_t at = 0;
  for (;;) {
    // `continue` parses again without feeding, because one read can complete several steps; only
    // kNeedMore leaves the switch to reach the copy below.
    switch (reader.Parse()) {
      case FcgiReader::Step::kReply:
        log += "reply " + std::to_string(reader.TakeReply().size()) + "\n";
        continue;
      case FcgiReader::Step::kBroken:
        return log + "broken\n";
      case FcgiReader::Step::kRequest: {
        FcgiRequest taken = reader.TakeRequest();
        const Request& r = taken.request;
        log += "request " + std::to_string(taken.id) + (taken.keepConnection ? " keep " : " ") +
               std::to_string(taken.refusal) + " " + r.method + " " + r.path + " ? " + r.rawQuery +
               " " + r.scheme + "\n";
        for (const auto& [name, value] : r.headers) log += name + ": " + value + "\n";
        log += "body " + r.body + "\n";
        // Without keep, nothing after this request belongs to the log, so neither "end" nor "cut
        // short" is written.
        if (!taken.keepConnection) return log;
        continue;
      }
      case FcgiReader::Step::kNeedMore:
        break;
    }
    if (at == stream.size()) return log + (reader.Empty() ? "end\n" : "cut short\n");
    std::span<char> room = reader.Room();
    EXPECT_FALSE(room.empty());
    // A `cut` of 0 sets no limit of its own, so reads are then as large as Room allows.
    size_t n = std::min({room.size(), stream.size() - at, cut == 0 ? SIZE_MAX : cut});
    std::memcpy(room.data(), stream.data() + at, n);
    reader.Commit(n);
    at += n;
  }
}

// A request as nginx sends one, params in two records and the body in two,
// with padding, followed by a second request on the kept connection.
std::string nginxLike() {
  // CONTENT_LENGTH says 5 but seven body bytes are sent, "r=" and "5&xyz", so the body must come
  // out as "r=5&x". The 300-byte value needs the four-byte length form, which holds any length
  // above 127.
  const std::string params =
      FcgiPair("REQUEST_METHOD", "POST") + FcgiPair("REQUEST_URI", "/a%20b?x=%20y") +
      FcgiPair("DOCUMENT_URI", "/ignored") + FcgiPair("CONTENT_TYPE", "text/plain") +
      FcgiPair("CONTENT_LENGTH", "5") + FcgiPair("HTTPS", "on") +
      FcgiPair("HTTP_USER_AGENT", std::string(300, 'u')) + FcgiPair("HTTP_X_A_B", "v");
  // The first 40 bytes end inside the REQUEST_URI pair, so a pair has to be joined across two
  // records.
  return FcgiBegin(7, /*keep=*/true) + FcgiRecord(4, 7, params.substr(0, 40), 3) +
         FcgiRecord(4, 7, params.substr(40)) + FcgiRecord(4, 7, "") + FcgiRecord(5, 7, "r=") +
         FcgiRecord(5, 7, "5&xyz", 7) + FcgiRecord(5, 7, "") +
         testing_support::FcgiRequest("/next");
}

TEST(FcgiReaderTest, ReadsTheSameRequestsWhereverTheStreamIsCut) {
  const std::string stream = nginxLike();
  const std::string whole = readAll(stream, 0);
  // The path is decoded while the query stays encoded, and DOCUMENT_URI loses to REQUEST_URI.
  EXPECT_EQ(whole,
            "request 7 keep 0 POST /a b ? x=%20y https\n"
            "Content-Type: text/plain\nContent-Length: 5\nUser-Agent: " +
                std::string(300, 'u') +
                "\nX-A-B: v\nbody r=5&x\n"
                "request 1 0 GET /next ?  http\nbody \n");
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    ASSERT_EQ(readAll(stream, cut), whole) << "reads of " << cut;
  }
  // And cut once at every byte: the first read ends there.
  for (size_t split = 1; split < stream.size(); ++split) {
    FcgiReader reader;
    std::string log;
    for (std::string_view piece :
         {std::string_view(stream).substr(0, split), std::string_view(stream).substr(split)}) {
      while (!piece.empty()) {
        std::span<char> room = reader.Room();
        const size_t n = std::min(room.size(), piece.size());
        std::memcpy(room.data(), piece.data(), n);
        reader.Commit(n);
        piece.remove_prefix(n);
        // A reply or a broken stream also ends this loop, but leaves the log short, so the
        // comparison below fails.
        while (reader.Parse() == FcgiReader::Step::kRequest) {
          log += reader.TakeRequest().request.path + "|";
        }
      }
    }
    ASSERT_EQ(log, "/a b|/next|") << "split at " << split;
  }
}

// What a front server can make the reader hold: each bound refused as a
// header or a body too large, before the bytes past it are taken in.
TEST(FcgiReaderTest, ParamsAndBodiesAreBounded) {
  const std::string begin = FcgiBegin(1, true);
  const std::string get = FcgiPair("REQUEST_METHOD", "GET");
  std::string manyPairs;
  // `<=` makes 201 pairs, one over the limit. They all share a name, as pairs are counted rather
  // than distinct names.
  for (size_t i = 0; i <= FcgiReader::kMaxParams; ++i) manyPairs += FcgiPair("HTTP_X", "");
  std::string bigParams;
  // Each pair fits the cap alone; eight come to about 64,000 bytes and the ninth passes 65,536.
  while (bigParams.size() <= FcgiReader::kMaxParamsBytes) {
    bigParams += FcgiRecord(4, 1, FcgiPair("HTTP_X", std::string(8000, 'v')));
  }
  std::string bigBody;
  // Eighteen records make 1,080,000 bytes, past the 1,048,576 allowed. That case declares no
  // length, so only counting what arrives can refuse it.
  for (size_t sent = 0; sent <= FcgiReader::kMaxBodyBytes; sent += 60000) {
    bigBody += FcgiRecord(5, 1, std::string(60000, 'b'));
  }
  struct Case {
    const char* name;
    std::string stream;
    int refusal;
  };
  // The first three cases send lengths without the bytes they promise, so the refusal must come
  // from the lengths alone: 1 + 65,536 is already one too many. The bad escape needs its body and
  // the closing empty record, because that request is only handed over once its body has been
  // read.
  const Case kCases[] = {
      {"a name of 1 GiB", begin + FcgiRecord(4, 1, FcgiLength(1u << 30) + FcgiLength(1) + "ab"),
       431},
      {"lengths that overflow a 32-bit sum",
       begin + FcgiRecord(4, 1, FcgiLength(0x7fffffff) + FcgiLength(0x7fffffff)), 431},
      {"a value one past the cap",
       begin + FcgiRecord(4, 1, FcgiLength(1) + FcgiLength(FcgiReader::kMaxParamsBytes)), 431},
      {"params past the cap in many records", begin + bigParams, 431},
      {"too many pairs", begin + FcgiRecord(4, 1, manyPairs), 431},
      {"a declared body past the cap",
       begin + FcgiRecord(4, 1, get + FcgiPair("CONTENT_LENGTH", "1048577")) + FcgiRecord(4, 1, ""),
       413},
      {"a body past the cap",
       begin + FcgiRecord(4, 1, get) + FcgiRecord(4, 1, "") + bigBody + FcgiRecord(5, 1, ""), 413},
      {"a bad escape in the target",
       begin + FcgiRecord(4, 1, get + FcgiPair("REQUEST_URI", "/%zz")) + FcgiRecord(4, 1, "") +
           FcgiRecord(5, 1, "dropped") + FcgiRecord(5, 1, ""),
       400},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FcgiReader reader;
    size_t at = 0;
    size_t most = 0;
    FcgiReader::Step step = FcgiReader::Step::kNeedMore;
    while ((step = reader.Parse()) == FcgiReader::Step::kNeedMore && at < c.stream.size()) {
      std::span<char> room = reader.Room();
      const size_t n = std::min(room.size(), c.stream.size() - at);
      std::memcpy(room.data(), c.stream.data() + at, n);
      reader.Commit(n);
      at += n;
      // Sampled after Room may have grown the buffer and before Parse can free anything.
      most = std::max(most, reader.Held());
    }
    ASSERT_EQ(step, FcgiReader::Step::kRequest);
    FcgiRequest taken = reader.TakeRequest();
    EXPECT_EQ(taken.refusal, c.refusal);
    EXPECT_EQ(taken.text.rfind(std::to_string(c.refusal) + " ", 0), 0u) << taken.text;
    // Over a bound, the rest of the request goes unread, so the connection can't be kept. A 400
    // reads its body to the end and stays in step.
    EXPECT_EQ(taken.keepConnection, c.refusal == 400);
    EXPECT_LE(most, FcgiReader::kMaxBodyBytes + 2 * FcgiReader::kMaxRecordBytes);
    // Tighter than the line above, which would let a params case hold a whole body's worth.
    if (c.refusal == 431) EXPECT_LE(most, 2 * FcgiReader::kMaxParamsBytes + 2 * 65536);
  }
}

// Streams that break the framing end the connection, whatever came before.
TEST(FcgiReaderTest, BrokenFramingEndsTheConnection) {
  const std::string begin = FcgiBegin(1, true);
  struct Case {
    const char* name;
    std::string stream;
  };
  // The second BEGIN_REQUEST repeats the id under way; another id would get a reply instead. The
  // last pair claims ten bytes and brings three, which counts as broken only when the empty record
  // ends the params, since more could have followed.
  const Case kCases[] = {
      {"another version", "\x02" + begin.substr(1)},
      {"a short BEGIN_REQUEST", FcgiRecord(1, 1, "\x00\x01\x01")},
      {"a BEGIN_REQUEST twice", begin + begin},
      {"a pair past the end of the params",
       begin + FcgiRecord(4, 1, FcgiLength(10) + FcgiLength(0) + "abc") + FcgiRecord(4, 1, "")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readAll(c.stream, 0), "broken\n");
  }
}

}  // namespace
}  // namespace kelo::net
