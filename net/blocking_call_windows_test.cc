// The threads of the blocking calls: a thread that delivered has ended
// before the waiting coroutine resumes, and a request's watch has ended when
// finish() returns, so nothing of theirs is left running when the program
// ends after its last answer.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>

#include "net/blocking_call_windows.h"
#include "net/winhttp_windows.h"

namespace clients::winhttp {
namespace {

namespace asio = boost::asio;

// Set when the last copy of a call's work goes, which is the thread's, in
// the thread's tail once the result is out.
std::atomic<bool> g_tail_ended{false};
HANDLE g_tail_released = nullptr;

struct SlowTail {
  ~SlowTail() {
    // Held up until the test has looked, or for a second at most (then the
    // coroutine has waited for the thread, as it must).
    WaitForSingleObject(g_tail_released, 1000);
    g_tail_ended = true;
  }
};

TEST(BlockingCall, ResumesOnceTheDeliveringThreadHasEnded) {
  g_tail_released = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(g_tail_released, nullptr);
  g_tail_ended = false;
  asio::io_context io;
  int result = 0;
  bool ended_at_resume = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::function<int()> work = [tail = std::make_shared<SlowTail>()] { return 7; };
        result = co_await run_blocking(std::move(work));
        ended_at_resume = g_tail_ended;
        SetEvent(g_tail_released);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(result, 7);
  EXPECT_TRUE(ended_at_resume);
  CloseHandle(g_tail_released);
}

TEST(BlockingCall, FinishReturnsOnceTheWatchHasEnded) {
  auto request = std::make_shared<Request>();
  bool expired = false;
  Request::watch(request, 60'000, [&] { expired = true; });
  request->finish();
  // The watch's thread held the request: it has let go.
  EXPECT_EQ(request.use_count(), 1);
  EXPECT_FALSE(expired);
}

}  // namespace
}  // namespace clients::winhttp
