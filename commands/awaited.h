// What create, wait, run and gen-ssl do once their wait on the notification
// channel ends: a ready cluster becomes the current one (kubeconfig fetched
// and saved, id saved), a certificate or a failure is reported, and the
// command gets the status it ends with. Shared because each of them reports
// any of the awaited events the listener hands back.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

#include "base/expected.h"
#include "cli/grammar.h"
#include "commands/context.h"
#include "iam/models.h"
#include "net/frame.h"
#include "notify/reconnect.h"
#include "state/kubeconfig_options.h"

namespace quill {

/// A failed kubeconfig fetch, as the diagnostic text of the client error.
struct FetchError {
  std::string text;
};

/// Fetches the temporary kubeconfig of a cluster: its text or the failure.
using KubeconfigFetch =
    std::function<boost::asio::awaitable<Expected<std::string, FetchError>>(const std::string&)>;

/// Returns the fetch of the provisioning service configured by `configuration`
/// (copied).
KubeconfigFetch service_kubeconfig_fetch(const clients::Configuration& configuration);

/// (`kubeconfig` is taken by reference, an lvalue that outlives the wait:
/// GCC 12 destroys a coroutine's by-value argument made from a temporary
/// twice.)
/// Finishes the job after `outcome`: makes a created cluster current through
/// `fetch` (its kubeconfig written as `kubeconfig` says), prints the lines of the other events, and
/// returns the status to end with (kInterruptedStatus after Ctrl+C, a fatal stop for an unusable
/// notification address, kTimedOutStatus after a timeout, its `message` printed when not empty).
boost::asio::awaitable<int> finish_wait(CommandContext& context, notify::WaitOutcome outcome,
                                        const KubeconfigFetch& fetch,
                                        const KubeconfigOptions& kubeconfig);

/// Returns the line that says the cluster `cluster_id` was not ready within `timeout`.
std::string not_ready_line(const std::string& cluster_id, const Duration& timeout);

/// Waits on the channel for `wait_for` (at most `timeout`, when given), then
/// finish_wait() with the kubeconfig fetched from `context.provisioner`.
boost::asio::awaitable<int> wait_and_finish(CommandContext& context,
                                            const iam::models::ValidateApiTokenResponse& validation,
                                            const std::string& wait_for, const std::string& token,
                                            const KubeconfigOptions& kubeconfig,
                                            const std::optional<Duration>& timeout);

}  // namespace quill
