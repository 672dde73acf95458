#include "base/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace quill {
namespace {

// The process's own environment, as every command reads it through its
// context: a variable that is not valid UTF-8 counts as unset.
TEST(ProcessEnvironmentTest, ReadsValidUtf8Only) {
  const Environment& environment = process_environment();
  ::unsetenv("QUILL_TEST_VARIABLE");
  EXPECT_EQ(std::nullopt, environment.text("QUILL_TEST_VARIABLE"));
  ::setenv("QUILL_TEST_VARIABLE", "http://127.0.0.1:1", 1);
  EXPECT_EQ("http://127.0.0.1:1", environment.text("QUILL_TEST_VARIABLE"));
  // (Windows keeps its environment in UTF-16 and stores U+FFFD in place of
  // such bytes.)
  ::setenv("QUILL_TEST_VARIABLE", "http://\xff", 1);
  if (std::string_view(std::getenv("QUILL_TEST_VARIABLE")) == "http://\xff") {
    EXPECT_EQ(std::nullopt, environment.text("QUILL_TEST_VARIABLE"));
  }
  ::unsetenv("QUILL_TEST_VARIABLE");
}

}  // namespace
}  // namespace quill
