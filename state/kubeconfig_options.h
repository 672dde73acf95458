// How a cluster's kubeconfig is written: replacing the file whole (the
// default), merged beside the entries the file already holds, and with a
// secret or with an exec plugin that fetches it when kubectl needs it.
#pragma once

#include "base/env.h"

#include <string>

namespace quill::state {

struct KubeconfigOptions {
  /// Put the cluster's entries into the file instead of replacing it.
  bool merge = false;
  /// Write an exec plugin (`quillctl kube-credential`) in place of the secret.
  bool exec_credential = false;
  /// Merging without exec_credential: write the exec plugin anyway when the
  /// file's user entry of the cluster already runs one (neither the flag
  /// nor the environment chose the mode).
  bool keep_exec_credential = false;
  /// The cluster's name, for the merged context's name; empty: unknown (the
  /// writer then names the context after the identifier).
  std::string cluster_name;

  /// True iff the file is written as the service sent it.
  bool as_sent() const { return !merge && !exec_credential; }
};

/// The file as the service sent it (the default).
inline const KubeconfigOptions kAsSent{};

/// Returns the options of the command-line flags, each also on when its
/// variable in `environment` is "1": QUILLCTL_KUBECONFIG_MERGE,
/// QUILLCTL_KUBECONFIG_EXEC.
/// A merge keeps the credential mode of the cluster's entry unless the flag
/// or QUILLCTL_KUBECONFIG_EXEC (set to anything) decides it.
KubeconfigOptions kubeconfig_options(const base::Environment& environment, bool merge_flag,
                                     bool exec_credential_flag);

}  // namespace quill::state
