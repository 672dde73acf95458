#include "commands/context_messages.h"

#include "base/console.h"
#include "base/exit.h"

namespace quill::commands {

const ContextMessages kCreateMessages = {
    .no_home = "Could not find home directory",
    .create_kube_dir = "Failed to create .kube directory",
    .create_kubeconfig = "Failed to create kubeconfig file",
    .write_kubeconfig = "Failed to write kubeconfig",
    .create_quillfen_dir = "Failed to create ~/.quillfen directory",
    .write_resource_id = "Failed to write resource ID to ~/.quillfen/k8",
};

const ContextMessages kSwitchMessages = {
    .no_home = "❌ Could not find home directory",
    .create_kube_dir = "❌ Failed to create ~/.kube directory",
    .create_kubeconfig = "❌ Failed to create kubeconfig file",
    .write_kubeconfig = "❌ Failed to write kubeconfig",
    .create_quillfen_dir = "❌ Failed to create ~/.quillfen directory",
    .write_resource_id = "❌ Failed to write resource ID to ~/.quillfen/k8",
};

// refresh-token words its stops as create does (it never saves the id, so
// the last two are unused).
const ContextMessages kRefreshMessages = kCreateMessages;

int report_context_error(base::Console& console, const state::ContextError& error,
                         const ContextMessages& messages) {
  switch (error.step) {
    case state::ContextStep::kNoHome:
      return fatal_stop(console, messages.no_home);
    case state::ContextStep::kCreateKubeDir:
      return fatal_stop(console, messages.create_kube_dir, error.message);
    case state::ContextStep::kCreateKubeconfig:
      return fatal_stop(console, messages.create_kubeconfig, error.message);
    case state::ContextStep::kWriteKubeconfig:
      return fatal_stop(console, messages.write_kubeconfig, error.message);
    case state::ContextStep::kCreateQuillfenDir:
      return fatal_stop(console, messages.create_quillfen_dir, error.message);
    case state::ContextStep::kWriteResourceId:
      return fatal_stop(console, messages.write_resource_id, error.message);
    case state::ContextStep::kModeRefused:
      console.err(error.message);
      return base::kFailureStatus;
  }
  return fatal_stop(console, messages.write_kubeconfig, error.message);
}

}  // namespace quill::commands
