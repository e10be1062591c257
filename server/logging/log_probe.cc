// Test-only program: starts the logger the way the service does, then logs
// what its arguments say, one argument per line: "I:text", "W:text",
// "E:text" or "F:text" (FATAL ends the process), "thread" to leave a thread
// waiting (so a fatal dump has another stack to show).
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/flags/flag_set.h"
#include "server/logging/logging.h"

int main(int argc, char** argv) {
  kelo::flags::FlagSet flags(argv[0]);
  kelo::logging::DeclareFlags(flags);
  int64_t* max_size = flags.Int64("max_size", 0, "rotate log files at this size (0: default)");
  flags.ParseOrExit(argc, argv);
  if (*max_size > 0) kelo::logging::SetMaxFileSizeForTesting(static_cast<uint64_t>(*max_size));
  kelo::logging::Start(argv[0]);

  // The waiting threads wait until the end of main, and are joined there
  // when no FATAL line has ended the process first.
  std::mutex mu;
  std::condition_variable ended;
  bool end = false;
  std::vector<std::thread> waiting;
  for (const std::string& arg : flags.Args()) {
    if (arg == "thread") {
      waiting.emplace_back([&] {
        std::unique_lock<std::mutex> lock(mu);
        ended.wait(lock, [&] { return end; });
      });
      continue;
    }
    std::string text = arg.size() >= 2 ? arg.substr(2) : "";
    switch (arg[0]) {
      case 'I':
        LOG(INFO) << text;
        break;
      case 'W':
        LOG(WARNING) << text;
        break;
      case 'E':
        LOG(ERROR) << text;
        break;
      case 'F':
        LOG(FATAL) << text;
        break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    end = true;
  }
  ended.notify_all();
  for (std::thread& t : waiting) t.join();
  return 0;
}
