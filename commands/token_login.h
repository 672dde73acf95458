// token-login: exchanges a long-lived API token for a session token at the
// identity service and stores it in ~/.tamber-guild/auth.json, where later
// runs find it. The only command that runs without a token of its own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "cli/grammar.h"
#include "commands/context.h"
#include "commands/session.h"

namespace quill::commands {

/// Runs token-login against `context.identity` (unkeyed); a `token_value` of "-" reads the token
/// from standard input (one line, surrounding white space removed, empty refused). Returns status 1
/// on any failure, after its message on standard output; the credential file is written only after
/// the service answered, and replaced whole and atomically (0600).
boost::asio::awaitable<int> token_login(CommandContext& context, std::string token_value);

/// Returns the credential file's content for `session_token`:
/// {"API_TOKEN":"..."} in compact JSON without a line break.
std::string credential_file_text(const std::string& session_token);

/// The entry's way in: token_login() (no session).
boost::asio::awaitable<int> execute(CommandContext& context, cli::TokenLoginCommand options,
                                    Session);

}  // namespace quill::commands
