// ps: lists the user's live clusters (the first 20 running, initialising
// or being deleted) as a bordered table.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "iam/models.h"
#include "provisioner/models.h"

namespace quill {

/// Fetches the listing and prints "Found {count} clusters" and the table,
/// or "Error fetching clusters: {debug form}"; all on standard output.
boost::asio::awaitable<void> ps(std::string token,
                                iam::models::ValidateApiTokenResponse validation);

/// Returns the table rows of a listing, header first.
std::vector<std::vector<std::string>> cluster_rows(
    const std::vector<provisioner::models::ClusterResponse>& clusters);

}  // namespace quill
