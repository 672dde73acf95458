// kube-credential: the exec plugin that kubeconfigs written with
// --exec-credential name. kubectl runs it on each call, so it answers from
// the owner-only cache without a request while the credential has more than
// five minutes left, and otherwise fetches a fresh temporary kubeconfig.
// Standard output carries the ExecCredential alone; it never prompts.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/grammar.h"
#include "commands/context.h"
#include "commands/session.h"

namespace quill::commands {

/// Runs kube-credential: prints the ExecCredential of cluster `command.id`,
/// or one line on standard error and returns status 1. The session token is
/// its own to find (only when the cache cannot answer); `context.provisioner`
/// is keyed with it.
boost::asio::awaitable<int> kube_credential(CommandContext& context,
                                            cli::KubeCredentialCommand command);

/// The entry's way in: kube_credential() (no session).
boost::asio::awaitable<int> execute(CommandContext& context, cli::KubeCredentialCommand options,
                                    Session);

}  // namespace quill::commands
