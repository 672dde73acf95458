/*
 * Writes ready-made text to the console, either a shell's script or the candidates for one input
 * line, without touching the session.
 */
#include "commands/completion.h"

#include <cstddef>

#include "base/exit.h"
#include "cli/completions.h"

namespace quill::commands {
namespace {

// The longest command line the completer sends.
constexpr std::size_t kMaxLineBytes = 64 * 1024;

}  // namespace

boost::asio::awaitable<int> execute(CommandContext& context, cli::CompletionCommand command,
                                    Session) {
  context.console.write_out(completion_script(command.shell));
  co_return base::kSuccessStatus;
}

boost::asio::awaitable<int> execute(CommandContext& context, cli::CompleteCommand, Session) {
  auto line = context.input.read_line(kMaxLineBytes);
  // A line that cannot be read ends the command with the failure status and writes no candidates.
  if (!line) co_return base::kFailureStatus;
  context.console.write_out(cli::powershell_candidates(*line));
  co_return base::kSuccessStatus;
}

}  // namespace quill::commands
