// ps: lists the user's live clusters (the first 20 running, initialising
// or being deleted) as a bordered table.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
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

/// Fetches the listing and prints "Found {count} clusters" and the table,
/// or "Error fetching clusters: {debug form}" (status 1); returns the status. With JSON output
/// the listing alone goes to standard output (the caller has sent the
/// lines to standard error).
boost::asio::awaitable<int> ps(CommandContext& context, cli::PsCommand options, std::string token,
                               iam::models::ValidateApiTokenResponse validation);

/// Returns a listing's JSON text (an array of objects, every field kept)
/// indented for reading, or nothing when it is not an array.
std::optional<std::string> listing_json(std::string_view body);

/// The number of clusters the listing asks for, and the most the table shows.
inline constexpr std::int32_t kListingLimit = 20;

/// The widest a table cell is shown, in terminal columns; a longer text is
/// cut to it and ends with "…".
inline constexpr std::size_t kMaxCellColumns = 256;

/// Returns the table rows of a listing, header first: at most the first
/// `limit` clusters, each cell displayable and cut to kMaxCellColumns.
std::vector<std::vector<std::string>> cluster_rows(
    const std::vector<provisioner::models::ClusterResponse>& clusters,
    std::size_t limit = kListingLimit);

/// The entry's way in: Says it lists, then ps().
boost::asio::awaitable<int> execute(CommandContext& context, cli::PsCommand options,
                                    Session session);

}  // namespace quill::commands
