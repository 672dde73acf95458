// How each command words a failed step of making a cluster current (see
// state/context_files.h): create, switch and refresh-token each say it
// their own way, and every such failure is a fatal stop.
#pragma once

#include <string_view>

#include "base/console.h"
#include "state/context_files.h"

namespace quill::commands {

/// One command's lines for the failed steps.
struct ContextMessages {
  std::string_view no_home;
  std::string_view create_kube_dir;
  std::string_view create_kubeconfig;
  std::string_view write_kubeconfig;
  std::string_view create_quillfen_dir;
  std::string_view write_resource_id;
};

/// The lines of create (once the cluster is ready), switch and refresh-token.
extern const ContextMessages kCreateMessages, kSwitchMessages, kRefreshMessages;

/// Prints `error` on `console` as `messages` word it, with its cause, and
/// returns kFatalStatus (kFailureStatus for kModeRefused).
int report_context_error(base::Console& console, const state::ContextError& error,
                         const ContextMessages& messages);

}  // namespace quill::commands
