#include "state/kubeconfig_write.h"

#include <system_error>

#include "base/console.h"
#include "base/env.h"
#include "base/files.h"
#include "base/text_forms.h"
#include "base/yaml.h"
#include "platform/self_path.h"
#include "state/credential_cache.h"
#include "state/kubeconfig_merge.h"

namespace fs = std::filesystem;

namespace quill {
namespace {

ContextError refused(std::string line) {
  return ContextError{ContextStep::kModeRefused, std::move(line)};
}

ContextError cannot_merge(const fs::path& path, std::string_view reason) {
  return refused("❌ Cannot merge into " + path_text(path) + ": " + std::string(reason));
}

// The service's kubeconfig as a tree; a text that cannot be read fails the
// run, since nothing can be made of it.
Expected<YamlNode, ContextError> read_service_kubeconfig(std::string_view text) {
  auto read = read_yaml(text);
  if (!read) {
    return refused("❌ The cluster's kubeconfig cannot be read: " +
                   displayable(read.error().message));
  }
  return *std::move(read);
}

Expected<std::string, ContextError> running_quillctl() {
  auto path = running_executable();
  if (!path) {
    return Unexpected(
        refused("❌ Cannot write an exec credential: the path of the running quillctl is unknown"));
  }
  return path->string();
}

// Why an existing kubeconfig cannot be read as one.
struct ExistingKubeconfigError {
  std::string reason;
};

// The kubeconfig at `path` as a tree; a file that does not exist is an
// empty document. `target` is where resolve_for_writing led.
Expected<YamlNode, ExistingKubeconfigError> read_existing(Files& files, const fs::path& target) {
  auto status = files.status(target);
  if (!status) return ExistingKubeconfigError{std::move(status).error().message};
  if (status->type == FileStatus::Type::kMissing) return YamlNode::plain("");
  auto read = files.read_text(target);
  if (!read) return ExistingKubeconfigError{std::move(read).error().message};
  auto document = read_yaml(*read);
  if (!document) return ExistingKubeconfigError{std::move(document).error().message};
  return *std::move(document);
}

// The outcome of a write that merged nothing: no context to name.
Expected<std::optional<std::string>, ContextError> unmerged(Expected<void, ContextError> saved) {
  if (!saved) return std::move(saved).error();
  return std::optional<std::string>();
}

}  // namespace

KubeconfigOptions kubeconfig_options(bool merge_flag, bool exec_credential_flag) {
  KubeconfigOptions options;
  options.merge = merge_flag || env_text("QUILLCTL_KUBECONFIG_MERGE") == "1";
  options.exec_credential = exec_credential_flag || env_text("QUILLCTL_KUBECONFIG_EXEC") == "1";
  return options;
}

Expected<std::optional<std::string>, ContextError> save_cluster_kubeconfig(
    const StateContext& context, std::string_view text, std::string_view identifier,
    const fs::path& path, const KubeconfigOptions& options) {
  if (options.as_sent()) return unmerged(save_kubeconfig(context, text, path));
  auto read = read_service_kubeconfig(text);
  if (!read) return std::move(read).error();
  YamlNode service = std::move(*read);
  std::string command;
  if (options.exec_credential) {
    auto running = running_quillctl();
    if (!running) return std::move(running).error();
    command = std::move(*running);
  }

  if (!options.merge) {
    auto replaced = with_exec_credential_users(std::move(service), command, identifier);
    if (!replaced) {
      return refused("❌ The cluster's kubeconfig cannot be used: " + replaced.error().reason);
    }
    return unmerged(save_kubeconfig(context, write_yaml(*replaced), path));
  }

  auto entries = service_entries(service);
  if (!entries) {
    return refused("❌ The cluster's kubeconfig cannot be used: " + entries.error().reason);
  }
  ServiceEntries& ours = *entries;
  if (options.exec_credential) ours.user = exec_credential_user(command, identifier);

  // The file is read where it will be written: nothing another user planted
  // is followed, and a pipe is never opened.
  auto resolved = context.files.resolve_for_writing(path);
  if (!resolved) {
    return ContextError{ContextStep::kCreateKubeconfig, failure_text(resolved.error())};
  }
  auto existing = read_existing(context.files, *resolved);
  if (!existing) return cannot_merge(path, existing.error().reason);
  const YamlNode& document = *existing;

  std::string name = options.cluster_name;
  if (name.empty())
    name = merged_context_name(document, identifier).value_or(std::string(identifier));
  auto merged = merge_cluster(document, ours, identifier, name);
  if (!merged) return cannot_merge(path, merged.error().reason);
  if (auto saved = save_kubeconfig(context, write_yaml(*merged), path); !saved) {
    return std::move(saved).error();
  }
  std::string merged_name = std::string(kEntryPrefix) + name;
  context.console.out("🔀 Merged as context " + quill::quoted(merged_name));
  return std::optional<std::string>(std::move(merged_name));
}

Expected<void, ContextError> forget_cluster_kubeconfig(const StateContext& context,
                                                       std::string_view identifier) {
  Files& files = context.files;
  if (is_cluster_id(identifier)) {
    if (auto cache = credential_cache_path(files, identifier)) files.remove(*cache);
  }

  // Without a kubeconfig path, or one that holds nothing of this cluster,
  // there is nothing to take out: such a file is not even parsed.
  auto configured = env_text("KUBECONFIG");
  fs::path path;
  if (configured) {
    path = kubeconfig_from_list(*configured, kPathListSeparator,
                                [&files](const fs::path& file) { return files.exists(file); });
  }
  if (path.empty()) {
    auto home = files.home();
    if (!home) return {};
    path = *home / ".kube/config";
  }
  const std::string marker = std::string(kEntryPrefix) + std::string(identifier);
  auto holds_marker = [&](const fs::path& target) {
    auto read = files.read_text(target);
    return read && read->find(marker) != std::string::npos;
  };
  auto resolved = files.resolve_for_writing(path);
  if (!resolved || !holds_marker(*resolved)) return {};

  ContextLock lock = lock_context(context);
  // Read again under the lock: another run may have written it meanwhile.
  auto existing = read_existing(files, *resolved);
  if (!existing) {
    context.console.err("⚠️ Left " + path_text(path) + " as it is: " + existing.error().reason);
    return {};
  }
  YamlNode document = *std::move(existing);
  if (!remove_cluster(document, identifier)) return {};
  if (auto saved = save_kubeconfig(context, write_yaml(document), path); !saved) return saved;
  context.console.out("🧹 Removed the entries of cluster " + displayable(identifier) + " from " +
                      path_text(path));
  return {};
}

}  // namespace quill
