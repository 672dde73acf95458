// kube-credential: the exec plugin that kubeconfigs written with
// --exec-credential name. kubectl runs it on each call, so it answers from
// the owner-only cache without a request while the credential has more than
// five minutes left, and otherwise fetches a fresh temporary kubeconfig.
// Standard output carries the ExecCredential alone; it never prompts.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/grammar.h"

namespace quill {

/// Runs kube-credential: prints the ExecCredential of cluster `command.id`,
/// or one line on standard error and returns status 1.
boost::asio::awaitable<int> kube_credential(KubeCredentialCommand command);

}  // namespace quill
