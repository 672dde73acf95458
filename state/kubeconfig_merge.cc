#include "state/kubeconfig_merge.h"

#include <algorithm>
#include <array>
#include <utility>

namespace quill {
namespace {

using Kind = YamlNode::Kind;

bool is_text(const YamlNode* node) {
  return node != nullptr && node->kind == Kind::kScalar && !node->is_null();
}

bool is_named(const YamlNode& item, std::string_view name) {
  const YamlNode* found = item.find("name");
  return is_text(found) && found->text == name;
}

// The items of a list key (clusters, contexts, users); null when it is
// absent or null.
const YamlNode* list_of(const YamlNode& document, std::string_view key) {
  const YamlNode* list = document.find(key);
  if (list == nullptr || list->kind != Kind::kSequence) return nullptr;
  return list;
}

const YamlNode* named_item(const YamlNode& document, std::string_view key, std::string_view name) {
  const YamlNode* list = list_of(document, key);
  if (list == nullptr) return nullptr;
  for (const YamlNode& item : list->items) {
    if (is_named(item, name)) return &item;
  }
  return nullptr;
}

// The body of a named item (`cluster:` of a cluster), or an empty mapping
// where it has none: kubectl reads a missing body as an empty one.
YamlNode body_of(const YamlNode& item, std::string_view key) {
  const YamlNode* body = item.find(key);
  if (body == nullptr || body->is_null()) return YamlNode::mapping();
  return *body;
}

void set_key(YamlNode& mapping, std::string_view key, YamlNode value) {
  if (YamlNode* found = mapping.find(key)) {
    *found = std::move(value);
    return;
  }
  mapping.entries.push_back({YamlNode::plain(std::string(key)), std::move(value)});
}

// The items of the list `key`, made a sequence when it was absent or null.
std::vector<YamlNode>& items_of(YamlNode& document, std::string_view key) {
  YamlNode* list = document.find(key);
  if (list == nullptr || list->kind != Kind::kSequence) {
    set_key(document, key, YamlNode::sequence());
    list = document.find(key);
  }
  return list->items;
}

// Replaces the item named `name` in place, else appends `item`.
void put_named(YamlNode& document, std::string_view key, std::string_view name, YamlNode item) {
  std::vector<YamlNode>& items = items_of(document, key);
  for (YamlNode& existing : items) {
    if (is_named(existing, name)) {
      existing = std::move(item);
      return;
    }
  }
  items.push_back(std::move(item));
}

// A named item as kubectl writes it: the body first for clusters and
// contexts, the name first for users.
YamlNode named(std::string_view body_key, YamlNode body, std::string_view name) {
  YamlNode item = YamlNode::mapping();
  YamlEntry body_entry{YamlNode::plain(std::string(body_key)), std::move(body)};
  YamlEntry name_entry{YamlNode::plain("name"), YamlNode::quoted_text(std::string(name))};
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
bool made_by_quillctl(const YamlNode& context_item) {
  const YamlNode* body = context_item.find("context");
  if (body == nullptr) return false;
  const YamlNode* cluster = body->find("cluster");
  const YamlNode* user = body->find("user");
  return is_text(cluster) && is_text(user) && cluster->text == user->text &&
         cluster->text.starts_with(kEntryPrefix);
}

bool names_text(const YamlNode* node, std::string_view text) {
  return is_text(node) && node->text == text;
}

}  // namespace

Expected<ServiceEntries, KubeconfigShapeError> service_entries(const YamlNode& document) {
  if (auto checked = check_merge_target(document); !checked) return std::move(checked).error();
  const YamlNode* contexts = list_of(document, "contexts");
  const YamlNode* context = nullptr;
  const YamlNode* current = document.find("current-context");
  if (is_text(current)) context = named_item(document, "contexts", current->text);
  if (context == nullptr && contexts != nullptr && contexts->items.size() == 1) {
    context = &contexts->items.front();
  }
  if (context == nullptr) return KubeconfigShapeError{"it names no current context"};
  ServiceEntries entries;
  entries.context = body_of(*context, "context");
  const YamlNode* cluster_name = entries.context.find("cluster");
  const YamlNode* user_name = entries.context.find("user");
  const YamlNode* cluster =
      is_text(cluster_name) ? named_item(document, "clusters", cluster_name->text) : nullptr;
  const YamlNode* user =
      is_text(user_name) ? named_item(document, "users", user_name->text) : nullptr;
  if (cluster == nullptr) return KubeconfigShapeError{"its context names no cluster it holds"};
  if (user == nullptr) return KubeconfigShapeError{"its context names no user it holds"};
  entries.cluster = body_of(*cluster, "cluster");
  entries.user = body_of(*user, "user");
  return entries;
}

YamlNode exec_credential_user(std::string_view command, std::string_view identifier) {
  YamlNode args = YamlNode::sequence();
  args.items = {YamlNode::quoted_text("kube-credential"),
                YamlNode::quoted_text(std::string(identifier))};
  YamlNode exec = YamlNode::mapping();
  exec.entries = {
      {YamlNode::plain("apiVersion"), YamlNode::quoted_text("client.authentication.k8s.io/v1")},
      {YamlNode::plain("args"), std::move(args)},
      {YamlNode::plain("command"), YamlNode::quoted_text(std::string(command))},
      {YamlNode::plain("installHint"), YamlNode::quoted_text(std::string(kExecInstallHint))},
      {YamlNode::plain("interactiveMode"), YamlNode::quoted_text("Never")},
      {YamlNode::plain("provideClusterInfo"), YamlNode::plain("false")},
  };
  YamlNode user = YamlNode::mapping();
  user.entries = {{YamlNode::plain("exec"), std::move(exec)}};
  return user;
}

Expected<YamlNode, KubeconfigShapeError> with_exec_credential_users(YamlNode document,
                                                                    std::string_view command,
                                                                    std::string_view identifier) {
  if (auto checked = check_merge_target(document); !checked) return std::move(checked).error();
  YamlNode* users = document.find("users");
  if (users == nullptr || users->kind != Kind::kSequence || users->items.empty()) {
    return KubeconfigShapeError{"it holds no user"};
  }
  for (YamlNode& item : users->items)
    set_key(item, "user", exec_credential_user(command, identifier));
  return document;
}

Expected<void, KubeconfigShapeError> check_merge_target(const YamlNode& document) {
  if (document.kind == Kind::kScalar && document.is_null()) return {};
  if (document.kind != Kind::kMapping) return KubeconfigShapeError{"it is not a YAML mapping"};
  for (std::string_view key : {"clusters", "contexts", "users"}) {
    const YamlNode* list = document.find(key);
    if (list == nullptr || (list->kind == Kind::kScalar && list->is_null())) continue;
    if (list->kind != Kind::kSequence) {
      return KubeconfigShapeError{"`" + std::string(key) + "` is not a list"};
    }
    for (const YamlNode& item : list->items) {
      if (item.kind != Kind::kMapping || !is_text(item.find("name"))) {
        return KubeconfigShapeError{"an entry of `" + std::string(key) + "` (line " +
                                    std::to_string(item.line) + ") has no name"};
      }
    }
  }
  const YamlNode* current = document.find("current-context");
  if (current != nullptr && current->kind != Kind::kScalar) {
    return KubeconfigShapeError{"`current-context` is not a text"};
  }
  return {};
}

Expected<YamlNode, KubeconfigShapeError> merge_cluster(const YamlNode& existing,
                                                       const ServiceEntries& entries,
                                                       std::string_view identifier,
                                                       std::string_view name) {
  if (auto checked = check_merge_target(existing); !checked) return std::move(checked).error();
  const std::string entry = entry_name(identifier);
  const std::string context_name = entry_name(name);
  if (const YamlNode* context = named_item(existing, "contexts", context_name);
      context != nullptr && !made_by_quillctl(*context)) {
    return KubeconfigShapeError{"it holds a context named `" + context_name +
                                "` that quillctl did not write"};
  }

  YamlNode document = existing;
  if (document.kind != Kind::kMapping) {
    // An empty file: a kubeconfig of its own, in the order kubectl writes.
    document = YamlNode::mapping();
    set_key(document, "apiVersion", YamlNode::plain("v1"));
    set_key(document, "clusters", YamlNode::sequence());
    set_key(document, "contexts", YamlNode::sequence());
    set_key(document, "current-context", YamlNode::plain(""));
    set_key(document, "kind", YamlNode::plain("Config"));
    set_key(document, "preferences", YamlNode::mapping());
    set_key(document, "users", YamlNode::sequence());
  }
  YamlNode context = entries.context.kind == Kind::kMapping ? entries.context : YamlNode::mapping();
  set_key(context, "cluster", YamlNode::quoted_text(entry));
  set_key(context, "user", YamlNode::quoted_text(entry));
  put_named(document, "clusters", entry, named("cluster", entries.cluster, entry));
  put_named(document, "contexts", context_name, named("context", std::move(context), context_name));
  put_named(document, "users", entry, named("user", entries.user, entry));
  set_key(document, "current-context", YamlNode::quoted_text(context_name));
  return document;
}

bool remove_cluster(YamlNode& document, std::string_view identifier) {
  if (document.kind != Kind::kMapping) return false;
  const std::string entry = entry_name(identifier);
  bool removed = false;
  std::vector<std::string> removed_contexts;
  auto remove_if = [&](std::string_view key, auto&& doomed) {
    YamlNode* list = document.find(key);
    if (list == nullptr || list->kind != Kind::kSequence) return;
    auto end = std::remove_if(list->items.begin(), list->items.end(), doomed);
    removed = removed || end != list->items.end();
    list->items.erase(end, list->items.end());
  };
  remove_if("clusters", [&](const YamlNode& item) { return is_named(item, entry); });
  remove_if("users", [&](const YamlNode& item) { return is_named(item, entry); });
  // A context is ours by its name and what it names; one of the user's own
  // that uses our cluster stays, dangling, as kubectl leaves such contexts.
  remove_if("contexts", [&](const YamlNode& item) {
    const YamlNode* name = item.find("name");
    const YamlNode* body = item.find("context");
    if (!is_text(name) || !name->text.starts_with(kEntryPrefix) || body == nullptr ||
        !(names_text(body->find("cluster"), entry) || names_text(body->find("user"), entry))) {
      return false;
    }
    removed_contexts.push_back(name->text);
    return true;
  });
  const YamlNode* current = document.find("current-context");
  if (is_text(current) && std::find(removed_contexts.begin(), removed_contexts.end(),
                                    current->text) != removed_contexts.end()) {
    std::erase_if(document.entries,
                  [](const YamlEntry& e) { return e.key.text == "current-context"; });
  }
  return removed;
}

std::optional<std::string> merged_context_name(const YamlNode& document,
                                               std::string_view identifier) {
  const YamlNode* contexts = list_of(document, "contexts");
  if (contexts == nullptr) return std::nullopt;
  const std::string entry = entry_name(identifier);
  for (const YamlNode& item : contexts->items) {
    const YamlNode* name = item.find("name");
    if (made_by_quillctl(item) && names_text(item.find("context")->find("cluster"), entry) &&
        is_text(name) && name->text.starts_with(kEntryPrefix)) {
      return name->text.substr(kEntryPrefix.size());
    }
  }
  return std::nullopt;
}

}  // namespace quill
