#include "state/kubeconfig_merge.h"

#include <gtest/gtest.h>

#include <string>

namespace quill::state {
namespace {

base::YamlNode read_ok(std::string_view text) {
  auto read = base::read_yaml(text);
  if (!read) {
    ADD_FAILURE() << "refused: " << read.error().message;
    return {};
  }
  return *read;
}

// The service's kubeconfig, as the emulator hands it out.
constexpr std::string_view kService =
    "apiVersion: v1\n"
    "kind: Config\n"
    "clusters:\n"
    "- cluster:\n"
    "    certificate-authority-data: Q0E=\n"
    "    server: https://127.0.0.1:8443/k8s/c-1\n"
    "  name: c-1\n"
    "contexts:\n"
    "- context:\n"
    "    cluster: c-1\n"
    "    namespace: apps\n"
    "    user: demo-admin\n"
    "  name: demo\n"
    "current-context: demo\n"
    "preferences: {}\n"
    "users:\n"
    "- name: demo-admin\n"
    "  user:\n"
    "    token: \"0123\"\n";

// A user's own kubeconfig with the shapes that must survive untouched:
// an exec user with args and env, an OIDC provider, a value that reads as
// a number only when plain, extensions, comments.
constexpr std::string_view kUsers =
    "# my clusters\n"
    "apiVersion: v1\n"
    "clusters:\n"
    "- cluster:\n"
    "    server: https://eks.example:443\n"
    "    extensions:\n"
    "    - name: client.authentication.k8s.io/exec\n"
    "      extension: {audience: \"123\"}\n"
    "  name: eks\n"
    "contexts:\n"
    "- context: {cluster: eks, user: aws}\n"
    "  name: work\n"
    "current-context: work\n"
    "kind: Config\n"
    "preferences: {}\n"
    "users:\n"
    "- name: aws\n"
    "  user:\n"
    "    exec:\n"
    "      apiVersion: client.authentication.k8s.io/v1beta1\n"
    "      command: C:\\Program Files\\aws.exe\n"
    "      args: [eks, get-token, --cluster-name, '007']\n"
    "      env:\n"
    "      - {name: AWS_PROFILE, value: 'yes'}\n"
    "- name: oidc\n"
    "  user:\n"
    "    auth-provider:\n"
    "      name: oidc\n"
    "      config:\n"
    "        id-token: |\n"
    "          eyJ.line1\n"
    "          line2\n";

ServiceEntries entries_of(std::string_view text) {
  auto entries = service_entries(read_ok(text));
  if (!entries) {
    ADD_FAILURE() << entries.error().message;
    return {};
  }
  return *std::move(entries);
}

base::YamlNode merged(const base::YamlNode& existing, std::string_view identifier,
                      std::string_view name) {
  auto result = merge_cluster(existing, entries_of(kService), identifier, name);
  if (!result) {
    ADD_FAILURE() << result.error().message;
    return {};
  }
  return *std::move(result);
}

// The item of `list` named `name`.
const base::YamlNode* item(const base::YamlNode& document, std::string_view list,
                           std::string_view name) {
  for (const base::YamlNode& i : document.find(list)->items) {
    if (i.find("name")->text == name) return &i;
  }
  return nullptr;
}

TEST(KubeconfigMergeTest, MergingIntoAnEmptyFileWritesAWholeKubeconfig) {
  EXPECT_EQ(write_yaml(merged(base::YamlNode::plain(""), "c-1", "demo")),
            "apiVersion: v1\n"
            "clusters:\n"
            "- cluster:\n"
            "    certificate-authority-data: Q0E=\n"
            "    server: https://127.0.0.1:8443/k8s/c-1\n"
            "  name: quillfen-c-1\n"
            "contexts:\n"
            "- context:\n"
            "    cluster: quillfen-c-1\n"
            "    namespace: apps\n"
            "    user: quillfen-c-1\n"
            "  name: quillfen-demo\n"
            "current-context: quillfen-demo\n"
            "kind: Config\n"
            "preferences: {}\n"
            "users:\n"
            "- name: quillfen-c-1\n"
            "  user:\n"
            "    token: \"0123\"\n");
}

TEST(KubeconfigMergeTest, TheUsersEntriesKeepTheirValuesAndPlaces) {
  const base::YamlNode before = read_ok(kUsers);
  const base::YamlNode after = read_ok(write_yaml(merged(before, "c-1", "demo")));
  // Everything of theirs, exactly (styles included), in its place.
  for (std::string_view list : {"clusters", "contexts", "users"}) {
    const auto& old_items = before.find(list)->items;
    const auto& new_items = after.find(list)->items;
    ASSERT_EQ(new_items.size(), old_items.size() + 1) << list;
    for (std::size_t i = 0; i < old_items.size(); ++i)
      EXPECT_TRUE(same_yaml(new_items[i], old_items[i])) << list << " " << i;
  }
  EXPECT_EQ(after.find("current-context")->text, "quillfen-demo");
  EXPECT_TRUE(same_yaml(*after.find("preferences"), *before.find("preferences")));
  // The plain '007' and 'yes' stay text for kubectl.
  const base::YamlNode* args =
      item(after, "users", "aws")->find("user")->find("exec")->find("args");
  EXPECT_TRUE(args->items[3].quoted);
  // Ours: the service's bodies under our names.
  EXPECT_EQ(item(after, "clusters", "quillfen-c-1")->find("cluster")->find("server")->text,
            "https://127.0.0.1:8443/k8s/c-1");
  EXPECT_EQ(item(after, "users", "quillfen-c-1")->find("user")->find("token")->text, "0123");
  EXPECT_EQ(item(after, "contexts", "quillfen-demo")->find("context")->find("user")->text,
            "quillfen-c-1");
}

TEST(KubeconfigMergeTest, MergingAgainReplacesOurEntriesInPlace) {
  base::YamlNode once = merged(read_ok(kUsers), "c-1", "demo");
  base::YamlNode twice = merged(once, "c-1", "demo");
  EXPECT_EQ(twice, once);

  // The same name for another cluster: the context moves to it; the other
  // cluster's entries stay until that cluster is deleted.
  base::YamlNode other = merged(once, "c-2", "demo");
  EXPECT_EQ(other.find("contexts")->items.size(), 2u);
  EXPECT_EQ(item(other, "contexts", "quillfen-demo")->find("context")->find("cluster")->text,
            "quillfen-c-2");
  EXPECT_NE(item(other, "clusters", "quillfen-c-1"), nullptr);
  EXPECT_NE(item(other, "clusters", "quillfen-c-2"), nullptr);
}

TEST(KubeconfigMergeTest, RefusesWhatIsNoKubeconfigOrWouldClobberTheUsersOwn) {
  static const struct {
    std::string_view existing;
    std::string_view reason;
  } cases[] = {
      {"- a\n", "it is not a YAML mapping"},
      {"just text\n", "it is not a YAML mapping"},
      {"clusters: 3\n", "`clusters` is not a list"},
      {"users:\n- user: {}\n", "an entry of `users` (line 2) has no name"},
      {"contexts: [a]\n", "an entry of `contexts` (line 1) has no name"},
      {"current-context: [a]\n", "`current-context` is not a text"},
      {"contexts:\n- name: quillfen-demo\n  context: {cluster: mine, user: me}\n",
       "it holds a context named `quillfen-demo` that quillctl did not write"},
      // Our context's shape (one name for both) is not enough: ours carry our prefix.
      {"contexts:\n- name: quillfen-demo\n  context: {cluster: mine, user: mine}\n",
       "it holds a context named `quillfen-demo` that quillctl did not write"},
  };
  for (const auto& c : cases) {
    auto result = merge_cluster(read_ok(c.existing), entries_of(kService), "c-1", "demo");
    ASSERT_FALSE(result) << c.existing;
    EXPECT_EQ(result.error().message, c.reason) << c.existing;
  }
  // Null lists are lists that hold nothing yet.
  base::YamlNode document = merged(read_ok("clusters: null\ncontexts:\nusers: ~\n"), "c-1", "demo");
  EXPECT_EQ(document.find("users")->items.size(), 1u);
}

TEST(KubeconfigMergeTest, RemovingTakesOutOurEntriesAndOnlyOurContextsNamingThem) {
  base::YamlNode document = merged(merged(read_ok(kUsers), "c-1", "demo"), "c-2", "other");
  ASSERT_EQ(document.find("current-context")->text, "quillfen-other");
  static const struct {
    std::string_view context;  // an item of `contexts`
    std::string_view name;
    bool removed;
  } contexts[] = {
      // The user's own, made with kubectl for our cluster: theirs, left dangling.
      {"context: {cluster: quillfen-c-2, user: me, namespace: team-a}\nname: keepme\n", "keepme",
       false},
      {"context: {cluster: mine, user: quillfen-c-2}\nname: yours\n", "yours", false},
      // Ours by name, naming our user alone or our cluster alone.
      {"context: {cluster: elsewhere, user: quillfen-c-2}\nname: quillfen-user\n", "quillfen-user",
       true},
      {"context: {cluster: quillfen-c-2, user: me}\nname: quillfen-cluster\n", "quillfen-cluster",
       true},
      // Ours by name, for another cluster.
      {"context: {cluster: quillfen-c-3, user: quillfen-c-3}\nname: quillfen-c3\n", "quillfen-c3",
       false},
  };
  for (const auto& c : contexts)
    document.find("contexts")->items.push_back(read_ok(c.context));

  base::YamlNode removed = document;
  EXPECT_TRUE(remove_cluster(removed, "c-2"));
  EXPECT_EQ(removed.find("current-context"), nullptr);
  EXPECT_EQ(item(removed, "clusters", "quillfen-c-2"), nullptr);
  EXPECT_EQ(item(removed, "users", "quillfen-c-2"), nullptr);
  EXPECT_EQ(item(removed, "contexts", "quillfen-other"), nullptr);
  EXPECT_NE(item(removed, "contexts", "quillfen-demo"), nullptr);
  for (const auto& c : contexts)
    EXPECT_EQ(item(removed, "contexts", c.name) == nullptr, c.removed) << c.name;

  // current-context stays when it names a context of the user's.
  base::YamlNode current = document;
  current.find("current-context")->text = "keepme";
  EXPECT_TRUE(remove_cluster(current, "c-2"));
  ASSERT_NE(current.find("current-context"), nullptr);
  EXPECT_EQ(current.find("current-context")->text, "keepme");

  std::erase_if(removed.find("contexts")->items, [](const base::YamlNode& i) {
    return !i.find("name")->text.starts_with("quillfen-demo") && i.find("name")->text != "work";
  });
  EXPECT_TRUE(remove_cluster(removed, "c-1"));
  base::YamlNode theirs = read_ok(kUsers);
  std::erase_if(theirs.entries,
                [](const base::YamlEntry& e) { return e.key.text == "current-context"; });
  EXPECT_TRUE(same_yaml(removed, theirs)) << write_yaml(removed);

  EXPECT_FALSE(remove_cluster(removed, "c-1"));
  base::YamlNode scalar = base::YamlNode::plain("");
  EXPECT_FALSE(remove_cluster(scalar, "c-1"));
}

TEST(KubeconfigMergeTest, ServiceEntriesFollowTheCurrentContext) {
  ServiceEntries entries = entries_of(kService);
  EXPECT_EQ(entries.user.find("token")->text, "0123");
  EXPECT_EQ(entries.cluster.find("server")->text, "https://127.0.0.1:8443/k8s/c-1");

  static const struct {
    std::string_view text;
    std::string_view reason;
  } refused[] = {
      {"contexts: []\n", "it names no current context"},
      {"current-context: x\ncontexts:\n- {name: x, context: {cluster: a, user: b}}\n",
       "its context names no cluster it holds"},
      {"current-context: x\ncontexts:\n- {name: x, context: {cluster: a, user: b}}\n"
       "clusters:\n- {name: a, cluster: {}}\n",
       "its context names no user it holds"},
  };
  for (const auto& c : refused) {
    auto result = service_entries(read_ok(c.text));
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().message, c.reason);
  }
}

TEST(KubeconfigMergeTest, ExecCredentialUsersHoldNoSecret) {
  auto replaced = with_exec_credential_users(read_ok(kService), "C:\\q\\quillctl.exe", "123");
  ASSERT_TRUE(replaced) << replaced.error().message;
  std::string text = write_yaml(*replaced);
  EXPECT_EQ(text.find("0123"), std::string::npos) << text;
  EXPECT_NE(
      text.find("- name: demo-admin\n"
                "  user:\n"
                "    exec:\n"
                "      apiVersion: client.authentication.k8s.io/v1\n"
                "      args:\n"
                "      - kube-credential\n"
                "      - \"123\"\n"
                "      command: C:\\q\\quillctl.exe\n"
                "      installHint: \"Install quillctl (the quillfen client) on your PATH: it "
                "renews this cluster's credential\"\n"
                "      interactiveMode: Never\n"
                "      provideClusterInfo: false\n"),
      std::string::npos)
      << text;
}

TEST(KubeconfigMergeTest, FindsTheNameOfOurContext) {
  base::YamlNode document = merged(read_ok(kUsers), "c-1", "pr 42");
  EXPECT_EQ(merged_context_name(document, "c-1"), "pr 42");
  EXPECT_EQ(merged_context_name(document, "c-2"), std::nullopt);
  EXPECT_EQ(merged_context_name(read_ok(kUsers), "c-1"), std::nullopt);
}

}  // namespace
}  // namespace quill::state
