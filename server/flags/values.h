// The built-in option kinds and the text parsers they share with custom kinds.
#ifndef SERVER_FLAGS_VALUES_H_
#define SERVER_FLAGS_VALUES_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "server/flags/flag_set.h"

namespace kelo::flags {

// The shared reasons a value is refused, shown after "invalid value ... for
// flag -x: "; both of kind kInvalidArgument.
extern const base::Error ErrParse;  // "parse error", IsParse (IsInvalidArgument)
extern const base::Error ErrRange;  // "value out of range", IsOutOfRange (IsInvalidArgument)

// A reason of a value kind's own ("odd number"), of kind kInvalidArgument.
base::Error Refused(std::string reason);

// Parses 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False. Returns no
// error and sets *out on success, ErrParse otherwise (*out untouched).
base::Error ParseBool(std::string_view text, bool* out);

// Parses an optionally signed integer: decimal, or with a base prefix 0x/0X
// (hex), 0b/0B (binary), 0o/0O or a leading 0 (octal). Returns no error and
// sets *out on success; ErrParse for bad syntax, ErrRange when it does not
// fit in 64 bits (*out untouched on failure).
base::Error ParseInt64(std::string_view text, int64_t* out);

class BoolValue : public Value {
 public:
  explicit BoolValue(bool v) : value_(v) {}
  base::Error Set(std::string_view text) override { return ParseBool(text, &value_); }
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
  base::Error Set(std::string_view text) override { return ParseInt64(text, &value_); }
  std::string String() const override { return std::to_string(value_); }
  std::string TypeName() const override { return "int"; }
  bool IsZero(const std::string& text) const override { return text == "0"; }
  int64_t* get() { return &value_; }

 private:
  int64_t value_;
};

// An integer that must lie within [min, max]; ErrRange otherwise, with
// the value left as it was.
class RangedInt64Value : public Int64Value {
 public:
  RangedInt64Value(int64_t v, int64_t min, int64_t max) : Int64Value(v), min_(min), max_(max) {}
  base::Error Set(std::string_view text) override {
    int64_t v = 0;
    if (base::Error err = ParseInt64(text, &v)) return err;
    if (v < min_ || v > max_) return ErrRange;
    return Int64Value::Set(text);
  }

 private:
  int64_t min_;
  int64_t max_;
};

class StringValue : public Value {
 public:
  explicit StringValue(std::string v) : value_(std::move(v)) {}
  base::Error Set(std::string_view text) override {
    value_ = text;
    return {};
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
