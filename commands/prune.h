// prune: the janitor for clusters that escaped their clean-up. It reads every
// live cluster, keeps those that the name pattern and the age match, leaves
// the protected ones alone, and deletes the rest one by one after a single
// confirmation (or --yes).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/grammar.h"
#include "commands/context.h"
#include "commands/session.h"
#include "iam/models.h"
#include "provisioner/models.h"

namespace quill::commands {

/// The most listing pages prune reads (of kListingLimit clusters each).
inline constexpr int kPruneMaxPages = 50;

/// Returns true iff `text` matches `pattern` whole, where `*` stands for any
/// text (empty too) and `?` for any one character; every other character
/// stands for itself.
bool glob_match(std::string_view pattern, std::string_view text);

/// Why a listed cluster is not deleted, if it is not.
enum class PruneVerdict { kDelete, kNoMatch, kProtected, kAgeUnknown };

/// Returns what prune does with `cluster` under `options` at `now` (seconds
/// since 1970): clusters the filters do not match are kNoMatch; a match
/// marked do_not_delete is kProtected; with --older-than, one whose creation
/// time cannot be read is kAgeUnknown.
PruneVerdict prune_verdict(const provisioner::models::ClusterResponse& cluster,
                           const cli::PruneOptions& options, std::int64_t now);

/// Reads the listing, prints what it will delete, asks (unless --yes or
/// --dry-run) and deletes; returns the status: 0 every one deleted (or none
/// to delete, or a dry run), 1 a failed listing or deletion, 2 no terminal
/// to ask at and no --yes.
boost::asio::awaitable<int> prune(CommandContext& context, cli::PruneOptions options,
                                  std::string token,
                                  iam::models::ValidateApiTokenResponse validation);

/// The entry's way in: prune().
boost::asio::awaitable<int> execute(CommandContext& context, cli::PruneOptions options,
                                    Session session);

}  // namespace quill::commands
