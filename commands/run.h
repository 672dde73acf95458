// run: a cluster for one command. Creates the cluster, waits until it is
// ready, runs the command against a private kubeconfig of it, and deletes it
// again whatever happens once the service has answered the creation: the
// command's end, a timeout, a failed creation, or an interruption (passed on
// to the command first). quillctl's own lines go to standard error.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "base/exit.h"
#include "cli/grammar.h"
#include "commands/context.h"
#include "commands/guardian.h"
#include "commands/session.h"
#include "iam/models.h"
#include "platform/interruptions.h"

namespace quill::commands {

/// What run gets from outside besides the context. Empty members take the
/// process's own.
struct RunSeams {
  /// Starts watching for interruptions, sent on the channel given.
  std::function<std::unique_ptr<platform::InterruptionWatcher>(
      std::shared_ptr<platform::InterruptionChannel>)>
      watch_interruptions;
  /// Starts run's guardian process (start_guardian_process when not set).
  RunGuardian::Starter start_guardian;
};

/// What run does before any request, its session included: lets a closed
/// output stop its printing only, and looks the command up. Returns 0, or
/// 127 / 126 after one line when the command is not found / not executable.
int prepare(CommandContext& context, const cli::RunOptions& options);

/// Runs run (after prepare()). Returns COMMAND's status, or 124, 126,
/// 127, 130/143/129 or 125 as the help of run lists them.
boost::asio::awaitable<int> run_command(CommandContext& context, cli::RunOptions options,
                                        std::string token,
                                        iam::models::ValidateApiTokenResponse validation,
                                        RunSeams seams = {});

/// The entry's way in: Says which cluster it creates, then run_command().
boost::asio::awaitable<int> execute(CommandContext& context, cli::RunOptions options,
                                    Session session);

}  // namespace quill::commands
