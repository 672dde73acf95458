// refresh-token: renews the current cluster's temporary kubeconfig. The
// cluster is the saved one; the saved id itself is only read.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "cli/grammar.h"
#include "commands/context.h"
#include "commands/session.h"
#include "iam/models.h"

namespace quill::commands {

/// Runs refresh-token. Returns status 1 when there is no saved cluster or
/// the kubeconfig cannot be fetched, a fatal stop when it cannot be written.
boost::asio::awaitable<int> refresh_token(CommandContext& context, cli::RefreshTokenCommand options,
                                          std::string token,
                                          iam::models::ValidateApiTokenResponse validation);

/// The entry's way in: refresh_token().
boost::asio::awaitable<int> execute(CommandContext& context, cli::RefreshTokenCommand options,
                                    Session session);

}  // namespace quill::commands
