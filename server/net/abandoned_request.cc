/*
 * Builds the report text and captures the stack before taking a process-wide lock, so the lock
 * covers only the writes to the standard error descriptor.
 */
#include "server/net/abandoned_request.h"

#include <execinfo.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace kelo::net {
namespace {

void writeAll(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    // Gives up on an error or a zero count, so a closed standard error cannot keep this looping.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The path comes from the client: keep its control bytes from forging lines
// or terminal sequences on standard error.
std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // The cast keeps bytes from 0x80 up, as in UTF-8, which a signed char would rank below 0x20.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

}  // namespace

void ReportAbandonedRequest(std::string_view listener, std::string_view method,
                            std::string_view path, const base::Error& failure) {
  static std::mutex mutex;
  std::string text = std::string(listener) + ": request " + printable(method) + " " +
                     printable(path) + " abandoned: " + (failure ? failure.Text() : "no error") +
                     "\n";
  void* frames[64];
  // A stack deeper than 64 frames loses its outermost callers.
  int depth = ::backtrace(frames, 64);
  std::lock_guard<std::mutex> lock(mutex);
  writeAll(text);
  ::backtrace_symbols_fd(frames, depth, STDERR_FILENO);
}

}  // namespace kelo::net
