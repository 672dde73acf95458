// refresh-token: renews the current cluster's temporary kubeconfig. The
// cluster is the saved one; the saved id itself is only read.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "cli/grammar.h"
#include "iam/models.h"

namespace quill {

/// Runs refresh-token. Ends the process with status 1 when there is no
/// saved cluster or the kubeconfig cannot be fetched; returns on success.
boost::asio::awaitable<void> refresh_token(RefreshTokenCommand options, std::string token,
                                           iam::models::ValidateApiTokenResponse validation);

}  // namespace quill
