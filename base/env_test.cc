#include "base/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "base/testing/scoped_variable.h"

namespace quill::base {
namespace {

// The process's own environment, as every command reads it through its
// context: a variable that is not valid UTF-8 counts as unset. It changes the
// real environment because the real reader is what it tests.
TEST(ProcessEnvironmentTest, ReadsValidUtf8Only) {
  const Environment& environment = process_environment();
  ScopedVariable variable("QUILL_TEST_VARIABLE", std::nullopt);
  EXPECT_EQ(std::nullopt, environment.text("QUILL_TEST_VARIABLE"));
  variable.set("http://127.0.0.1:1");
  EXPECT_EQ("http://127.0.0.1:1", environment.text("QUILL_TEST_VARIABLE"));
  // (Windows keeps its environment in UTF-16 and stores U+FFFD in place of
  // such bytes.)
  variable.set("http://\xff");
  if (std::string_view(std::getenv("QUILL_TEST_VARIABLE")) == "http://\xff") {
    EXPECT_EQ(std::nullopt, environment.text("QUILL_TEST_VARIABLE"));
  }
}

}  // namespace
}  // namespace quill::base
