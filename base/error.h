// Error values shared by every layer.
//
// An Error is either "no error" (the default) or a reference to an immutable
// message and the kind of failure it reports. Errors are compared by
// identity: two Errors are equal only when they refer to the same message
// object, so a shared value such as vesk::ErrKVSKeyNotFound is recognised
// wherever it is passed, and an error made anew with the same text and kind
// is a different error. Callers that act on a failure (try again, answer
// "not found", read on past a damaged record) test its kind; only people
// read its text.
//
// Thread-safety: an Error is an immutable value; copies may cross threads.
#ifndef BASE_ERROR_H_
#define BASE_ERROR_H_

#include <memory>
#include <string>

namespace kelo::base {

class Error {
 public:
  enum class Kind {
    kNone,             // no error
    kOther,            // none of those below
    kNotFound,         // nothing is stored under the name asked for
    kCorruption,       // stored or received bytes that do not decode
    kIOError,          // the system refused a read, write, bind or accept
    kInvalidArgument,  // the caller's input is malformed or out of range
    kUnsupported,      // the operation is not offered by this implementation
    kUnavailable,      // a remote peer could not be reached or cut the transfer
                       // short; a later try may succeed
    kTooLarge,         // more bytes came than the caller's limit allows
    kRemote,           // a remote transfer failed in a way another try repeats
    kCancelled,        // the caller asked for the operation to stop
  };

  // No error.
  Error() = default;

  // A new error, distinct from every other, with `text` as its message and
  // `kind` (never kNone) as its kind.
  static Error New(Kind kind, std::string text);
  // As above, of kind kOther.
  static Error New(std::string text) { return New(Kind::kOther, std::move(text)); }

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }

  // The message; empty for no error.
  const std::string& Text() const;
  // The kind; kNone exactly when ok().
  Kind kind() const { return rep_ ? rep_->kind : Kind::kNone; }

  bool IsNotFound() const { return kind() == Kind::kNotFound; }
  bool IsCorruption() const { return kind() == Kind::kCorruption; }
  bool IsIOError() const { return kind() == Kind::kIOError; }
  bool IsInvalidArgument() const { return kind() == Kind::kInvalidArgument; }
  bool IsUnsupported() const { return kind() == Kind::kUnsupported; }
  bool IsUnavailable() const { return kind() == Kind::kUnavailable; }
  bool IsTooLarge() const { return kind() == Kind::kTooLarge; }
  bool IsRemote() const { return kind() == Kind::kRemote; }
  bool IsCancelled() const { return kind() == Kind::kCancelled; }

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    Kind kind;
    std::string text;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

}  // namespace kelo::base

#endif  // BASE_ERROR_H_
