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
  EXPECT_EQ(none, Error());
  EXPECT_FALSE(none.IsNotFound());
}

// Each kind answers exactly its own test, so that a caller asking "not
// found?" is never told yes for a damaged record or a refused connection.
TEST(ErrorTest, EachKindAnswersOnlyItsOwnTest) {
  struct Case {
    Kind kind;
    bool (Error::*test)() const;
  };
  const Case kCases[] = {
      {Kind::kNotFound, &Error::IsNotFound},
      {Kind::kCorruption, &Error::IsCorruption},
      {Kind::kIOError, &Error::IsIOError},
      {Kind::kInvalidArgument, &Error::IsInvalidArgument},
      {Kind::kUnsupported, &Error::IsUnsupported},
      {Kind::kUnavailable, &Error::IsUnavailable},
      {Kind::kTooLarge, &Error::IsTooLarge},
      {Kind::kRemote, &Error::IsRemote},
      {Kind::kCancelled, &Error::IsCancelled},
  };
  for (const Case& made : kCases) {
    const Error err = Error::New(made.kind, "text");
    EXPECT_TRUE(err);
    EXPECT_EQ(err.kind(), made.kind);
    for (const Case& asked : kCases) {
      EXPECT_EQ((err.*asked.test)(), asked.kind == made.kind)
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

// Kind and text travel with the value; equality stays identity, so an error
// made anew with the same kind and text is not the shared one.
TEST(ErrorTest, EqualityIsIdentityNotKindOrText) {
  const Error shared = Error::New(Kind::kNotFound, "key not found");
  const Error copy = shared;
  const Error lookalike = Error::New(Kind::kNotFound, "key not found");
  EXPECT_EQ(copy, shared);
  EXPECT_NE(lookalike, shared);
  EXPECT_EQ(lookalike.Text(), shared.Text());
  EXPECT_EQ(lookalike.kind(), shared.kind());

  Error moved = copy;
  Error target = std::move(moved);
  EXPECT_EQ(target, shared);
  EXPECT_TRUE(target.IsNotFound());
}

}  // namespace
}  // namespace kelo::base
