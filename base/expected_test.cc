#include "base/expected.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quill::base {
namespace {

struct ParseError {
  std::string message;
};

Expected<int, ParseError> parse_digit(char c) {
  if (c < '0' || c > '9') return Unexpected(ParseError{"not a digit"});
  return c - '0';
}

TEST(ExpectedTest, ValueOrError) {
  auto seven = parse_digit('7');
  ASSERT_TRUE(seven.ok());
  EXPECT_EQ(*seven, 7);
  EXPECT_EQ(seven.value_or(-1), 7);

  auto letter = parse_digit('x');
  ASSERT_FALSE(letter);
  EXPECT_EQ(letter.error().message, "not a digit");
  EXPECT_EQ(letter.value_or(-1), -1);
}

// The same type on both sides stays two different states.
TEST(ExpectedTest, SameTypeForValueAndError) {
  Expected<std::string, std::string> value = "text";
  Expected<std::string, std::string> error = Unexpected(std::string("why"));
  EXPECT_TRUE(value.ok());
  EXPECT_EQ(value.value(), "text");
  EXPECT_FALSE(error.ok());
  EXPECT_EQ(error.error(), "why");
}

// An error that cannot be read as the value converts by itself.
TEST(ExpectedTest, ErrorConvertsWhereItCannotBeTheValue) {
  Expected<std::string, ParseError> failed = ParseError{"bad"};
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "bad");
  Expected<void, ParseError> step = ParseError{"worse"};
  EXPECT_EQ(step.error().message, "worse");
}

TEST(ExpectedTest, MoveOnlyValueIsMovedOut) {
  Expected<std::unique_ptr<int>, ParseError> held = std::make_unique<int>(3);
  std::unique_ptr<int> taken = std::move(held).value();
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 3);
}

TEST(ExpectedTest, VoidSaysWhetherTheStepSucceeded) {
  Expected<void, ParseError> done;
  EXPECT_TRUE(done.ok());
  Expected<void, ParseError> failed = Unexpected(ParseError{"disk full"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "disk full");
}

}  // namespace
}  // namespace quill::base
