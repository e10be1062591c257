#include "base/error.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace kelo::base {
namespace {

using Kind = Error::Kind;

TEST(ErrorTest, NoErrorIsOkOfNoKindWithNoText) {
  Error none;
  EXPECT_TRUE(none.ok());
  EXPECT_FALSE(none);
  EXPECT_EQ(none.kind(), Kind::kNone);
  EXPECT_EQ(none.Text(), "");
  EXPECT_EQ(Error().kind(), Kind::kNone);
  EXPECT_FALSE(none.IsNotFound());
}

// Each kind answers exactly its own test and, for the kind of one shared
// value, the test of the broad kind it belongs to: a caller asking "not
// found?" is never told yes for a damaged record or a refused connection,
// and one asking "key not found?" never for a missing song.
TEST(ErrorTest, EachKindAnswersOnlyItsOwnTestAndItsBroadKinds) {
  struct Case {
    Kind kind;
    bool (Error::*test)() const;
    Kind broad;
  };
  const Case kCases[] = {
      {Kind::kNotFound, &Error::IsNotFound, Kind::kNotFound},
      {Kind::kCorruption, &Error::IsCorruption, Kind::kCorruption},
      {Kind::kIOError, &Error::IsIOError, Kind::kIOError},
      {Kind::kInvalidArgument, &Error::IsInvalidArgument, Kind::kInvalidArgument},
      {Kind::kUnsupported, &Error::IsUnsupported, Kind::kUnsupported},
      {Kind::kUnavailable, &Error::IsUnavailable, Kind::kUnavailable},
      {Kind::kTooLarge, &Error::IsTooLarge, Kind::kTooLarge},
      {Kind::kRemote, &Error::IsRemote, Kind::kRemote},
      {Kind::kCancelled, &Error::IsCancelled, Kind::kCancelled},
      {Kind::kKeyNotFound, &Error::IsKeyNotFound, Kind::kNotFound},
      {Kind::kSongIdNotFound, &Error::IsSongIdNotFound, Kind::kNotFound},
      {Kind::kInvalidHTMLState, &Error::IsInvalidHTMLState, Kind::kCorruption},
      {Kind::kScanUnsupported, &Error::IsScanUnsupported, Kind::kUnsupported},
      {Kind::kLocked, &Error::IsLocked, Kind::kIOError},
      {Kind::kParse, &Error::IsParse, Kind::kInvalidArgument},
      {Kind::kOutOfRange, &Error::IsOutOfRange, Kind::kInvalidArgument},
  };
  for (const Case& made : kCases) {
    const Error err = Error::New(made.kind, "text");
    EXPECT_TRUE(err);
    EXPECT_EQ(err.kind(), made.kind);
    EXPECT_EQ(Error::BroadKind(made.kind), made.broad);
    for (const Case& asked : kCases) {
      EXPECT_EQ((err.*asked.test)(), asked.kind == made.kind || asked.kind == made.broad)
          << static_cast<int>(made.kind) << " asked " << static_cast<int>(asked.kind);
    }
  }
  const Error other = Error::New("text");
  EXPECT_EQ(other.kind(), Kind::kOther);
  for (const Case& asked : kCases) EXPECT_FALSE((other.*asked.test)());
}

TEST(ErrorTest, AFailureIsNeverOfKindNone) {
  const Error err = Error::New(Kind::kNone, "still a failure");
  EXPECT_TRUE(err);
  EXPECT_EQ(err.kind(), Kind::kOther);
  EXPECT_EQ(err.Text(), "still a failure");
}

// Kind and text travel with the value. A shared value is recognised by its
// kind, also when a caller has wrapped it in a message of its own; an error
// of the broad kind with the same text is not it.
TEST(ErrorTest, ASharedValueIsRecognisedByItsKindThroughCopiesAndWrapping) {
  const Error shared = Error::New(Kind::kKeyNotFound, "key not found");
  Error moved = shared;
  const Error target = std::move(moved);
  EXPECT_TRUE(target.IsKeyNotFound());
  EXPECT_EQ(target.Text(), "key not found");
  const Error wrapped = Error::New(shared.kind(), "song 3: " + shared.Text());
  EXPECT_TRUE(wrapped.IsKeyNotFound());
  EXPECT_TRUE(wrapped.IsNotFound());
  const Error lookalike = Error::New(Kind::kNotFound, "key not found");
  EXPECT_FALSE(lookalike.IsKeyNotFound());
  EXPECT_TRUE(lookalike.IsNotFound());
}

}  // namespace
}  // namespace kelo::base
