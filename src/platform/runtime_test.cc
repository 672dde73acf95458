/*
 * Checks that run_blocking runs its callable on another thread and resumes the coroutine on the
 * thread that called run, and that an exit raised inside the coroutine comes back as run's status.
 */
#include "platform/runtime.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/exit.h"

namespace quill {
namespace {

asio::awaitable<void> blocking_call_runs_on_a_worker(std::thread::id main_thread, bool& checked) {
  const std::thread::id worker = co_await run_blocking([] { return std::this_thread::get_id(); });
  EXPECT_NE(worker, main_thread);
  EXPECT_EQ(std::this_thread::get_id(), main_thread);  // resumed at home
  checked = true;
}

TEST(RuntimeTest, RunBlockingMovesTheCallOffTheMainThread) {
  Runtime runtime;
  bool checked = false;
  EXPECT_EQ(runtime.run(blocking_call_runs_on_a_worker(std::this_thread::get_id(), checked)), 0);
  // A body that never ran would fail no expectation, so the flag proves it reached its end.
  EXPECT_TRUE(checked);
}

asio::awaitable<void> exits_with(int status) {
  co_await run_blocking([] {});
  exit_process(status);
}

TEST(RuntimeTest, AnExitRequestBecomesTheStatus) {
  Runtime runtime;
  EXPECT_EQ(runtime.run(exits_with(3)), 3);
}

}  // namespace
}  // namespace quill
