// The notification listener that `create` and `gen-ssl` hand over to once the
// server has accepted their request: it connects to the user's notification
// channel, reconnects for as long as it takes, reports every message, and
// returns to the command when the awaited event comes or Ctrl+C ends the
// wait. The command finishes the job (and picks its exit status) itself.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "iam/models.h"
#include "net/frame.h"
#include "notify/reconnect.h"

namespace quill {

/// Listens on the channel of `validation.sub` for the outcome concerning
/// `wait_for` (a cluster identifier or a domain) and returns it: the
/// awaited event (kind and record), or WaitError: kInterrupted after Ctrl+C
/// while connected (the shutdown line printed), kInvalidAddress when
/// NotificationService_URL cannot be used (nothing printed).
boost::asio::awaitable<notify::WaitOutcome> listen_till_exit_command(
    const iam::models::ValidateApiTokenResponse& validation, const std::string& wait_for,
    const std::string& token);

}  // namespace quill
