// The one object through which a command reaches the world: the console its
// lines go to, the prompter that asks the user, the configurations of the two
// services (each with the HTTP exchange under it), the user's files, the
// clock, the environment it reads, standard input, the notification channel
// it waits on and the launcher of the programs it runs. The entry builds it
// once from the real ones and hands it to the command by reference; tests
// build one of fakes and run a command in-process. Beyond it, run takes its
// interruption watcher and guardian starter as RunSeams (run.h), and run and
// gen-ssl set the process's signal handling for their while.
#pragma once

#include <string>

#include "net/frame.h"
#include "notify/listener.h"
#include "platform/child_process.h"
#include "platform/stdin_line.h"
#include "state/state_context.h"
#include "term/prompt.h"

namespace quill::commands {

/// The seams of a command; what it refers to outlives the command.
struct CommandContext : state::StateContext {
  /// Asks the user (list and yes/no prompts).
  term::Prompter& prompter;
  /// The provisioning service; keyed with the session token once the entry
  /// has one.
  net::Configuration provisioner;
  /// The identity service; keyed with the session token once the entry has
  /// one (token-login uses it unkeyed).
  net::Configuration identity;
  /// Standard input (token-login's token, the completer's line).
  platform::StandardInput& input;
  /// Waits on the notification channel (create, wait, run, gen-ssl).
  notify::NotificationWaiter& waiter;
  /// Finds and starts the command that run runs.
  platform::ProgramLauncher& launcher;

  /// Keys both configurations with the session token `token`.
  void authenticate(const std::string& token) {
    provisioner = net::with_token(std::move(provisioner), token);
    identity = net::with_token(std::move(identity), token);
  }
};

}  // namespace quill::commands
