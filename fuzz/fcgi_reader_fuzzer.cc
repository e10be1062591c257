// Feeds arbitrary bytes, as one FastCGI connection's stream, to the reader
// that turns a front server's records into requests (FcgiReader), the way
// the FastCGI listener does: read into Room, Commit, Parse, send what it
// owes, answer, repeat. The first byte picks how the stream is cut into
// reads; the rest is the stream, read also whole and a byte at a time, so
// that every byte is a split.
//
// Besides not crashing, hanging or over-allocating, these must hold:
// - the reader never holds more than a record and a read in its buffer,
//   a body never more than its bound, and never owes more answers than its
//   bound and one record;
// - the requests, refusals, answers owed and the end of the stream are the
//   same however the stream is cut into reads (but for answers owed when the
//   stream breaks, which are never sent);
// - a refusal is 400, 413 or 431, with a text that begins with its status,
//   and only a 400 may keep the connection.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "server/net/fcgi_reader.h"

namespace {

using kelo::net::FcgiReader;
using kelo::net::FcgiRequest;

void check(bool ok) {
  if (!ok) std::abort();
}

// Reads `stream` through a fresh reader, `cut` bytes at most per read (0: as
// much as there is room for), and returns what came out, written down.
std::string readAll(std::string_view stream, size_t cut) {
  FcgiReader reader;
  std::string log;
  std::string owed;
  size_t at = 0;
  for (;;) {
    const FcgiReader::Step step = reader.Parse();
    check(reader.Held() <= FcgiReader::kMaxBodyBytes + 4 * FcgiReader::kMaxRecordBytes +
                               2 * FcgiReader::kMaxParamsBytes);
    if (step == FcgiReader::Step::kReply) {
      std::string reply = reader.TakeReply();
      check(!reply.empty() && reply.size() <= FcgiReader::kMaxReplyBytes + 64);
      owed += reply;
      continue;
    }
    // Answers still owed when the stream breaks are never sent (the
    // connection closes), and how many were taken before depends on the cuts.
    if (step == FcgiReader::Step::kBroken) return log + "|broken";
    if (step == FcgiReader::Step::kRequest) {
      FcgiRequest taken = reader.TakeRequest();
      const auto& r = taken.request;
      check(r.body.size() <= FcgiReader::kMaxBodyBytes);
      check(taken.id != 0);
      if (taken.refusal != 0) {
        check(taken.refusal == 400 || taken.refusal == 413 || taken.refusal == 431);
        check(taken.text.rfind(std::to_string(taken.refusal) + " ", 0) == 0);
        check(taken.refusal == 400 || !taken.keepConnection);
      }
      log += owed + "|request " + std::to_string(taken.id) + " " + std::to_string(taken.refusal) +
             (taken.keepConnection ? " keep " : " ") + r.method + " " + r.path + " ? " +
             r.rawQuery + " " + r.scheme + (taken.head ? " head" : "") + "\n";
      owed.clear();
      for (const auto& [name, value] : r.headers) log += name + ": " + value + "\n";
      log += "body " + r.body + "\n";
      if (!taken.keepConnection) return log;
      continue;
    }
    if (at == stream.size()) return log + owed + (reader.Empty() ? "|end" : "|cut short");
    std::span<char> room = reader.Room();
    check(!room.empty());
    check(room.size() <= FcgiReader::kMaxRecordBytes + 16 * 1024);
    const size_t n = std::min({room.size(), stream.size() - at, cut == 0 ? SIZE_MAX : cut});
    std::memcpy(room.data(), stream.data() + at, n);
    reader.Commit(n);
    at += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t cut = data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string whole = readAll(stream, 0);
  check(readAll(stream, cut) == whole);
  // A byte at a time costs a Parse per byte: kept to inputs of a size that
  // the fuzzer goes through quickly.
  if (stream.size() <= 4096) check(readAll(stream, 1) == whole);
  return 0;
}
