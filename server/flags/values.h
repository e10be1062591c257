// The built-in option kinds and the text parsers they share with custom kinds.
#ifndef SERVER_FLAGS_VALUES_H_
#define SERVER_FLAGS_VALUES_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "server/flags/flag_set.h"

namespace kelo::flags {

// The reasons a value is refused, shown after "invalid value ... for flag -x: ".
inline constexpr char kParseError[] = "parse error";
inline constexpr char kRangeError[] = "value out of range";

// Parses 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False. Returns ""
// and sets *out on success, kParseError otherwise (*out untouched).
std::string ParseBool(std::string_view text, bool* out);

// Parses an optionally signed integer: decimal, or with a base prefix 0x/0X
// (hex), 0b/0B (binary), 0o/0O or a leading 0 (octal). Returns "" and sets
// *out on success; kParseError for bad syntax, kRangeError when it does not
// fit in 64 bits (*out untouched on failure).
std::string ParseInt64(std::string_view text, int64_t* out);

class BoolValue : public Value {
 public:
  explicit BoolValue(bool v) : value_(v) {}
  std::string Set(std::string_view text) override { return ParseBool(text, &value_); }
  std::string String() const override { return value_ ? "true" : "false"; }
  bool IsBool() const override { return true; }
  std::string TypeName() const override { return ""; }
  bool IsZero(const std::string& text) const override { return text == "false"; }
  bool* get() { return &value_; }

 private:
  bool value_;
};

class Int64Value : public Value {
 public:
  explicit Int64Value(int64_t v) : value_(v) {}
  std::string Set(std::string_view text) override { return ParseInt64(text, &value_); }
  std::string String() const override { return std::to_string(value_); }
  std::string TypeName() const override { return "int"; }
  bool IsZero(const std::string& text) const override { return text == "0"; }
  int64_t* get() { return &value_; }

 private:
  int64_t value_;
};

// An integer that must lie within [min, max]; kRangeError otherwise, with
// the value left as it was.
class RangedInt64Value : public Int64Value {
 public:
  RangedInt64Value(int64_t v, int64_t min, int64_t max) : Int64Value(v), min_(min), max_(max) {}
  std::string Set(std::string_view text) override {
    int64_t v = 0;
    if (std::string err = ParseInt64(text, &v); !err.empty()) return err;
    if (v < min_ || v > max_) return kRangeError;
    return Int64Value::Set(text);
  }

 private:
  int64_t min_;
  int64_t max_;
};

class StringValue : public Value {
 public:
  explicit StringValue(std::string v) : value_(std::move(v)) {}
  std::string Set(std::string_view text) override {
    value_ = text;
    return "";
  }
  std::string String() const override { return value_; }
  std::string TypeName() const override { return "string"; }
  bool QuoteDefault() const override { return true; }
  std::string* get() { return &value_; }

 private:
  std::string value_;
};

}  // namespace kelo::flags

#endif  // SERVER_FLAGS_VALUES_H_
