// Error values shared by every layer.
//
// An Error is either "no error" (the default) or a reference to an immutable
// message and the kind of failure it reports. Callers that act on a failure
// (try again, answer "not found", read on past a damaged record) test its
// kind, never its identity or its text; only people read the text. A shared
// value such as vesk::ErrKVSKeyNotFound has a kind of its own, so that it is
// recognised by a kind test wherever it is passed, also after a caller has
// wrapped it in a message of its own with Error::New(err.kind(), ...). Those
// kinds belong to a broader one (key not found is a kNotFound): IsNotFound()
// and the like test the broad kind, IsKeyNotFound() and the like the exact.
//
// The class is [[nodiscard]]: a function that returns an Error has its
// result checked, and one dropped on purpose says why beside a (void).
//
// Thread-safety: an Error is an immutable value; copies may cross threads.
#ifndef BASE_ERROR_H_
#define BASE_ERROR_H_

#include <memory>
#include <string>

namespace kelo::base {

class [[nodiscard]] Error {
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

    // The kinds of single shared values, each within the broad kind named.
    kKeyNotFound,       // kNotFound: the store holds nothing under the key
    kSongIdNotFound,    // kNotFound: the archive holds no song of the number
    kInvalidHTMLState,  // kCorruption: a page that is not the site's song-list page
    kScanUnsupported,   // kUnsupported: a store that cannot be read in key order
    kLocked,            // kIOError: another process holds the store's lock
    kParse,             // kInvalidArgument: a value that does not parse
    kOutOfRange,        // kInvalidArgument: a value that parses but does not fit
  };

  // The broad kind `kind` belongs to; the broad kinds are their own.
  static constexpr Kind BroadKind(Kind kind) {
    switch (kind) {
      case Kind::kKeyNotFound:
      case Kind::kSongIdNotFound:
        return Kind::kNotFound;
      case Kind::kInvalidHTMLState:
        return Kind::kCorruption;
      case Kind::kScanUnsupported:
        return Kind::kUnsupported;
      case Kind::kLocked:
        return Kind::kIOError;
      case Kind::kParse:
      case Kind::kOutOfRange:
        return Kind::kInvalidArgument;
      default:
        return kind;
    }
  }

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
  // The kind, exact; kNone exactly when ok().
  Kind kind() const { return rep_ ? rep_->kind : Kind::kNone; }

  bool IsNotFound() const { return broad() == Kind::kNotFound; }
  bool IsCorruption() const { return broad() == Kind::kCorruption; }
  bool IsIOError() const { return broad() == Kind::kIOError; }
  bool IsInvalidArgument() const { return broad() == Kind::kInvalidArgument; }
  bool IsUnsupported() const { return broad() == Kind::kUnsupported; }
  bool IsUnavailable() const { return broad() == Kind::kUnavailable; }
  bool IsTooLarge() const { return broad() == Kind::kTooLarge; }
  bool IsRemote() const { return broad() == Kind::kRemote; }
  bool IsCancelled() const { return broad() == Kind::kCancelled; }

  bool IsKeyNotFound() const { return kind() == Kind::kKeyNotFound; }
  bool IsSongIdNotFound() const { return kind() == Kind::kSongIdNotFound; }
  bool IsInvalidHTMLState() const { return kind() == Kind::kInvalidHTMLState; }
  bool IsScanUnsupported() const { return kind() == Kind::kScanUnsupported; }
  bool IsLocked() const { return kind() == Kind::kLocked; }
  bool IsParse() const { return kind() == Kind::kParse; }
  bool IsOutOfRange() const { return kind() == Kind::kOutOfRange; }

 private:
  Kind broad() const { return BroadKind(kind()); }

  struct Rep {
    Kind kind;
    std::string text;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

}  // namespace kelo::base

#endif  // BASE_ERROR_H_
