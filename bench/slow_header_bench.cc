// What a header sent a byte at a time costs the request reader, against the
// same header in one read: the time per request and the allocations of a
// read's size or more (each of which copies what the buffer held), counted
// by a replaced operator new. The byte-at-a-time header comes in three
// sizes, so that the cost per byte shows whether the time grows with the
// header's square (a copy of all held per read) or only with its size.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "server/net/request_reader.h"

namespace {

std::atomic<size_t> bigAllocations{0};
constexpr size_t kBig = 16 * 1024;

// A GET of `size` bytes whose header is one long field, within the bound.
std::string slowHeader(size_t size) {
  const std::string head = "GET /rlg HTTP/1.1\r\nHost: kelo.test\r\nX-Pad: ";
  const std::string tail = "\r\n\r\n";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

// A chunked POST whose first chunk's extension opens a quoted string that
// its line does not close, followed by `size` bytes in all: the parser reads
// such an extension up to the end of what it holds, again on every read,
// until the buffer is full and the request is refused (short of that, the
// reader waits for more).
std::string openQuote(size_t size) {
  const std::string head =
      "POST /rlg HTTP/1.1\r\nHost: kelo.test\r\nTransfer-Encoding: chunked\r\n\r\n"
      "a;x=\"\r\n";
  return head + std::string(size - head.size(), 'a');
}

// Reads `request` through a fresh reader, `cut` bytes per read at most, to
// its end: a request; or, when `refused`, its refusal or the end of the bytes
// with none.
void readOne(const std::string& request, size_t cut, bool refused = false) {
  kelo::net::RequestReader reader;
  size_t at = 0;
  for (;;) {
    const auto step = reader.Parse();
    if (step == kelo::net::RequestReader::Step::kRequest && !refused) break;
    if (refused && (step == kelo::net::RequestReader::Step::kRejected || at == request.size())) {
      return;
    }
    if (step == kelo::net::RequestReader::Step::kRejected || at == request.size()) std::abort();
    std::span<char> room = reader.Room();
    const size_t n = std::min({room.size(), request.size() - at, cut});
    std::memcpy(room.data(), request.data() + at, n);
    reader.Commit(n);
    at += n;
  }
  benchmark::DoNotOptimize(reader.TakeRequest());
}

void run(benchmark::State& state, size_t cut) {
  const std::string request = slowHeader(static_cast<size_t>(state.range(0)));
  const size_t before = bigAllocations.load();
  for (auto _ : state) readOne(request, cut);
  state.counters["big_allocs_per_request"] =
      benchmark::Counter(static_cast<double>(bigAllocations.load() - before) /
                         static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * request.size()));
}

// The reference: the whole header in one read.
void BM_HeaderInOneRead(benchmark::State& state) { run(state, SIZE_MAX); }
BENCHMARK(BM_HeaderInOneRead)->Arg(15000);

void BM_HeaderInOneByteReads(benchmark::State& state) { run(state, 1); }
BENCHMARK(BM_HeaderInOneByteReads)->Arg(1500)->Arg(15000)->Arg(30000);

// Still quadratic, in the HTTP library's chunk parser: the time per byte
// grows with the bytes held.
void BM_OpenQuoteInOneByteReads(benchmark::State& state) {
  const std::string request = openQuote(static_cast<size_t>(state.range(0)));
  for (auto _ : state) readOne(request, 1, true);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * request.size()));
}
BENCHMARK(BM_OpenQuoteInOneByteReads)
    ->Arg(1500)
    ->Arg(15000)
    ->Arg(36000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

void* operator new(size_t size) {
  if (size >= kBig) bigAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The pair of the operator new above, which takes its memory from malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

BENCHMARK_MAIN();
