#include "platform/interruptions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <optional>
#include <thread>

namespace quill::platform {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// A parent whose end the test decides.
class FakeParent : public ParentWatch {
 public:
  explicit FakeParent(bool ignored) : ignored_(ignored) {}
  bool hangups_ignored() const override { return ignored_; }
  bool parent_ended() override {
    ++looks;
    return ended;
  }
  std::atomic<bool> ended = false;
  std::atomic<int> looks = 0;

 private:
  bool ignored_;
};

// True once `done` holds, false when it still does not after 10 s.
template <typename Condition>
bool comes_true(Condition done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// What arrives on `channel` once `parent` has looked `looks` more times.
std::optional<Interruption> received_after(InterruptionChannel& channel, FakeParent& parent,
                                           int looks) {
  const int until = parent.looks + looks;
  EXPECT_TRUE(comes_true([&] { return parent.looks >= until; })) << "the parent is not looked at";
  std::optional<Interruption> got;
  channel.try_receive([&](error_code error, Interruption kind) {
    if (!error) got = kind;
  });
  return got;
}

TEST(ParentWatchTest, TheParentsEndIsAHangUpUnlessHangUpsWereIgnoredAtStart) {
  asio::thread_pool pool(1);
  for (bool nohup : {false, true}) {
    SCOPED_TRACE(nohup ? "nohup" : "plain");
    auto channel = std::make_shared<InterruptionChannel>(pool.get_executor(), 4);
    FakeParent parent(nohup);
    auto watcher = watch_parent(pool.get_executor(), channel, parent, std::chrono::milliseconds(1));
    if (nohup) {
      // Started by nohup: not even looked at.
      parent.ended = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(0, parent.looks);
      continue;
    }
    EXPECT_EQ(std::nullopt, received_after(*channel, parent, 3));
    parent.ended = true;
    EXPECT_TRUE(comes_true([&] { return channel->ready(); }));
    EXPECT_EQ(Interruption::kParentEnded, received_after(*channel, parent, 0));
    // Said once, then no longer looked at.
    const int looks = parent.looks;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(looks, parent.looks);
    watcher.reset();
  }
  pool.join();
}

TEST(InterruptedStatusTest, AsAShellReportsTheSignal) {
  EXPECT_EQ(130, interrupted_status(Interruption::kInterrupt));
  EXPECT_EQ(143, interrupted_status(Interruption::kTerminate));
  EXPECT_EQ(129, interrupted_status(Interruption::kHangup));
  // The end of the parent counts as a hang-up.
  EXPECT_EQ(129, interrupted_status(Interruption::kParentEnded));
}

}  // namespace
}  // namespace quill::platform
