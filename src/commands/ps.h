// ps: lists the user's live clusters (the first 20 running, initialising
// or being deleted) as a bordered table.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/grammar.h"
#include "iam/models.h"
#include "provisioner/models.h"

namespace quill {

/// Fetches the listing and prints "Found {count} clusters" and the table,
/// or "Error fetching clusters: {debug form}" (status 1). With JSON output
/// the listing alone goes to standard output (the caller has sent the
/// lines to standard error).
boost::asio::awaitable<void> ps(PsCommand options, std::string token,
                                iam::models::ValidateApiTokenResponse validation);

/// Returns a listing's JSON text (an array of objects, every field kept)
/// indented for reading, or nothing when it is not an array.
std::optional<std::string> listing_json(std::string_view body);

/// Returns the table rows of a listing, header first.
std::vector<std::vector<std::string>> cluster_rows(
    const std::vector<provisioner::models::ClusterResponse>& clusters);

}  // namespace quill
