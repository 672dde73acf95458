#include "state/kubeconfig_merge.h"

#include <algorithm>
#include <array>
#include <utility>

namespace quill::state {
namespace {

using Kind = base::YamlNode::Kind;

bool is_text(const base::YamlNode* node) {
  return node != nullptr && node->kind == Kind::kScalar && !node->is_null();
}

bool is_named(const base::YamlNode& item, std::string_view name) {
  const base::YamlNode* found = item.find("name");
  return is_text(found) && found->text == name;
}

// The items of a list key (clusters, contexts, users); null when it is
// absent or null.
const base::YamlNode* list_of(const base::YamlNode& document, std::string_view key) {
  const base::YamlNode* list = document.find(key);
  if (list == nullptr || list->kind != Kind::kSequence) return nullptr;
  return list;
}

const base::YamlNode* named_item(const base::YamlNode& document, std::string_view key,
                                 std::string_view name) {
  const base::YamlNode* list = list_of(document, key);
  if (list == nullptr) return nullptr;
  for (const base::YamlNode& item : list->items) {
    if (is_named(item, name)) return &item;
  }
  return nullptr;
}

// The body of a named item (`cluster:` of a cluster), or an empty mapping
// where it has none: kubectl reads a missing body as an empty one.
base::YamlNode body_of(const base::YamlNode& item, std::string_view key) {
  const base::YamlNode* body = item.find(key);
  if (body == nullptr || body->is_null()) return base::YamlNode::mapping();
  return *body;
}

void set_key(base::YamlNode& mapping, std::string_view key, base::YamlNode value) {
  if (base::YamlNode* found = mapping.find(key)) {
    *found = std::move(value);
    return;
  }
  mapping.entries.push_back({base::YamlNode::plain(std::string(key)), std::move(value)});
}

// The items of the list `key`, made a sequence when it was absent or null.
std::vector<base::YamlNode>& items_of(base::YamlNode& document, std::string_view key) {
  base::YamlNode* list = document.find(key);
  if (list == nullptr || list->kind != Kind::kSequence) {
    set_key(document, key, base::YamlNode::sequence());
    list = document.find(key);
  }
  return list->items;
}

// Replaces the item named `name` in place, else appends `item`.
void put_named(base::YamlNode& document, std::string_view key, std::string_view name,
               base::YamlNode item) {
  std::vector<base::YamlNode>& items = items_of(document, key);
  for (base::YamlNode& existing : items) {
    if (is_named(existing, name)) {
      existing = std::move(item);
      return;
    }
  }
  items.push_back(std::move(item));
}

// A named item as kubectl writes it: the body first for clusters and
// contexts, the name first for users.
base::YamlNode named(std::string_view body_key, base::YamlNode body, std::string_view name) {
  base::YamlNode item = base::YamlNode::mapping();
  base::YamlEntry body_entry{base::YamlNode::plain(std::string(body_key)), std::move(body)};
  base::YamlEntry name_entry{base::YamlNode::plain("name"),
                             base::YamlNode::quoted_text(std::string(name))};
  if (body_key == "user") {
    item.entries = {std::move(name_entry), std::move(body_entry)};
  } else {
    item.entries = {std::move(body_entry), std::move(name_entry)};
  }
  return item;
}

std::string entry_name(std::string_view suffix) {
  return std::string(kEntryPrefix) + std::string(suffix);
}

// True iff the context body names one quillfen- cluster and the user of
// the same name, as every context quillctl writes does.
bool made_by_quillctl(const base::YamlNode& context_item) {
  const base::YamlNode* body = context_item.find("context");
  if (body == nullptr) return false;
  const base::YamlNode* cluster = body->find("cluster");
  const base::YamlNode* user = body->find("user");
  return is_text(cluster) && is_text(user) && cluster->text == user->text &&
         cluster->text.starts_with(kEntryPrefix);
}

bool names_text(const base::YamlNode* node, std::string_view text) {
  return is_text(node) && node->text == text;
}

}  // namespace

base::Expected<ServiceEntries, KubeconfigShapeError> service_entries(
    const base::YamlNode& document) {
  if (auto checked = check_merge_target(document); !checked) return std::move(checked).error();
  const base::YamlNode* contexts = list_of(document, "contexts");
  const base::YamlNode* context = nullptr;
  const base::YamlNode* current = document.find("current-context");
  if (is_text(current)) context = named_item(document, "contexts", current->text);
  if (context == nullptr && contexts != nullptr && contexts->items.size() == 1) {
    context = &contexts->items.front();
  }
  if (context == nullptr) return KubeconfigShapeError{"it names no current context"};
  ServiceEntries entries;
  entries.context = body_of(*context, "context");
  const base::YamlNode* cluster_name = entries.context.find("cluster");
  const base::YamlNode* user_name = entries.context.find("user");
  const base::YamlNode* cluster =
      is_text(cluster_name) ? named_item(document, "clusters", cluster_name->text) : nullptr;
  const base::YamlNode* user =
      is_text(user_name) ? named_item(document, "users", user_name->text) : nullptr;
  if (cluster == nullptr) return KubeconfigShapeError{"its context names no cluster it holds"};
  if (user == nullptr) return KubeconfigShapeError{"its context names no user it holds"};
  entries.cluster = body_of(*cluster, "cluster");
  entries.user = body_of(*user, "user");
  return entries;
}

base::YamlNode exec_credential_user(std::string_view command, std::string_view identifier) {
  base::YamlNode args = base::YamlNode::sequence();
  args.items = {base::YamlNode::quoted_text("kube-credential"),
                base::YamlNode::quoted_text(std::string(identifier))};
  base::YamlNode exec = base::YamlNode::mapping();
  exec.entries = {
      {base::YamlNode::plain("apiVersion"),
       base::YamlNode::quoted_text("client.authentication.k8s.io/v1")},
      {base::YamlNode::plain("args"), std::move(args)},
      {base::YamlNode::plain("command"), base::YamlNode::quoted_text(std::string(command))},
      {base::YamlNode::plain("installHint"),
       base::YamlNode::quoted_text(std::string(kExecInstallHint))},
      {base::YamlNode::plain("interactiveMode"), base::YamlNode::quoted_text("Never")},
      {base::YamlNode::plain("provideClusterInfo"), base::YamlNode::plain("false")},
  };
  base::YamlNode user = base::YamlNode::mapping();
  user.entries = {{base::YamlNode::plain("exec"), std::move(exec)}};
  return user;
}

base::Expected<base::YamlNode, KubeconfigShapeError> with_exec_credential_users(
    base::YamlNode document, std::string_view command, std::string_view identifier) {
  if (auto checked = check_merge_target(document); !checked) return std::move(checked).error();
  base::YamlNode* users = document.find("users");
  if (users == nullptr || users->kind != Kind::kSequence || users->items.empty()) {
    return KubeconfigShapeError{"it holds no user"};
  }
  for (base::YamlNode& item : users->items)
    set_key(item, "user", exec_credential_user(command, identifier));
  return document;
}

base::Expected<void, KubeconfigShapeError> check_merge_target(const base::YamlNode& document) {
  if (document.kind == Kind::kScalar && document.is_null()) return {};
  if (document.kind != Kind::kMapping) return KubeconfigShapeError{"it is not a YAML mapping"};
  for (std::string_view key : {"clusters", "contexts", "users"}) {
    const base::YamlNode* list = document.find(key);
    if (list == nullptr || (list->kind == Kind::kScalar && list->is_null())) continue;
    if (list->kind != Kind::kSequence) {
      return KubeconfigShapeError{"`" + std::string(key) + "` is not a list"};
    }
    for (const base::YamlNode& item : list->items) {
      if (item.kind != Kind::kMapping || !is_text(item.find("name"))) {
        return KubeconfigShapeError{"an entry of `" + std::string(key) + "` (line " +
                                    std::to_string(item.line) + ") has no name"};
      }
    }
  }
  const base::YamlNode* current = document.find("current-context");
  if (current != nullptr && current->kind != Kind::kScalar) {
    return KubeconfigShapeError{"`current-context` is not a text"};
  }
  return {};
}

base::Expected<base::YamlNode, KubeconfigShapeError> merge_cluster(const base::YamlNode& existing,
                                                                   const ServiceEntries& entries,
                                                                   std::string_view identifier,
                                                                   std::string_view name) {
  if (auto checked = check_merge_target(existing); !checked) return std::move(checked).error();
  const std::string entry = entry_name(identifier);
  const std::string context_name = entry_name(name);
  if (const base::YamlNode* context = named_item(existing, "contexts", context_name);
      context != nullptr && !made_by_quillctl(*context)) {
    return KubeconfigShapeError{"it holds a context named `" + context_name +
                                "` that quillctl did not write"};
  }

  base::YamlNode document = existing;
  if (document.kind != Kind::kMapping) {
    // An empty file: a kubeconfig of its own, in the order kubectl writes.
    document = base::YamlNode::mapping();
    set_key(document, "apiVersion", base::YamlNode::plain("v1"));
    set_key(document, "clusters", base::YamlNode::sequence());
    set_key(document, "contexts", base::YamlNode::sequence());
    set_key(document, "current-context", base::YamlNode::plain(""));
    set_key(document, "kind", base::YamlNode::plain("Config"));
    set_key(document, "preferences", base::YamlNode::mapping());
    set_key(document, "users", base::YamlNode::sequence());
  }
  base::YamlNode context =
      entries.context.kind == Kind::kMapping ? entries.context : base::YamlNode::mapping();
  set_key(context, "cluster", base::YamlNode::quoted_text(entry));
  set_key(context, "user", base::YamlNode::quoted_text(entry));
  put_named(document, "clusters", entry, named("cluster", entries.cluster, entry));
  put_named(document, "contexts", context_name, named("context", std::move(context), context_name));
  put_named(document, "users", entry, named("user", entries.user, entry));
  set_key(document, "current-context", base::YamlNode::quoted_text(context_name));
  return document;
}

bool remove_cluster(base::YamlNode& document, std::string_view identifier) {
  if (document.kind != Kind::kMapping) return false;
  const std::string entry = entry_name(identifier);
  bool removed = false;
  std::vector<std::string> removed_contexts;
  auto remove_if = [&](std::string_view key, auto&& doomed) {
    base::YamlNode* list = document.find(key);
    if (list == nullptr || list->kind != Kind::kSequence) return;
    auto end = std::remove_if(list->items.begin(), list->items.end(), doomed);
    removed = removed || end != list->items.end();
    list->items.erase(end, list->items.end());
  };
  remove_if("clusters", [&](const base::YamlNode& item) { return is_named(item, entry); });
  remove_if("users", [&](const base::YamlNode& item) { return is_named(item, entry); });
  // A context is ours by its name and what it names; one of the user's own
  // that uses our cluster stays, dangling, as kubectl leaves such contexts.
  remove_if("contexts", [&](const base::YamlNode& item) {
    const base::YamlNode* name = item.find("name");
    const base::YamlNode* body = item.find("context");
    if (!is_text(name) || !name->text.starts_with(kEntryPrefix) || body == nullptr ||
        !(names_text(body->find("cluster"), entry) || names_text(body->find("user"), entry))) {
      return false;
    }
    removed_contexts.push_back(name->text);
    return true;
  });
  const base::YamlNode* current = document.find("current-context");
  if (is_text(current) && std::find(removed_contexts.begin(), removed_contexts.end(),
                                    current->text) != removed_contexts.end()) {
    std::erase_if(document.entries,
                  [](const base::YamlEntry& e) { return e.key.text == "current-context"; });
  }
  return removed;
}

std::optional<std::string> merged_context_name(const base::YamlNode& document,
                                               std::string_view identifier) {
  const base::YamlNode* contexts = list_of(document, "contexts");
  if (contexts == nullptr) return std::nullopt;
  const std::string entry = entry_name(identifier);
  for (const base::YamlNode& item : contexts->items) {
    const base::YamlNode* name = item.find("name");
    if (made_by_quillctl(item) && names_text(item.find("context")->find("cluster"), entry) &&
        is_text(name) && name->text.starts_with(kEntryPrefix)) {
      return name->text.substr(kEntryPrefix.size());
    }
  }
  return std::nullopt;
}

}  // namespace quill::state
