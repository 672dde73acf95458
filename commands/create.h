// create: asks the provisioning service for a new cluster, optionally after
// letting the user pick its size and lifetime from two lists, then waits on
// the notification channel until the cluster is ready or has failed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "cli/grammar.h"
#include "commands/context.h"
#include "commands/session.h"
#include "iam/models.h"
#include "provisioner/models.h"

namespace quill::commands {

/// One offered resource size.
struct ResourceTier {
  std::string_view label;
  double cpu_limit;
  double ram_limit;
  std::int32_t disk_size;
};

/// One offered lifetime; no seconds means the cluster is kept.
struct TtlOption {
  std::string_view label;
  std::optional<std::int32_t> seconds;
};

/// The tiers in the order offered.
std::span<const ResourceTier> resource_tiers();

/// The lifetimes in the order offered.
std::span<const TtlOption> ttl_options();

/// Why the interactive selections ended without an answer; `message` is the
/// text to show, "Selection cancelled: {reason}".
struct SelectionError {
  std::string message;
};

/// Asks for a tier and a lifetime through `prompter` and writes them into
/// `options`. Fails when a prompt fails (the second prompt is then not
/// shown). Prints nothing.
base::Expected<void, SelectionError> apply_interactive_selections(term::Prompter& prompter,
                                                                  cli::CreateOptions& options);

/// Returns the creation request for `options`: `ttl` is null when the
/// cluster must not be deleted, the seconds otherwise.
provisioner::models::CreateClusterRequest creation_request(const cli::CreateOptions& options);

/// Runs the command: optional selections, the creation request, its answer
/// in debug form, the wait on the notification channel, then the ready
/// cluster made current. Returns the status to end with.
boost::asio::awaitable<int> create(CommandContext& context, cli::CreateOptions options,
                                   std::string token,
                                   iam::models::ValidateApiTokenResponse validation);

/// The entry's way in: Says which cluster it creates, then create().
boost::asio::awaitable<int> execute(CommandContext& context, cli::CreateOptions options,
                                    Session session);

}  // namespace quill::commands
