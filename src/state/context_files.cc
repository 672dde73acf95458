/*
 * Locates, writes and reads the two files that describe the current cluster: the kubeconfig and
 * the id under ~/.quillfen. The saving functions create the parent directory, then call
 * replace_file, and stop the program with the caller's ContextMessages wording when either step
 * fails. The reading functions hand failures back as values instead. save_current_cluster writes
 * the kubeconfig before the id, so a stop in the first write leaves the saved id as it was.
 */
#include "state/context_files.h"

#include <string>

#include "platform/env.h"
#include "platform/exit.h"
#include "platform/files.h"
#include "term/console.h"
#include "term/text_forms.h"

namespace fs = std::filesystem;

namespace quill {

const ContextMessages kHandlerMessages = {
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

// refresh-token words its stops as the notification handler does (it never
// saves the id, so the last two are unused).
const ContextMessages kRefreshMessages = kHandlerMessages;

std::string path_text(const fs::path& path) {
  return quill::quoted(path.string());
}

// A value from KUBECONFIG wins, and the home directory is not even looked up then, so a missing
// home stops the program only without that value.
fs::path resolve_kubeconfig_path(const ContextMessages& messages) {
  if (auto value = env_text("KUBECONFIG")) return fs::path(*value);
  auto home = home_directory();
  if (!home) fatal_stop(messages.no_home);
  return *home / ".kube/config";
}

void save_kubeconfig(std::string_view text, const fs::path& path, const ContextMessages& messages) {
  // For a bare name such as "config" the parent path is empty, which make_directories accepts as
  // nothing to do.
  if (auto error = make_directories(path.parent_path())) {
    fatal_stop(messages.create_kube_dir, os_error_text(*error));
  }
  if (auto failure = replace_file(path, text)) {
    // kCreate covers following links, opening and renaming; kWrite covers the content itself,
    // including sync and close.
    fatal_stop(failure->step == ReplaceStep::kCreate ? messages.create_kubeconfig
                                                     : messages.write_kubeconfig,
               os_error_text(failure->error));
  }
}

void save_resource_id(std::string_view id, const ContextMessages& messages) {
  auto home = home_directory();
  // With KUBECONFIG set, the kubeconfig can be saved without a home directory, so a missing one
  // skips the id quietly instead of stopping.
  if (!home) return;
  fs::path dir = *home / ".quillfen";
  if (auto error = make_directories(dir)) {
    fatal_stop(messages.create_quillfen_dir, os_error_text(*error));
  }
  fs::path file = dir / "k8";
  if (auto failure = replace_file(file, id)) {
    fatal_stop(messages.write_resource_id, os_error_text(failure->error));
  }
  console().out("📝 Saved resource_id to " + path_text(file) + ", it will expire in 1 hour");
}

void save_current_cluster(std::string_view kubeconfig, std::string_view id,
                          const ContextMessages& messages) {
  fs::path path = resolve_kubeconfig_path(messages);
  save_kubeconfig(kubeconfig, path, messages);
  console().out("✅ Kubeconfig saved to " + path_text(path));
  save_resource_id(id, messages);
}

std::variant<std::string, ReadIdError> read_id_file(const fs::path& path) {
  auto read = read_text_file(path);
  if (auto* failure = std::get_if<ReadFailure>(&read)) return ReadIdError{failure->message};
  // A file holding "abc" and a line break yields "abc". An empty file yields an empty string, not
  // an error.
  return std::string(trim_unicode_whitespace(std::get<std::string>(read)));
}

std::optional<fs::path> saved_id_path_one_piece() {
  auto home = home_directory();
  if (!home) return std::nullopt;
  return *home / ".quillfen/k8";
}

// Folds a missing home, an unreadable file and invalid UTF-8 into nullopt; read_saved_resource_id
// is the variant that keeps the reason.
std::optional<std::string> read_current_k8_id() {
  auto path = saved_id_path_one_piece();
  if (!path) return std::nullopt;
  auto read = read_id_file(*path);
  if (auto* id = std::get_if<std::string>(&read)) return std::move(*id);
  return std::nullopt;
}

std::variant<std::string, ReadIdError> read_saved_resource_id() {
  auto home = home_directory();
  if (!home) return ReadIdError{"Could not find home directory"};
  fs::path path = *home / ".quillfen" / "k8";
  auto read = read_id_file(path);
  if (auto* error = std::get_if<ReadIdError>(&read)) {
    // The message from read_id_file carries only the cause, so the path is added here.
    return ReadIdError{"Failed to read " + path_text(path) + ": " + error->message};
  }
  return read;
}

}  // namespace quill
