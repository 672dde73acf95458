// The threads of the blocking calls: a thread that delivered (the call's,
// or the watch's when it ran out of time) has ended before the waiting
// coroutine resumes, and a request's watch has ended when finish() returns,
// so nothing of theirs is left running when the program ends after its last
// answer.
#include "net/blocking_call_windows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>

#include "net/winhttp_windows.h"

namespace quill::net {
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

// Runs `call` (a blocking call whose thread holds a SlowTail) to its
// answer, and records whether the thread had ended when the coroutine resumed.
class BlockingCallTest : public testing::Test {
 protected:
  void SetUp() override {
    g_tail_released = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(g_tail_released, nullptr);
    g_tail_ended = false;
  }
  void TearDown() override { CloseHandle(g_tail_released); }

  int answer_of(std::function<asio::awaitable<int>()> call) {
    asio::io_context io;
    int result = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          result = co_await call();
          ended_at_resume = g_tail_ended;
          SetEvent(g_tail_released);
        },
        asio::detached);
    io.run();
    return result;
  }

  bool ended_at_resume = false;
};

TEST_F(BlockingCallTest, ResumesOnceTheDeliveringThreadHasEnded) {
  int result = answer_of([]() -> asio::awaitable<int> {
    std::function<int()> work = [tail = std::make_shared<SlowTail>()] { return 7; };
    co_return co_await run_blocking(std::move(work));
  });
  EXPECT_EQ(result, 7);
  EXPECT_TRUE(ended_at_resume);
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

TEST_F(BlockingCallTest, AWatchThatAnswersHasEndedWhenTheAnswerIsUsed) {
  // The call itself never answers (a blocking call that outstays its
  // handle); the watch runs out of time and answers instead.
  auto request = std::make_shared<Request>();
  int result = answer_of([request]() -> asio::awaitable<int> {
    std::function<void(std::shared_ptr<Delivery<int>>)> start =
        [request](std::shared_ptr<Delivery<int>> delivery) {
          Request::watch(
              request, 60'000,
              [request, delivery, tail = std::make_shared<SlowTail>()] {
                delivery->adopt_thread(request->take_watch_thread());
                delivery->deliver(1);
              },
              1);
        };
    co_return co_await run_blocking<int>(std::move(start), {});
  });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(request->timed_out(), Fault::kTooLong);
  EXPECT_TRUE(ended_at_resume);
}

}  // namespace
}  // namespace quill::net
