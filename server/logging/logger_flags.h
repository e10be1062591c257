// The option kinds the logger brings to the command line beyond plain bool,
// int and string: a severity threshold, a list of per-file verbosity levels,
// and a file:line location that asks for a stack trace.
#ifndef SERVER_LOGGING_LOGGER_FLAGS_H_
#define SERVER_LOGGING_LOGGER_FLAGS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "server/flags/flag_set.h"

namespace kelo::logging {

// Severities in the logger's order; a line of one severity also reaches the
// files of every lower one.
enum Severity : int { kInfo = 0, kWarning = 1, kError = 2, kFatal = 3 };
inline constexpr int kNumSeverities = 4;

// "INFO", "WARNING", "ERROR" or "FATAL".
const char* SeverityName(int severity);

// A severity given by name in any letter case or by its number 0 to 3.
class SeverityValue : public flags::Value {
 public:
  explicit SeverityValue(Severity v) : value_(v) {}
  base::Error Set(std::string_view text) override;
  std::string String() const override { return SeverityName(value_); }
  bool IsZero(const std::string& text) const override { return text == "INFO"; }
  Severity get() const { return value_; }

 private:
  Severity value_;
};

// A comma-separated list of pattern=N; empty items (a trailing comma) are
// allowed, N is a non-negative decimal number.
class VmoduleValue : public flags::Value {
 public:
  base::Error Set(std::string_view text) override;
  std::string String() const override { return value_; }
  const std::string& get() const { return value_; }

 private:
  std::string value_;
};

// "file:N" with N > 0, or empty for none. Matches the base name of the source
// file that makes the logging call.
class BacktraceAtValue : public flags::Value {
 public:
  base::Error Set(std::string_view text) override;
  std::string String() const override;
  bool IsSet() const { return line_ > 0; }
  const std::string& file() const { return file_; }
  int line() const { return line_; }

 private:
  std::string file_;
  int line_ = 0;
};

}  // namespace kelo::logging

#endif  // SERVER_LOGGING_LOGGER_FLAGS_H_
