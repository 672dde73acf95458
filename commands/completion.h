// completion and the completer's question (__complete): both answered from
// the command table alone, with no token and no network.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/grammar.h"
#include "commands/context.h"
#include "commands/session.h"

namespace quill::commands {

/// Writes the completion script of the shell asked for.
boost::asio::awaitable<int> execute(CommandContext& context, cli::CompletionCommand command,
                                    Session);

/// Reads the command line typed so far on standard input and writes the
/// candidates for what may follow it.
boost::asio::awaitable<int> execute(CommandContext& context, cli::CompleteCommand command, Session);

}  // namespace quill::commands
