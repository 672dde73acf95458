#include "platform/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <thread>

#include "base/exit.h"
#include "base/testing/capturing_console.h"

namespace quill::platform {
namespace {

asio::awaitable<int> returns(int status) {
  co_return status;
}

asio::awaitable<int> throws() {
  throw std::runtime_error("boom");
  co_return 0;
}

// Runs a step on the worker pool.
asio::awaitable<int> runs_on_a_worker(std::thread::id& worker) {
  co_await asio::co_spawn(
      worker_executor(),
      [&worker]() -> asio::awaitable<void> {
        worker = std::this_thread::get_id();
        co_return;
      },
      asio::use_awaitable);
  co_return 7;
}

TEST(RuntimeTest, TheTaskStatusIsTheRunStatus) {
  Runtime runtime;
  EXPECT_EQ(runtime.run(returns(3)), 3);
  EXPECT_EQ(runtime.run(returns(0)), 0);
}

TEST(RuntimeTest, AnEscapingExceptionIsAFatalStop) {
  base::CapturingConsole captured;
  base::ScopedConsole scoped(captured);
  Runtime runtime;
  EXPECT_EQ(runtime.run(throws()), base::kFatalStatus);
  EXPECT_EQ(captured.err_text(), "internal error: boom\n");
}

TEST(RuntimeTest, AStepHandedToTheWorkersRunsOnAWorkerThread) {
  Runtime runtime;
  EXPECT_EQ(runtime.run(returns(0)), 0);
  std::thread::id worker;
  EXPECT_EQ(runtime.run(runs_on_a_worker(worker)), 7);
  EXPECT_NE(worker, std::thread::id());
  EXPECT_NE(worker, std::this_thread::get_id());
}

}  // namespace
}  // namespace quill::platform
