// wait: re-attaches to a cluster that is being made. The notification channel
// is opened first and the cluster looked up only then, so that no event falls
// between the two; a cluster already running becomes current at once, one
// still being made is waited for as create waits.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "cli/grammar.h"
#include "commands/context.h"
#include "commands/session.h"
#include "iam/models.h"
#include "notify/reconnect.h"
#include "provisioner/models.h"

namespace quill::commands {

/// Returns what the looked-up `cluster` settles: "running" as its
/// cluster_created event, "failed" as its cluster_creation_failed event (no
/// reason known), "deleting"/"deleted" as a kLookupFailed outcome with the
/// line to print; nothing (wait on) for "init", a null or any other state.
std::optional<notify::WaitOutcome> lookup_verdict(const provisioner::models::Cluster& cluster);

/// Returns the hook that looks up `cluster_id` once the channel is connected:
/// its verdict, or kLookupFailed with the service's error. The cluster's
/// name goes to `name` (for a merged kubeconfig's context).
notify::ConnectedHook cluster_lookup(const net::Configuration& configuration,
                                     std::string cluster_id, std::string* name);

/// Runs wait. Returns the status create would end with.
boost::asio::awaitable<int> wait_command(CommandContext& context, cli::WaitCommand command,
                                         std::string token,
                                         iam::models::ValidateApiTokenResponse validation);

/// The entry's way in: wait_command().
boost::asio::awaitable<int> execute(CommandContext& context, cli::WaitCommand options,
                                    Session session);

}  // namespace quill::commands
