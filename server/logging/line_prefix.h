// The head of every log line: "Lmmdd hh:mm:ss.uuuuuu threadid file:line]",
// after which the message follows one space later.
#ifndef SERVER_LOGGING_LINE_PREFIX_H_
#define SERVER_LOGGING_LINE_PREFIX_H_

#include <ctime>
#include <string>

namespace kelo::logging {

// Returns the prefix for a line of severity letter `letter` (I, W, E, F) made
// at local time `local` plus `usec` microseconds, by process `pid` (padded to
// 5 digits, only the last 5 shown), at `file`:`line` (file is a base name).
std::string FormatPrefix(char letter, const std::tm& local, int usec, long pid, const char* file,
                         int line);

}  // namespace kelo::logging

#endif  // SERVER_LOGGING_LINE_PREFIX_H_
