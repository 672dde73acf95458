// The kubeconfig documents quillctl writes beside the user's own entries:
// taking the cluster, user and context out of the service's kubeconfig,
// putting them into another kubeconfig under names of their own
// (quillfen-{identifier}, quillfen-{name}), taking them out again, and
// swapping a user's secret for an exec plugin that renews it. Pure functions
// on YAML trees: entries they do not name keep their values exactly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/yaml.h"

namespace quill::state {

/// The prefix of every entry name quillctl gives a cluster's entries.
inline constexpr std::string_view kEntryPrefix = "quillfen-";

/// The entries of the service's kubeconfig for its cluster: the bodies of the
/// `cluster`, `user` and `context` mappings (their names aside).
struct ServiceEntries {
  base::YamlNode cluster;
  base::YamlNode user;
  base::YamlNode context;
};

/// Why a kubeconfig cannot be used; the reason alone, for the caller's line.
struct KubeconfigShapeError {
  std::string message;
};

/// Returns the entries that the service's kubeconfig `document` makes
/// current (its current-context, else its only context, with the cluster and
/// user that context names), or why there are none.
base::Expected<ServiceEntries, KubeconfigShapeError> service_entries(
    const base::YamlNode& document);

/// What kubectl shows when the exec plugin's command cannot be found.
inline constexpr std::string_view kExecInstallHint =
    "Install quillctl (the quillfen client) on your PATH: it renews this cluster's credential";

/// Returns the user body of an exec plugin that runs `command` with
/// `kube-credential {identifier}`, never interactively and without the
/// cluster's details (kube-credential needs none).
base::YamlNode exec_credential_user(std::string_view command, std::string_view identifier);

/// Returns `document` (the service's kubeconfig) with every user's secret
/// replaced by the exec plugin of exec_credential_user; names are kept.
base::Expected<base::YamlNode, KubeconfigShapeError> with_exec_credential_users(
    base::YamlNode document, std::string_view command, std::string_view identifier);

/// Fails when `document` cannot be merged into: it is not a kubeconfig (not
/// a mapping, lists that are no lists of named mappings, a current-context
/// that is no text). An empty document (null) can be.
base::Expected<void, KubeconfigShapeError> check_merge_target(const base::YamlNode& document);

/// Returns `existing` (a kubeconfig, or null for an empty file) with the
/// cluster and user `quillfen-{identifier}` and the context `quillfen-{name}`
/// naming both set to `entries` and made current; every other entry and key
/// keeps its value and place, new ones are appended. A context of that name
/// that quillctl did not make (one that names no quillfen- cluster and user
/// of one identifier) is not replaced: that is an error.
base::Expected<base::YamlNode, KubeconfigShapeError> merge_cluster(const base::YamlNode& existing,
                                                                   const ServiceEntries& entries,
                                                                   std::string_view identifier,
                                                                   std::string_view name);

/// Removes from `document` the cluster and user named
/// `quillfen-{identifier}`, every context named `quillfen-…` that names
/// either, and current-context when it names a removed context; the user's
/// own contexts stay, even those naming the removed entries. Returns true
/// iff anything was removed.
bool remove_cluster(base::YamlNode& document, std::string_view identifier);

/// Returns the name of the context that quillctl made for the cluster
/// `identifier` in `document`, if there is one.
std::optional<std::string> merged_context_name(const base::YamlNode& document,
                                               std::string_view identifier);

}  // namespace quill::state
