// The supervision of the command that run started, until it ends: the first
// interruption is passed on to it and starts its grace, after which it is
// killed; a second one kills it at once. Its kubeconfig is renewed before it
// expires, a renewal never holding the rest up. Each of these steps is one
// line on standard error. The process, the clock and the renewal
// come in through small interfaces, so tests drive it with fakes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/console.h"
#include "base/expected.h"
#include "commands/awaited.h"
#include "platform/child_process.h"
#include "platform/interruptions.h"

namespace quill::commands {

/// How long after a failed renewal it is tried again.
inline constexpr std::chrono::seconds kRenewalRetry{60};

/// Returns how long after `now` (seconds since 1970) a kubeconfig that
/// expires at `expires_at` (RFC 3339) is renewed: 5 minutes before it
/// expires; 30 s from now when that moment has passed already (a service
/// that hands out shorter-lived ones is then not asked again and again).
/// Nothing when `expires_at` cannot be read.
std::optional<std::chrono::seconds> renewal_delay(const std::string& expires_at, std::int64_t now);

/// Receives the command's status once it has ended; sent to from any thread.
using CommandEndChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

/// Rings when the moment a clock's alarm was set to has come.
using AlarmChannel = boost::asio::experimental::channel<void(boost::system::error_code)>;

/// The running command as supervision acts on it. Abstract so tests can fake it.
class SupervisedCommand {
 public:
  virtual ~SupervisedCommand() = default;
  /// Passes `kind` on to the command (and what it started).
  virtual void interrupt(platform::Interruption kind) = 0;
  /// Ends the command and what it started at once.
  virtual void kill() = 0;
  /// How long after the first interruption, of `kind`, the command is killed.
  virtual std::chrono::seconds grace(platform::Interruption kind) const {
    return interruption_grace(kind);
  }
  /// Where the command's status arrives once it has ended.
  virtual CommandEndChannel& ended() = 0;
};

/// Time as supervision sees it. Abstract so tests decide when time passes.
class SupervisionClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~SupervisionClock() = default;
  /// The time now, which deadlines are kept against.
  virtual TimePoint now() = 0;
  /// Seconds since 1970, which an expires_at is read against.
  virtual std::int64_t seconds_since_epoch() = 0;
  /// Rings alarms() once `when` has come, in place of any alarm set before;
  /// nothing: no alarm. (A ring may come late or spare: supervision reads
  /// now() itself.)
  virtual void set_alarm(std::optional<TimePoint> when) = 0;
  /// Where the alarm rings.
  virtual AlarmChannel& alarms() = 0;
};

/// Fetches the cluster's kubeconfig anew and writes it over the command's
/// one; returns its expires_at, or the failure.
using KubeconfigRenewal =
    std::function<boost::asio::awaitable<base::Expected<std::string, FetchError>>()>;

/// Supervises `command` until it ends and returns its status. The first
/// interruption from `interruptions` is passed on to it and kept in
/// `interrupted`; the command is killed its grace() after it, or at once on
/// a second interruption. The
/// kubeconfig is renewed `renew_in` from now (nothing: never), then as
/// renewal_delay() says of each new expires_at; a failed renewal is reported
/// on standard error and tried again after kRenewalRetry. A renewal still
/// under way when the command ends is left to finish on its own (`renew`
/// is kept alive until it does). `console` must outlive supervise() only.
boost::asio::awaitable<int> supervise(base::Console& console, SupervisedCommand& command,
                                      platform::InterruptionChannel& interruptions,
                                      SupervisionClock& clock, const KubeconfigRenewal& renew,
                                      std::optional<std::chrono::seconds> renew_in,
                                      std::optional<platform::Interruption>& interrupted);

/// A started program under supervision: it is waited for on `pool`
/// (wait() blocks), its status sent to ended() on `executor`. `child` must
/// outlive the wait, which ends only with the program.
class SupervisedChild : public SupervisedCommand {
 public:
  SupervisedChild(platform::Program& child, boost::asio::any_io_executor executor,
                  boost::asio::any_io_executor pool);
  void interrupt(platform::Interruption kind) override { child_.interrupt(kind); }
  void kill() override { child_.kill(); }
  CommandEndChannel& ended() override { return *ended_; }

 private:
  platform::Program& child_;
  std::shared_ptr<CommandEndChannel> ended_;
};

/// The steady clock and a timer on `executor`; expiries are read against
/// `wall`, which must outlive it.
class SteadySupervisionClock : public SupervisionClock {
 public:
  SteadySupervisionClock(boost::asio::any_io_executor executor, const base::Clock& wall);
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  std::int64_t seconds_since_epoch() override { return wall_.seconds_since_epoch(); }
  void set_alarm(std::optional<TimePoint> when) override;
  AlarmChannel& alarms() override { return *alarms_; }

 private:
  const base::Clock& wall_;
  boost::asio::steady_timer timer_;
  std::shared_ptr<AlarmChannel> alarms_;
};

}  // namespace quill::commands
