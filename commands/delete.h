// delete: removes a cluster named by id, by name, or saved as the current
// one. A cluster marked do_not_delete is removed only after the user
// confirms, unless --i-understand skips that check. Local files stay as
// they are.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "cli/grammar.h"
#include "commands/context.h"
#include "commands/session.h"
#include "iam/models.h"

namespace quill::commands {

/// Runs delete. Returns status 0 after a deletion or the user's own "no" at
/// the confirmation, 1 after any failure.
boost::asio::awaitable<int> delete_command(CommandContext& context, cli::DeleteOptions options,
                                           std::string token,
                                           iam::models::ValidateApiTokenResponse validation);

/// The entry's way in: Says it deletes, then delete_command().
boost::asio::awaitable<int> execute(CommandContext& context, cli::DeleteOptions options,
                                    Session session);

}  // namespace quill::commands
