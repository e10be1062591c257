// Error values of the archive layer.
//
// An Error is either "no error" (the default) or a reference to an immutable
// message. Errors are compared by identity: two Errors are equal only when
// they refer to the same message object, so a shared value such as
// ErrKVSKeyNotFound is recognised wherever it is passed, and an error made
// anew with the same text is a different error.
//
// Thread-safety: an Error is an immutable value; copies may cross threads.
#ifndef VESK_ERROR_H_
#define VESK_ERROR_H_

#include <memory>
#include <string>
#include <string_view>

namespace vesk {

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

// The archive's shared error values, made once when the library initialises.
extern const Error ErrKVSKeyNotFound;            // "key not found"
extern const Error ErrInvalidHTMLStateDetected;  // "Invalid html state detected"
extern const Error ErrSongIdNotFound;            // "id not found"
extern const Error ErrKVSScanUnsupported;        // "store cannot be read in key order"

}  // namespace vesk

#endif  // VESK_ERROR_H_
