// switch: makes another existing cluster the current one. The cluster is
// named by id, by name, or picked from a list in the terminal; its fresh
// temporary kubeconfig becomes the user's kubeconfig and its id the saved one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "cli/grammar.h"
#include "commands/context.h"
#include "commands/session.h"
#include "iam/models.h"
#include "provisioner/models.h"

namespace quill::commands {

/// Runs switch. Returns status 0 once both files are written, 1 on a
/// reported failure, a fatal stop when a file cannot be written.
boost::asio::awaitable<int> switch_command(CommandContext& context, cli::SwitchOptions options,
                                           std::string token,
                                           iam::models::ValidateApiTokenResponse validation);

/// Returns the pick-list label of `cluster`: "{marker}{name} ({identifier})
/// [{state}]", the marker "★ " on the cluster whose identifier is `current`.
std::string cluster_label(const provisioner::models::ClusterResponse& cluster,
                          const std::optional<std::string>& current);

/// The entry's way in: switch_command().
boost::asio::awaitable<int> execute(CommandContext& context, cli::SwitchOptions options,
                                    Session session);

}  // namespace quill::commands
