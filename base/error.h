// Error values shared by every layer.
//
// An Error is either "no error" (the default) or a reference to an immutable
// message. Errors are compared by identity: two Errors are equal only when
// they refer to the same message object, so a shared value such as
// vesk::ErrKVSKeyNotFound is recognised wherever it is passed, and an error
// made anew with the same text is a different error.
//
// Thread-safety: an Error is an immutable value; copies may cross threads.
#ifndef BASE_ERROR_H_
#define BASE_ERROR_H_

#include <memory>
#include <string>

namespace kelo::base {

class Error {
 public:
  // No error.
  Error() = default;

  // A new error, distinct from every other, with `text` as its message.
  static Error New(std::string text);

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }

  // The message; empty for no error.
  const std::string& Text() const;

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  explicit Error(std::shared_ptr<const std::string> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const std::string> rep_;
};

}  // namespace kelo::base

#endif  // BASE_ERROR_H_
