// The notification listener that `create` and `gen-ssl` hand over to once the
// server has accepted their request: it connects to the user's notification
// channel, reconnects for as long as it takes, reports every message, and
// returns to the command when the awaited event comes or Ctrl+C ends the
// wait. The command finishes the job (and picks its exit status) itself.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "iam/models.h"
#include "net/frame.h"
#include "notify/reconnect.h"

namespace quill::base {
class Console;
}  // namespace quill::base

namespace quill::notify {

/// What a command adds to the plain wait; the defaults leave it as it is.
struct ListenOptions {
  /// Ends the wait with kTimedOut this long after it began; none: no limit.
  std::optional<std::chrono::seconds> timeout;
  /// Ends the wait from outside too (the caller's own watcher); null: none.
  std::shared_ptr<notify::EndChannel> end;
  /// Whether the listener intercepts Ctrl+C itself; false when the caller
  /// watches for it and sends on `end`.
  bool watch_ctrl_c = true;
  /// Runs on each established connection, before its messages are read.
  notify::ConnectedHook on_connected;
};

/// Listens on the channel of `validation.sub` for the outcome concerning
/// `wait_for` (a cluster identifier or a domain), its lines on `console`,
/// and returns it: the
/// awaited event (kind and record), or WaitError: kInterrupted after Ctrl+C
/// while connected (the shutdown line printed), kInvalidAddress when
/// NotificationService_URL cannot be used (nothing printed), kTimedOut once
/// `options.timeout` has passed (nothing printed), or what `options.end`
/// and `options.on_connected` end it with.
boost::asio::awaitable<notify::WaitOutcome> listen_till_exit_command(
    base::Console& console, const iam::models::ValidateApiTokenResponse& validation,
    const std::string& wait_for, const std::string& token, ListenOptions options = {});

/// Waits on the notification channel for a command. Abstract so that tests
/// can hand a command the outcome of a wait without a channel.
class NotificationWaiter {
 public:
  virtual ~NotificationWaiter() = default;
  /// Waits as listen_till_exit_command() does and returns its outcome.
  virtual boost::asio::awaitable<notify::WaitOutcome> wait(
      base::Console& console, const iam::models::ValidateApiTokenResponse& validation,
      const std::string& wait_for, const std::string& token, ListenOptions options) = 0;
};

/// Returns the waiter on the real channel (listen_till_exit_command()).
NotificationWaiter& notification_listener();

}  // namespace quill::notify
