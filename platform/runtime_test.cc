#include "platform/runtime.h"

#include <gtest/gtest.h>

#include "base/exit.h"

namespace quill {
namespace {

asio::awaitable<void> exits_with(int status) {
  exit_process(status);
  co_return;
}

TEST(RuntimeTest, AnExitRequestBecomesTheStatus) {
  Runtime runtime;
  EXPECT_EQ(runtime.run(exits_with(3)), 3);
}

}  // namespace
}  // namespace quill
