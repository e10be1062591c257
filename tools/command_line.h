// The command line of the archive tool: a subcommand, its options and the
// global --db option.
#ifndef TOOLS_COMMAND_LINE_H_
#define TOOLS_COMMAND_LINE_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::tools {

enum class Verb { kHelp, kFetch, kImport, kUpdateMax, kShow, kStats };

struct Command {
  Verb verb = Verb::kHelp;
  std::string db = "kelo.db";  // the archive directory

  // fetch
  std::string base;  // http(s) address ending in "/"
  int64_t from = 0;
  int64_t to = 0;
  std::chrono::milliseconds delay{1000};  // pause between two requests
  bool refresh = false;                   // fetch numbers that are already stored
  bool recheck = true;  // fetch again nothing-found pages above the stored maximum
  int jobs = 1;         // numbers fetched at once
  int retries = 3;      // further tries of a number that failed for a passing cause
  std::chrono::milliseconds retryWait{1000};        // the first wait before a retry
  std::chrono::milliseconds connectTimeout{10000};  // 0: none
  std::chrono::milliseconds stallTimeout{30000};    // no byte for this long fails the try
  std::chrono::milliseconds pageTimeout{300000};    // a longer transfer fails the try
  int64_t maxPage = 16 << 20;                       // bytes of one page, decoded
  bool ignoreRobots = false;                        // fetch what robots.txt disallows
  std::string contact;                              // added to the User-Agent

  // import
  std::vector<std::string> paths;

  // show
  int64_t number = 0;
};

// Parses the arguments that follow the program name. Returns an empty string
// and fills *cmd on success; returns a one-line message naming the bad
// argument on failure, *cmd then being unspecified. "--help", "-h" or "help"
// anywhere gives Verb::kHelp.
std::string ParseCommandLine(const std::vector<std::string>& args, Command* cmd);

// A delay such as "1s", "500ms", "0.5s", "2m" or "3" (seconds), at most one
// hour. Returns false for anything else, *delay then being unchanged.
bool ParseDelay(std::string_view text, std::chrono::milliseconds* delay);

// A size such as "16M", "512K", "16MiB" or "1000" (bytes), from 1 KiB to
// 1 GiB. Returns false for anything else, *bytes then being unchanged.
bool ParseSize(std::string_view text, int64_t* bytes);

// The text printed for --help.
std::string_view Usage();

}  // namespace kelo::tools

#endif  // TOOLS_COMMAND_LINE_H_
