// Feeds arbitrary arguments to the archive tool's command line, parsing
// only: nothing is opened, fetched or stored. The input is the arguments,
// separated by NUL bytes. Besides not crashing, these must hold:
// - the same arguments parse the same way twice;
// - "--help", "-h" or "help" anywhere asks for help, and nothing else does;
//   a refusal is one non-empty line (but for the argument it may quote);
// - what is accepted is within the documented bounds: a fetch has an http
//   or https base ending in "/", --from not above --to, 1 to 64 jobs, 0 to
//   20 retries, delays and time-outs of at most an hour, pages of 1 KiB to
//   1 GiB and a one-line contact; "show" names a song from 1; "import" files;
// - every argument that ParseDelay or ParseSize accepts is within its
//   bounds and reads back the same when written out again, and one they
//   refuse leaves the value unchanged.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tools/command_line.h"

namespace {

using kelo::tools::Command;
using kelo::tools::Verb;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::chrono::milliseconds kHour{3600000};

bool withinHour(std::chrono::milliseconds d) { return d.count() >= 0 && d <= kHour; }

void checkValues(const std::string& arg) {
  std::chrono::milliseconds delay{-5};
  if (kelo::tools::ParseDelay(arg, &delay)) {
    check(withinHour(delay));
    std::chrono::milliseconds again{-5};
    check(kelo::tools::ParseDelay(std::to_string(delay.count()) + "ms", &again) && again == delay);
  } else {
    check(delay.count() == -5);
  }
  int64_t bytes = -5;
  if (kelo::tools::ParseSize(arg, &bytes)) {
    check(bytes >= 1024 && bytes <= (int64_t{1} << 30));
    int64_t again = -5;
    check(kelo::tools::ParseSize(std::to_string(bytes), &again) && again == bytes);
  } else {
    check(bytes == -5);
  }
}

bool same(const Command& a, const Command& b) {
  return a.verb == b.verb && a.db == b.db && a.base == b.base && a.from == b.from && a.to == b.to &&
         a.delay == b.delay && a.refresh == b.refresh && a.recheck == b.recheck &&
         a.jobs == b.jobs && a.retries == b.retries && a.retryWait == b.retryWait &&
         a.connectTimeout == b.connectTimeout && a.stallTimeout == b.stallTimeout &&
         a.pageTimeout == b.pageTimeout && a.maxPage == b.maxPage &&
         a.ignoreRobots == b.ignoreRobots && a.contact == b.contact && a.paths == b.paths &&
         a.number == b.number;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    const size_t nul = in.find('\0');
    args.emplace_back(in.substr(0, nul));
    in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  }
  bool help = false;
  for (const std::string& arg : args) {
    help = help || arg == "--help" || arg == "-h" || arg == "help";
    checkValues(arg);
  }

  Command cmd, again;
  const std::string message = kelo::tools::ParseCommandLine(args, &cmd);
  check(kelo::tools::ParseCommandLine(args, &again) == message);
  if (!message.empty()) {
    // A refusal may quote the argument it names, line feeds and all.
    bool feeds = false;
    for (const std::string& arg : args) feeds = feeds || arg.find('\n') != std::string::npos;
    check(!help && (feeds || message.find('\n') == std::string::npos));
    return 0;
  }
  check(same(cmd, again));
  check(help == (cmd.verb == Verb::kHelp));
  check(!cmd.db.empty());
  switch (cmd.verb) {
    case Verb::kFetch:
      check(cmd.base.starts_with("http://") || cmd.base.starts_with("https://"));
      check(cmd.base.ends_with('/') && cmd.from <= cmd.to);
      check(cmd.jobs >= 1 && cmd.jobs <= 64 && cmd.retries >= 0 && cmd.retries <= 20);
      check(withinHour(cmd.delay) && withinHour(cmd.retryWait));
      check(withinHour(cmd.connectTimeout) && withinHour(cmd.stallTimeout) &&
            withinHour(cmd.pageTimeout));
      check(cmd.maxPage >= 1024 && cmd.maxPage <= (int64_t{1} << 30));
      for (char c : cmd.contact) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
      break;
    case Verb::kShow:
      check(cmd.number >= 1);
      break;
    case Verb::kImport:
      check(!cmd.paths.empty());
      break;
    default:
      break;
  }
  return 0;
}
