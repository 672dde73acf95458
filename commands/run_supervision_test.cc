#include "commands/run_supervision.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <vector>

#include "base/testing/capturing_console.h"

namespace quill::commands {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using std::chrono::seconds;

TEST(RenewalDelayTest, FiveMinutesBeforeExpiryOrHalfAMinuteWhenThatHasPassed) {
  // 2030-01-01T00:00:00Z
  const std::int64_t expires = 1893456000;
  static const struct {
    const char* expires_at;
    std::int64_t now;
    long seconds;  // -1: none
  } cases[] = {
      {"2030-01-01T00:00:00Z", expires - 3600, 3300},
      {"2030-01-01T01:00:00+01:00", expires - 3600, 3300},
      {"2030-01-01T00:00:00Z", expires - 302, 2},
      {"2030-01-01T00:00:00Z", expires - 301, 1},
      // Due now or overdue: not at once, or a service that hands out
      // kubeconfigs shorter-lived than 5 minutes would be asked in a loop.
      {"2030-01-01T00:00:00Z", expires - 300, 30},
      {"2030-01-01T00:00:00Z", expires - 60, 30},
      {"2030-01-01T00:00:00Z", expires + 10, 30},
      {"soon", expires, -1},
      {"", expires, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_at + std::string(" now ") + std::to_string(expires - c.now));
    auto delay = renewal_delay(c.expires_at, c.now);
    EXPECT_EQ(c.seconds, delay ? delay->count() : -1);
  }
}

// A command that records what reached it and ends when the test says.
class FakeCommand : public SupervisedCommand {
 public:
  explicit FakeCommand(asio::any_io_executor executor) : ended_(executor, 1) {}
  void interrupt(platform::Interruption kind) override { interruptions.push_back(kind); }
  void kill() override { ++kills; }
  CommandEndChannel& ended() override { return ended_; }
  // The platform's own grace (interruption_grace()), unless a test sets
  // one for hang-ups.
  seconds grace(platform::Interruption kind) const override {
    if (kind == platform::Interruption::kHangup && hangup_grace) return *hangup_grace;
    return SupervisedCommand::grace(kind);
  }
  void end(int status) {
    ended_.async_send(error_code{}, status, [](error_code) {});
  }

  std::vector<platform::Interruption> interruptions;
  int kills = 0;
  std::optional<seconds> hangup_grace;

 private:
  CommandEndChannel ended_;
};

// A clock that moves only when the test moves it; it rings its alarm once
// moved past it.
class FakeClock : public SupervisionClock {
 public:
  explicit FakeClock(asio::any_io_executor executor) : alarms_(executor, 1) {}
  TimePoint now() override { return now_; }
  std::int64_t seconds_since_epoch() override {
    return kEpochStart + std::chrono::duration_cast<seconds>(now_ - TimePoint{}).count();
  }
  void set_alarm(std::optional<TimePoint> when) override { alarm = when; }
  AlarmChannel& alarms() override { return alarms_; }

  void advance(std::chrono::milliseconds by) {
    now_ += by;
    if (alarm && now_ >= *alarm) {
      alarm.reset();
      alarms_.async_send(error_code{}, [](error_code) {});
    }
  }
  // When the alarm is set for, counted from the start.
  std::optional<std::chrono::milliseconds> alarm_after() const {
    if (!alarm) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(*alarm - TimePoint{});
  }

  static constexpr std::int64_t kEpochStart = 1893456000;  // 2030-01-01T00:00:00Z
  std::optional<TimePoint> alarm;

 private:
  TimePoint now_{};
  AlarmChannel alarms_;
};

// Runs supervise() on its own context; each step is followed by poll(), so
// everything that became ready has run when the test looks.
struct SupervisionRig {
  SupervisionRig() : command(io.get_executor()), clock(io.get_executor()) {
    renew = [this]() -> asio::awaitable<base::Expected<std::string, FetchError>> {
      ++renewals;
      auto [error, result] = co_await answers.async_receive(asio::as_tuple(asio::use_awaitable));
      if (error) co_return FetchError{"no answer"};
      co_return result;
    };
  }

