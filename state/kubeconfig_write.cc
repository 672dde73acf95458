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

namespace quill::state {
namespace {

ContextError refused(std::string line) {
  return ContextError{ContextStep::kModeRefused, std::move(line)};
}

ContextError cannot_merge(const fs::path& path, std::string_view reason) {
  return refused("❌ Cannot merge into " + path_text(path) + ": " + std::string(reason));
}

// The service's kubeconfig as a tree; a text that cannot be read fails the
// run, since nothing can be made of it.
base::Expected<base::YamlNode, ContextError> read_service_kubeconfig(std::string_view text) {
  auto read = base::read_yaml(text);
  if (!read) {
    return refused("❌ The cluster's kubeconfig cannot be read: " +
                   base::displayable(read.error().message));
  }
  return *std::move(read);
}

base::Expected<std::string, ContextError> running_quillctl() {
  auto command = platform::plugin_command();
  if (!command) {
    return base::Unexpected(
        refused("❌ Cannot write an exec credential: the path of the running quillctl is unknown"));
  }
  return *std::move(command);
}

// True iff `document` holds the user entry quillfen-{identifier} and that
// entry runs an exec plugin.
bool runs_exec_plugin(const base::YamlNode& document, std::string_view identifier) {
  const base::YamlNode* users = document.find("users");
  if (users == nullptr || users->kind != base::YamlNode::Kind::kSequence) return false;
  const std::string name = std::string(kEntryPrefix) + std::string(identifier);
  for (const base::YamlNode& item : users->items) {
    const base::YamlNode* item_name = item.find("name");
    if (item_name == nullptr || item_name->kind != base::YamlNode::Kind::kScalar ||
        item_name->text != name) {
      continue;
    }
    const base::YamlNode* user = item.find("user");
    const base::YamlNode* exec = user != nullptr ? user->find("exec") : nullptr;
    return exec != nullptr && exec->kind == base::YamlNode::Kind::kMapping;
  }
  return false;
}

// The kubeconfig a write found, as a tree: no file is an empty document.
base::Expected<base::YamlNode, std::string> parse_existing(
    const std::optional<std::string>& existing) {
  if (!existing) return base::YamlNode::plain("");
  if (!base::is_valid_utf8(*existing)) return std::string(base::kNotUtf8Text);
  auto document = base::read_yaml(*existing);
  if (!document) return std::move(document).error().message;
  return *std::move(document);
}

// The outcome of a write that merged nothing: no context to name.
// A replaced file's outcome, its user running the exec plugin or not.
base::Expected<SavedKubeconfig, ContextError> replaced(base::Expected<void, ContextError> saved,
                                                       bool exec_credential) {
  if (!saved) return std::move(saved).error();
  return SavedKubeconfig{exec_credential, std::nullopt};
}

}  // namespace

KubeconfigOptions kubeconfig_options(const base::Environment& environment, bool merge_flag,
                                     bool exec_credential_flag) {
  KubeconfigOptions options;
  options.merge = merge_flag || environment.text("QUILLCTL_KUBECONFIG_MERGE") == "1";
  auto exec = environment.text("QUILLCTL_KUBECONFIG_EXEC");
  options.exec_credential = exec_credential_flag || exec == "1";
  options.keep_exec_credential = !options.exec_credential && !exec;
  return options;
}

base::Expected<SavedKubeconfig, ContextError> save_cluster_kubeconfig(
    const StateContext& context, std::string_view text, std::string_view identifier,
    const fs::path& path, const KubeconfigOptions& options) {
  if (options.as_sent()) return replaced(save_kubeconfig(context, text, path), false);
  auto read = read_service_kubeconfig(text);
  if (!read) return std::move(read).error();
  base::YamlNode service = std::move(*read);
  std::string command;
  if (options.exec_credential) {
    auto running = running_quillctl();
    if (!running) return std::move(running).error();
    command = std::move(*running);
  }

  if (!options.merge) {
    auto replaced_users = with_exec_credential_users(std::move(service), command, identifier);
    if (!replaced_users) {
      return refused("❌ The cluster's kubeconfig cannot be used: " +
                     replaced_users.error().message);
    }
    return replaced(save_kubeconfig(context, write_yaml(*replaced_users), path),
                    options.exec_credential);
  }

  auto entries = service_entries(service);
  if (!entries) {
    return refused("❌ The cluster's kubeconfig cannot be used: " + entries.error().message);
  }
  ServiceEntries& ours = *entries;
  if (options.exec_credential) ours.user = exec_credential_user(command, identifier);

  std::string name = options.cluster_name;
  bool exec_credential = options.exec_credential;
  auto written = write_kubeconfig(
      context, path,
      [&](const std::optional<std::string>& existing)
          -> base::Expected<std::optional<std::string>, ContextError> {
        auto document = parse_existing(existing);
        if (!document) return cannot_merge(path, document.error());
        // An exec entry stays one unless the mode was chosen.
        ServiceEntries entries = ours;
        exec_credential = options.exec_credential ||
                          (options.keep_exec_credential && runs_exec_plugin(*document, identifier));
        if (exec_credential && !options.exec_credential) {
          auto running = running_quillctl();
          if (!running) return std::move(running).error();
          entries.user = exec_credential_user(*running, identifier);
        }
        if (options.cluster_name.empty()) {
          name = merged_context_name(*document, identifier).value_or(std::string(identifier));
        }
        auto merged = merge_cluster(*document, entries, identifier, name);
        if (!merged) return cannot_merge(path, merged.error().message);
        return std::optional<std::string>(write_yaml(*merged));
      },
      [&path](const KubeconfigRefusal& refusal) -> base::Expected<void, ContextError> {
        return cannot_merge(path, refusal.message);
      });
  if (!written) return std::move(written).error();
  std::string merged_name = std::string(kEntryPrefix) + name;
  context.console.out("🔀 Merged as context " + base::quoted(merged_name));
  return SavedKubeconfig{exec_credential, std::move(merged_name)};
}

base::Expected<void, ContextError> forget_cluster_kubeconfig(const StateContext& context,
                                                             std::string_view identifier) {
  base::Files& files = context.files;
  if (is_cluster_id(identifier)) {
    if (auto cache = credential_cache_path(files, identifier)) files.remove(*cache);
  }

  // Without a kubeconfig path, or one that holds nothing of this cluster,
  // there is nothing to take out: such a file is not even parsed.
  auto configured = context.environment.text("KUBECONFIG");
  fs::path path;
  if (configured) {
    path = kubeconfig_from_list(*configured, base::kPathListSeparator,
                                [&files](const fs::path& file) { return files.exists(file); });
  }
  if (path.empty()) {
    auto home = files.home();
    if (!home) return {};
    path = *home / ".kube/config";
  }
  // Only the bytes a kubeconfig may have are looked through.
  const std::string marker = std::string(kEntryPrefix) + std::string(identifier);
  auto resolved = files.resolve_for_writing(path);
  if (!resolved) return {};
  auto read = files.read_bytes_up_to(*resolved, kMaxKubeconfigBytes);
  if (!read) {
    if (read.error().message == base::larger_than_text(kMaxKubeconfigBytes)) {
      context.console.err("⚠️ Left " + path_text(path) + " as it is: it is " +
                          read.error().message);
    }
    return {};
  }
  if (read->find(marker) == std::string::npos) return {};

  ContextLock lock = lock_context(context);
  auto written = write_kubeconfig(
      context, path,
      [&](const std::optional<std::string>& existing)
          -> base::Expected<std::optional<std::string>, ContextError> {
        // Read again under the locks: another run may have written it meanwhile.
        auto document = parse_existing(existing);
        if (!document) {
          context.console.err("⚠️ Left " + path_text(path) + " as it is: " + document.error());
          return std::optional<std::string>();
        }
        if (!remove_cluster(*document, identifier)) return std::optional<std::string>();
        return std::optional<std::string>(write_yaml(*document));
      },
      [&](const KubeconfigRefusal& refusal) -> base::Expected<void, ContextError> {
        if (refusal.kind == KubeconfigRefusal::Kind::kRead) {
          context.console.err("⚠️ Left " + path_text(path) + " as it is: " + refusal.message);
          return {};
        }
        return refused("❌ Cannot remove the entries of cluster " + base::displayable(identifier) +
                       " from " + path_text(path) + ": " + refusal.message);
      });
  if (!written) return std::move(written).error();
  if (!*written) return {};
  context.console.out("🧹 Removed the entries of cluster " + base::displayable(identifier) +
                      " from " + path_text(path));
  return {};
}

}  // namespace quill::state
