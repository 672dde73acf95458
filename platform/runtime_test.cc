#include "platform/runtime.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/exit.h"
#include "base/testing/capturing_console.h"

namespace quill {
namespace {

asio::awaitable<int> returns(int status) {
  co_return status;
}

asio::awaitable<int> throws() {
  throw std::runtime_error("boom");
  co_return 0;
}

TEST(RuntimeTest, TheTaskStatusIsTheRunStatus) {
  Runtime runtime;
  EXPECT_EQ(runtime.run(returns(3)), 3);
  EXPECT_EQ(runtime.run(returns(0)), 0);
}

TEST(RuntimeTest, AnEscapingExceptionIsAFatalStop) {
  CapturingConsole captured;
  ScopedConsole scoped(captured);
  Runtime runtime;
  EXPECT_EQ(runtime.run(throws()), kFatalStatus);
  EXPECT_EQ(captured.err_text(), "internal error: boom\n");
}

}  // namespace
}  // namespace quill
