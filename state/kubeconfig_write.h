// Writing a cluster's kubeconfig in the modes of KubeconfigOptions, and
// taking a deleted cluster's entries out of the user's kubeconfig again.
// Both read the file through the same guarded paths as every writer (never
// another user's link, never a pipe) and write it with save_kubeconfig, so
// the backup rule and owner-only files hold in every mode. Main task only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "state/context_files.h"
#include "state/kubeconfig_options.h"

namespace quill::state {

/// What save_cluster_kubeconfig wrote.
struct SavedKubeconfig {
  /// The cluster's user entry runs the exec plugin.
  bool exec_credential = false;
  /// The merged context's name; none when the file was replaced.
  std::optional<std::string> context;
};

/// Writes the service's kubeconfig `text` of cluster `identifier` to `path`
/// as `options` say; the caller holds the context lock. Replacing: the text
/// as sent, or with its users' secrets swapped for the exec plugin. Merging:
/// the file's own entries kept (see merge_cluster). A file that cannot be
/// read as a kubeconfig is left as it is: kModeRefused with "❌ Cannot
/// merge into {path}: {reason}". Otherwise the failed step of
/// save_kubeconfig, if any. On success, what was written.
base::Expected<SavedKubeconfig, ContextError> save_cluster_kubeconfig(
    const StateContext& context, std::string_view text, std::string_view identifier,
    const std::filesystem::path& path, const KubeconfigOptions& options);

/// After the deletion of cluster `identifier`: drops its cached credential
/// and, under the context lock, removes its quillfen- entries from the
/// resolved kubeconfig when the file holds them (one line says so). A file
/// that does not hold them is not touched, not even read as YAML; one that
/// cannot be read is left as it is with a warning on standard error.
/// Returns the failed step of writing it, if any.
base::Expected<void, ContextError> forget_cluster_kubeconfig(const StateContext& context,
                                                             std::string_view identifier);

}  // namespace quill::state
