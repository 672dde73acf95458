// The SIGINT watcher that production_parts() arms, on a real signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <thread>

#include "base/testing/capturing_console.h"
#include "notify/reconnect.h"
#include "platform/runtime.h"

namespace quill::notify {
namespace {

namespace asio = boost::asio;

bool sigint_is_default() {
  struct sigaction current {};
  sigaction(SIGINT, nullptr, &current);
  return current.sa_handler == SIG_DFL;
}

// Waits (a bounded while) until `condition` holds.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 2000 && !condition(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

TEST(CtrlCWatcherTest, PassesOnOneCtrlCThenRestoresTheDefault) {
  ASSERT_TRUE(sigint_is_default());
  platform::Runtime runtime;
  base::CapturingConsole console;
  auto parts = production_parts(console, nullptr, nullptr);
  bool received = false;
  auto task = [&]() -> asio::awaitable<int> {
    auto channel = std::make_shared<ShutdownChannel>(co_await asio::this_coro::executor, 1);
    auto watcher = co_await parts.start_watcher(channel);
    EXPECT_FALSE(sigint_is_default());
    raise(SIGINT);
    co_await channel->async_receive(asio::use_awaitable);
    received = true;
    EXPECT_TRUE(eventually(sigint_is_default));
    co_await watcher->stop();
    co_return 0;
  };
  EXPECT_EQ(0, runtime.run(task()));
  EXPECT_TRUE(received);
}

TEST(CtrlCWatcherTest, StopRemovesTheHandler) {
  platform::Runtime runtime;
  base::CapturingConsole console;
  auto parts = production_parts(console, nullptr, nullptr);
  auto task = [&]() -> asio::awaitable<int> {
    auto channel = std::make_shared<ShutdownChannel>(co_await asio::this_coro::executor, 1);
    auto watcher = co_await parts.start_watcher(channel);
    EXPECT_FALSE(sigint_is_default());
    co_await watcher->stop();
    EXPECT_TRUE(sigint_is_default());
    co_return 0;
  };
  EXPECT_EQ(0, runtime.run(task()));
}

}  // namespace
}  // namespace quill::notify