  void start(std::optional<seconds> renew_in = std::nullopt) {
    asio::co_spawn(io,
                   supervise(captured, command, interruptions, clock, renew, renew_in, interrupted),
                   [this](std::exception_ptr error, int status) {
                     ASSERT_FALSE(error);
                     result = status;
                   });
    io.poll();
  }
  void interrupt(platform::Interruption kind) {
    interruptions.async_send(error_code{}, kind, [](error_code) {});
    io.poll();
  }
  void advance(std::chrono::milliseconds by) {
    clock.advance(by);
    io.poll();
  }
  void answer_renewal(base::Expected<std::string, FetchError> answer) {
    answers.async_send(error_code{}, std::move(answer), [](error_code) {});
    io.poll();
  }
  void end(int status) {
    command.end(status);
    io.poll();
  }
  // An expires_at `after` the fake clock's time now (on its first day).
  std::string expires_in(seconds after) {
    std::int64_t at = clock.seconds_since_epoch() + after.count() - FakeClock::kEpochStart;
    char text[32];
    std::snprintf(text, sizeof text, "2030-01-01T%02d:%02d:%02dZ", static_cast<int>(at / 3600),
                  static_cast<int>(at / 60 % 60), static_cast<int>(at % 60));
    return text;
  }

  base::CapturingConsole captured;
  asio::io_context io;
  FakeCommand command;
  FakeClock clock;
  platform::InterruptionChannel interruptions{io.get_executor(), 4};
  asio::experimental::channel<void(error_code, base::Expected<std::string, FetchError>)> answers{
      io.get_executor(), 1};
  KubeconfigRenewal renew;
  int renewals = 0;
  std::optional<platform::Interruption> interrupted;
  std::optional<int> result;
};

class SupervisionTest : public ::testing::Test, public SupervisionRig {};

TEST_F(SupervisionTest, EndsWithTheCommandsStatusAndTouchesNothingElse) {
  start();
  EXPECT_EQ(std::nullopt, clock.alarm);
  advance(std::chrono::hours(2));
  EXPECT_FALSE(result);
  end(3);
  EXPECT_EQ(3, result);
  EXPECT_TRUE(command.interruptions.empty());
  EXPECT_EQ(0, command.kills);
  EXPECT_EQ(0, renewals);
  EXPECT_FALSE(interrupted);
}

TEST(SupervisionKindsTest, TheFirstInterruptionIsPassedOnAndLeavesFiveSeconds) {
  // Five seconds, so the deletion has left before a CI runner's next
  // signal (GitHub Actions: SIGTERM 7.5 s after SIGINT).
  // (A hang-up too on POSIX; on Windows a closed console leaves 2 s:
  // interruptions_*_test.cc.)
  for (platform::Interruption kind :
       {platform::Interruption::kInterrupt, platform::Interruption::kTerminate,
        platform::Interruption::kParentEnded}) {
    SCOPED_TRACE(interruption_name(kind));
    SupervisionRig rig;
    rig.start();
    rig.interrupt(kind);
    EXPECT_EQ(std::vector{kind}, rig.command.interruptions);
    EXPECT_EQ(kind, rig.interrupted);
    rig.advance(std::chrono::milliseconds(4999));
    EXPECT_EQ(0, rig.command.kills);
    rig.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(1, rig.command.kills);
    // Killed once; its status is what run then reads next to `interrupted`.
    rig.advance(seconds(60));
    EXPECT_EQ(1, rig.command.kills);
    EXPECT_FALSE(rig.result);
    rig.end(137);
    EXPECT_EQ(137, rig.result);
    EXPECT_EQ("⚠️ " + interruption_name(kind) +
                  ": passed on to the command, which has 5 s to end\n"
                  "⚠️ The command did not end within 5 s: killed\n",
              rig.captured.err_text());
  }
}

TEST_F(SupervisionTest, ASecondInterruptionEndsTheGraceAtOnce) {
  start();
  interrupt(platform::Interruption::kInterrupt);
  advance(seconds(1));
  EXPECT_EQ(0, command.kills);
  interrupt(platform::Interruption::kTerminate);
  EXPECT_EQ(1, command.kills);
  // Neither the kind kept nor what reached the command changes.
  EXPECT_EQ(platform::Interruption::kInterrupt, interrupted);
  EXPECT_EQ(std::vector{platform::Interruption::kInterrupt}, command.interruptions);
  EXPECT_EQ(std::nullopt, clock.alarm);
  interrupt(platform::Interruption::kHangup);
  advance(seconds(10));
  EXPECT_EQ(1, command.kills);
  end(137);
  EXPECT_EQ(137, result);
  EXPECT_EQ("⚠️ " + interruption_name(platform::Interruption::kInterrupt) +
                ": passed on to the command, which has 5 s to end\n"
                "⚠️ " +
                interruption_name(platform::Interruption::kTerminate) +
                " again: the command is killed now\n",
            captured.err_text());
}

TEST_F(SupervisionTest, ACommandThatEndsWithinItsGraceIsNotKilled) {
  start();
  interrupt(platform::Interruption::kTerminate);
  advance(seconds(4));
  end(7);
  EXPECT_EQ(7, result);
  EXPECT_EQ(0, command.kills);
  EXPECT_EQ(platform::Interruption::kTerminate, interrupted);
}

TEST_F(SupervisionTest, TheInterruptionsKindSetsTheGrace) {
  // As on Windows, where a closed console leaves only a few seconds.
  command.hangup_grace = seconds(2);
  start();
  interrupt(platform::Interruption::kHangup);
  EXPECT_EQ(seconds(2), clock.alarm_after());
  advance(seconds(2));
  EXPECT_EQ(1, command.kills);
  end(137);
  EXPECT_EQ(137, result);
  EXPECT_EQ(platform::Interruption::kHangup, interrupted);
}

TEST_F(SupervisionTest, RenewsWhenDueAndAgainAsEachNewExpiryAsks) {
  start(seconds(2));
  EXPECT_EQ(seconds(2), clock.alarm_after());
  advance(seconds(2));
  EXPECT_EQ(1, renewals);
  // A fresh kubeconfig for 5 min + 3 s: renewed 3 s after this answer.
  answer_renewal(expires_in(seconds(303)));
  EXPECT_EQ(seconds(5), clock.alarm_after());
  advance(seconds(3));
  EXPECT_EQ(2, renewals);
  // One that expires within 5 minutes already: half a minute, not at once.
  answer_renewal(expires_in(seconds(200)));
  EXPECT_EQ(seconds(35), clock.alarm_after());
  advance(seconds(29));
  EXPECT_EQ(2, renewals);
  advance(seconds(1));
  EXPECT_EQ(3, renewals);
  // A failed renewal is said on standard error and tried a minute later.
  answer_renewal(FetchError{"service unavailable"});
  EXPECT_EQ("⚠️ Could not renew the kubeconfig: service unavailable\n", captured.err_text());
  EXPECT_EQ(seconds(95), clock.alarm_after());
  advance(seconds(60));
  EXPECT_EQ(4, renewals);
  // An expires_at that cannot be read: no further renewal.
  answer_renewal(std::string("whenever"));
  EXPECT_EQ(std::nullopt, clock.alarm);
  advance(std::chrono::hours(2));
  EXPECT_EQ(4, renewals);
  end(0);
  EXPECT_EQ(0, result);
}

TEST_F(SupervisionTest, ARenewalUnderWayHoldsNothingUp) {
  start(seconds(1));
  advance(seconds(1));
  ASSERT_EQ(1, renewals);
  // The renewal has not answered: the interruption is passed on at once,
  // and the grace runs out on time.
  interrupt(platform::Interruption::kInterrupt);
  EXPECT_EQ(std::vector{platform::Interruption::kInterrupt}, command.interruptions);
  EXPECT_EQ(seconds(6), clock.alarm_after());
  advance(seconds(5));
  EXPECT_EQ(1, command.kills);
  end(137);
  EXPECT_EQ(137, result);
  // Its late answer reaches nobody and harms nothing.
  const std::string said = captured.err_text();
  answer_renewal(expires_in(seconds(3600)));
  EXPECT_EQ(1, renewals);
  EXPECT_EQ(said, captured.err_text());
}

}  // namespace
}  // namespace quill::commands
