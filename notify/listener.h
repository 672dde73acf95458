// The notification listener that `create` and `gen-ssl` hand over to once the
// server has accepted their request: it connects to the user's notification
// channel, reconnects for as long as it takes, and passes every message to
// the event handler, which ends the process when the awaited outcome comes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "iam/models.h"
#include "net/frame.h"
#include "state/kubeconfig_options.h"

namespace quill {

/// Listens on the channel of `validation.sub` for the outcome concerning
/// `wait_for` (a cluster identifier or a domain). Never returns: Ctrl+C while
/// connected ends the process with kInterruptedStatus after the shutdown
/// line; every other end is a process exit made by the handler.
/// `configuration` (the provisioning one) is copied for the kubeconfig fetch;
/// `kubeconfig` says how a created cluster's kubeconfig is written.
boost::asio::awaitable<void> listen_till_exit_command(
    iam::models::ValidateApiTokenResponse validation, std::string wait_for,
    const std::string& token, const clients::Configuration& configuration,
    KubeconfigOptions kubeconfig);
/// As above, writing a created cluster's kubeconfig as the service sent it.
/// (An overload: GCC 12 destroys a coroutine's defaulted argument twice.)
boost::asio::awaitable<void> listen_till_exit_command(
    iam::models::ValidateApiTokenResponse validation, std::string wait_for,
    const std::string& token, const clients::Configuration& configuration);

}  // namespace quill
