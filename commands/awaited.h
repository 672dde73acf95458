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
#include "state/context_files.h"
#include "state/kubeconfig_options.h"

namespace quill::commands {

/// A failed kubeconfig fetch, as the diagnostic text of the client error.
struct FetchError {
  std::string message;
};

/// A cluster's temporary kubeconfig: its text and when its credential expires.
struct FetchedKubeconfig {
  std::string text;
  std::string expires_at;  ///< As the service sent it (RFC 3339).
};

/// Fetches the temporary kubeconfig of a cluster, or says why it failed.
using KubeconfigFetch =
    std::function<boost::asio::awaitable<base::Expected<FetchedKubeconfig, FetchError>>(
        const std::string&)>;

/// Returns the fetch of the provisioning service configured by `configuration`
/// (copied).
KubeconfigFetch service_kubeconfig_fetch(const net::Configuration& configuration);

/// (`kubeconfig` is taken by reference, an lvalue that outlives the wait:
/// GCC 12 destroys a coroutine's by-value argument made from a temporary
/// twice.)
/// Finishes the job after `outcome`: makes a created cluster current through
/// `fetch` (its kubeconfig written as `kubeconfig` says), prints the lines of the other events, and
/// returns the status to end with (kInterruptedStatus after Ctrl+C, a fatal stop for an unusable
/// notification address, kTimedOutStatus after a timeout, its `message` printed when not empty).
/// With `output` kJson, a cluster made current is then written to standard
/// output as one JSON object (ready_json()).
boost::asio::awaitable<int> finish_wait(CommandContext& context, notify::WaitOutcome outcome,
                                        const KubeconfigFetch& fetch,
                                        const state::KubeconfigOptions& kubeconfig,
                                        cli::OutputFormat output = cli::OutputFormat::kTable);

/// Returns the JSON object, one line, that says where the ready cluster `id`
/// named `name` went: {"identifier", "name", "kubeconfig", "context" (null
/// when the file was replaced), "expires_at"}.
std::string ready_json(const std::string& id, const std::string& name,
                       const state::SavedCluster& saved, const std::string& expires_at);

/// Returns the line that says the cluster `cluster_id` was not ready within `timeout`.
std::string not_ready_line(const std::string& cluster_id, const cli::Duration& timeout);

/// Waits on the channel for `wait_for` (at most `timeout`, when given), then
/// finish_wait() with the kubeconfig fetched from `context.provisioner`.
boost::asio::awaitable<int> wait_and_finish(CommandContext& context,
                                            const iam::models::ValidateApiTokenResponse& validation,
                                            const std::string& wait_for, const std::string& token,
                                            const state::KubeconfigOptions& kubeconfig,
                                            const std::optional<cli::Duration>& timeout,
                                            cli::OutputFormat output = cli::OutputFormat::kTable);

}  // namespace quill::commands
