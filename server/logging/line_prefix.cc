#include "server/logging/line_prefix.h"

#include <cstdio>

namespace kelo::logging {

std::string FormatPrefix(char letter, const std::tm& local, int usec, long pid, const char* file,
                         int line) {
  // The layout is fixed to the byte, so it is written out here rather than
  // taken from the logging library, whose own prefix differs.
  char head[64];
  std::snprintf(head, sizeof head, "%c%02d%02d %02d:%02d:%02d.%06d %05ld ", letter,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, usec,
                pid % 100000);
  std::string out = head;
  out += file;
  out += ':';
  out += std::to_string(line);
  out += ']';
  return out;
}

}  // namespace kelo::logging
