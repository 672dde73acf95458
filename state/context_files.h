// The two files that make one cluster the current one: the user's kubeconfig
// and the saved cluster id (~/.quillfen/k8). Writers replace a file whole and
// atomically, owner-only, and return the step that failed with the system's
// error text, for the caller to word; nothing here ends the program. Used
// from the main task only.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/env.h"
#include "base/expected.h"
#include "base/files.h"
#include "state/kubeconfig_options.h"
#include "state/state_context.h"

namespace quill::state {

/// The step of making a cluster current that failed.
enum class ContextStep {
  kNoHome,             ///< No KUBECONFIG and no home directory.
  kCreateKubeDir,      ///< The kubeconfig's directory could not be made.
  kCreateKubeconfig,   ///< The kubeconfig could not be created (or may not be).
  kWriteKubeconfig,    ///< Writing it, or keeping the earlier one, failed.
  kCreateQuillfenDir,  ///< ~/.quillfen could not be made.
  kWriteResourceId,    ///< ~/.quillfen/k8 could not be written.
  /// The kubeconfig could not be written in the mode asked for (merge, exec
  /// credential): the file is left as it is; `message` is the whole line to
  /// show, and the run fails (status 1) rather than stopping.
  kModeRefused,
};

/// A failed writer step and its cause (the system's error text, empty for
/// kNoHome).
struct ContextError {
  ContextStep step;
  std::string message;
};

/// Returns the file of a KUBECONFIG list (entries split at `separator`, empty
/// ones skipped) that kubectl writes new entries to: the first one for which
/// `exists` is true, else the last; an empty path when the list names none.
std::filesystem::path kubeconfig_from_list(
    std::string_view value, char separator,
    const std::function<bool(const std::filesystem::path&)>& exists);

/// Returns the file that KUBECONFIG in `environment` names (see
/// kubeconfig_from_list, which asks `files` what exists), else
/// {home}/.kube/config; kNoHome when neither is available.
base::Expected<std::filesystem::path, ContextError> resolve_kubeconfig_path(
    const base::Environment& environment, base::Files& files);

/// The largest kubeconfig that is read: a longer one is neither merged
/// into nor kept, and told by its size before a byte is read.
inline constexpr std::size_t kMaxKubeconfigBytes = 16 * 1024 * 1024;

/// How long a write waits for kubectl's lock on the kubeconfig.
inline constexpr std::chrono::seconds kKubeconfigLockPatience{10};

/// How many times a write reads and makes the file again when it changed
/// between the read and the write, all told.
inline constexpr int kKubeconfigWriteAttempts = 3;

/// How many kept copies ("{path}.{stamp}.bak") of one kubeconfig stay.
inline constexpr std::size_t kKeptKubeconfigCopies = 3;

/// The largest record of the kubeconfigs this program wrote
/// (~/.quillfen/kubeconfigs) that is read: a longer one is passed over, said
/// in one line, so the kubeconfig about to be replaced is kept beside itself;
/// the next write records itself in a new one.
inline constexpr std::size_t kMaxWrittenRecordBytes = 1024 * 1024;

/// Why write_kubeconfig wrote nothing, for its caller to word.
struct KubeconfigRefusal {
  enum class Kind {
    kRead,     ///< The file there could not be read (or is too large).
    kLock,     ///< kubectl's lock could not be had.
    kChanged,  ///< The file changed between each read and its write.
  };
  Kind kind;
  std::string message;  ///< The cause alone, to follow a colon.
};

/// What a write makes of the kubeconfig it found: its bytes (nothing when
/// there is no file) to the text to write, or nothing to leave it as it is.
using KubeconfigEdit = std::function<base::Expected<std::optional<std::string>, ContextError>(
    const std::optional<std::string>& existing)>;

/// Words a refusal: an error, or nothing to go on without writing.
using KubeconfigRefusalWording =
    std::function<base::Expected<void, ContextError>(const KubeconfigRefusal& refusal)>;

/// The one writer of the user's kubeconfig at `path`, so that kubectl and
/// quillctl never lose each other's entries: creates its directory, takes
/// kubectl's lock "{path}.lock" (waiting up to kKubeconfigLockPatience, said
/// on standard error), reads the file (at most kMaxKubeconfigBytes), asks
/// `edit` for the new text, keeps a file that this program did not write
/// last beside itself (see save_kubeconfig) and replaces the file, owner-only,
/// only while it is still the file that was read; else reads and edits it
/// again, up to kKubeconfigWriteAttempts times. Returns true iff the file was
/// written; false when `edit` left it, or `refuse` went on without it.
base::Expected<bool, ContextError> write_kubeconfig(const StateContext& context,
                                                    const std::filesystem::path& path,
                                                    const KubeconfigEdit& edit,
                                                    const KubeconfigRefusalWording& refuse);

/// Replaces the kubeconfig at `path` with `text` through write_kubeconfig.
/// A non-empty file there that this program did not write last is first
/// kept beside itself as "{path}.{YYYYmmdd-HHMMSS}.bak" (0600, local time of
/// `context.clock`), said in one line on standard error; of those copies the
/// kKeptKubeconfigCopies newest stay. Returns the failed step, if any: a
/// refusal at kWriteKubeconfig.
base::Expected<void, ContextError> save_kubeconfig(const StateContext& context,
                                                   std::string_view text,
                                                   const std::filesystem::path& path);

/// Held while the kubeconfig and the saved id are written, so runs at the
/// same time never leave the two files naming different clusters.
struct ContextLock {
  std::unique_ptr<base::Files::Lock> lock;
};

/// Takes the advisory lock ~/.quillfen/.lock, saying on standard error when
/// it has to wait for another run. Holds nothing where the lock cannot be
/// had (no home, ~/.quillfen cannot be made): the writers report those.
ContextLock lock_context(const StateContext& context);

/// Saves `id` as the current cluster's identifier and prints the saved line
/// (which says the credential expires in an hour, or with `renews` that it
/// renews itself). Does nothing when there is no home directory.
base::Expected<void, ContextError> save_resource_id(const StateContext& context,
                                                    std::string_view id, bool renews = false);

/// Where a cluster made current went.
struct SavedCluster {
  std::filesystem::path kubeconfig;    ///< The kubeconfig file written.
  std::optional<std::string> context;  ///< The merged context; none when replaced.
};

/// Under the context lock, resolves and saves the kubeconfig (as `options`
/// say, see save_cluster_kubeconfig), prints "✅ Kubeconfig saved to
/// {path}", then saves the identifier. Stops at the first failed step.
base::Expected<SavedCluster, ContextError> save_current_cluster(
    const StateContext& context, std::string_view kubeconfig, std::string_view id,
    const KubeconfigOptions& options = {});

/// Why the saved id could not be read.
struct SavedIdError {
  /// The home directory; none when there is no home (nothing was read).
  std::optional<std::filesystem::path> home;
  /// The system's error text of the read.
  std::string message;
};

/// The one reader of the saved id (~/.quillfen/k8 in `files`): the whole file
/// as UTF-8 text with surrounding Unicode white space removed (empty text is
/// a value), or why it could not be read. Each caller words the failure and
/// shows the path in its own form.
base::Expected<std::string, SavedIdError> read_saved_id(base::Files& files);

/// Returns the quoted form of a path, as every message shows paths.
std::string path_text(const std::filesystem::path& path);

}  // namespace quill::state
