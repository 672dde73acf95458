// The two files that make one cluster the current one: the user's kubeconfig
// and the saved cluster id (~/.quillfen/k8). Writers replace a file whole and
// atomically, owner-only, and stop the program with the caller's own message
// when a step fails; readers never stop it. Used from the main task only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/files.h"
#include "state/kubeconfig_options.h"

namespace quill {

/// The writers' messages, which differ by caller (notification handler, switch,
/// refresh-token).
struct ContextMessages {
  std::string_view no_home;
  std::string_view create_kube_dir;
  std::string_view create_kubeconfig;
  std::string_view write_kubeconfig;
  std::string_view create_quillfen_dir;
  std::string_view write_resource_id;
};

/// Messages of the notification handler, of switch and of refresh-token.
extern const ContextMessages kHandlerMessages, kSwitchMessages, kRefreshMessages;

/// Returns the file of a KUBECONFIG list (entries split at `separator`, empty
/// ones skipped) that kubectl writes new entries to: the first one for which
/// `exists` is true, else the last; an empty path when the list names none.
std::filesystem::path kubeconfig_from_list(
    std::string_view value, char separator,
    const std::function<bool(const std::filesystem::path&)>& exists);

/// Returns the file that KUBECONFIG names (see kubeconfig_from_list), else
/// {home}/.kube/config; a fatal stop with `messages.no_home` when neither is
/// available.
std::filesystem::path resolve_kubeconfig_path(const ContextMessages& messages);

/// Creates the kubeconfig's directory with its ancestors and replaces the file
/// with `text` (atomically, 0600). A non-empty file there that this program
/// did not write last is first kept beside itself as
/// "{path}.{YYYYmmdd-HHMMSS}.bak" (0600), said in one line on standard error.
/// A failed step is a fatal stop with its message from `messages` and the
/// system's error text.
void save_kubeconfig(std::string_view text, const std::filesystem::path& path,
                     const ContextMessages& messages);

/// Held while the kubeconfig and the saved id are written, so runs at the
/// same time never leave the two files naming different clusters.
struct ContextLock {
  std::unique_ptr<FileLock> lock;
};

/// Takes the advisory lock ~/.quillfen/.lock, saying on standard error when
/// it has to wait for another run. Holds nothing where the lock cannot be
/// had (no home, ~/.quillfen cannot be made): the writers report those.
ContextLock lock_context();

/// Saves `id` as the current cluster's identifier and prints the saved line.
/// Does nothing when there is no home directory.
void save_resource_id(std::string_view id, const ContextMessages& messages);

/// Under the context lock, resolves and saves the kubeconfig (as `options`
/// say, see save_cluster_kubeconfig), prints "✅ Kubeconfig saved to
/// {path}", then saves the identifier. The caller ends the process afterwards.
void save_current_cluster(std::string_view kubeconfig, std::string_view id,
                          const ContextMessages& messages, const KubeconfigOptions& options = {});

/// Returns the trimmed saved id, or nothing when it cannot be read for any
/// reason (no home, missing, unreadable, not UTF-8). Empty text is a value.
std::optional<std::string> read_current_k8_id();

/// Why the saved id could not be read, as a ready message.
struct ReadIdError {
  std::string message;
};

/// Returns the trimmed saved id, or "Could not find home directory" /
/// "Failed to read {path}: {error}".
std::variant<std::string, ReadIdError> read_saved_resource_id();

/// Returns the saved id file's path with ".quillfen/k8" appended as one piece,
/// the form the id's readers show in their messages; nothing without a home.
std::optional<std::filesystem::path> saved_id_path_one_piece();

/// Reads an id file: the whole file as UTF-8 text with surrounding Unicode
/// white space removed, or the bare reason it could not be read (the
/// system's error text), for callers that word the failure themselves.
std::variant<std::string, ReadIdError> read_id_file(const std::filesystem::path& path);

/// Returns the quoted form of a path, as every message shows paths.
std::string path_text(const std::filesystem::path& path);

}  // namespace quill
