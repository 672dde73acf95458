#include "commands/wait.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/exit.h"
#include "commands/awaited.h"
#include "commands/testing/fake_context.h"
#include "state/context_files.h"
#include "state/kubeconfig_options.h"

namespace quill::commands {
namespace {

namespace asio = boost::asio;

using notify::EventKind;
using notify::WaitError;

enum Verdict { kWaitOn, kCreated, kFailed, kGone };

TEST(LookupVerdictTest, MapsTheStatesOfALookedUpCluster) {
  static const struct {
    const char* state;  // nullptr: null
    Verdict verdict;
  } cases[] = {
      {"running", kCreated}, {"failed", kFailed}, {"deleting", kGone}, {"deleted", kGone},
      {"init", kWaitOn},     {nullptr, kWaitOn},  {"", kWaitOn},       {"Running", kWaitOn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state ? c.state : "null");
    provisioner::models::Cluster cluster;
    cluster.identifier = "c-1";
    cluster.state =
        c.state ? net::Nullable<std::string>(c.state) : net::Nullable<std::string>::null();
    auto verdict = lookup_verdict(cluster);
    if (c.verdict == kWaitOn) {
      EXPECT_FALSE(verdict);
      continue;
    }
    ASSERT_TRUE(verdict);
    if (c.verdict == kGone) {
      ASSERT_FALSE(verdict->ok());
      EXPECT_EQ(WaitError::kLookupFailed, verdict->error().kind);
      EXPECT_EQ(std::string("❌ Cluster c-1 is ") + c.state + "; it will not become ready",
                verdict->error().message);
      continue;
    }
    ASSERT_TRUE(verdict->ok());
    EXPECT_EQ(
        c.verdict == kCreated ? EventKind::kClusterCreated : EventKind::kClusterCreationFailed,
        (*verdict)->kind);
    EXPECT_EQ("c-1", (*verdict)->event.resource_id);
    EXPECT_FALSE((*verdict)->event.reason);
  }
}

// A cluster found running is made current at once. With merging on, its
// context is named after the cluster wait looked up, as create names it.
TEST(WaitTest, ARunningClusterIsSavedUnderTheNameItWasLookedUpBy) {
  static const struct {
    const char* merge;  // QUILLCTL_KUBECONFIG_MERGE; nullptr: unset
    const char* merged_line;
  } cases[] = {
      {nullptr, ""},
      {"1", "🔀 Merged as context \"quillfen-pr-42\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.merge ? c.merge : "unset");
    FakeContext fake;
    if (c.merge) fake.environment.set("QUILLCTL_KUBECONFIG_MERGE", c.merge);
    fake.exchange->answer("GET https://provisioner.test/cluster/c-1", 200,
                          R"({"identifier":"c-1","name":"pr-42","group_id":"g","description":"",)"
                          R"("cpu_limit":2.0,"ram_limit":3.5,"disk_space":20,)"
                          R"("do_not_delete":false,"state":"running","id":7})");
    fake.exchange->answer(
        "GET https://provisioner.test/cluster/c-1/temp-kubeconfig", 200,
        R"({"kubeconfig":"clusters:\n- name: c-1\n  cluster: {server: https://k.test}\n)"
        R"(users:\n- name: pr-42-admin\n  user: {token: t}\ncontexts:\n- name: pr-42\n)"
        R"(  context: {cluster: c-1, user: pr-42-admin}\ncurrent-context: pr-42\n",)"
        R"("expires_at":"2024-03-01T13:00:00Z"})");
    state::KubeconfigOptions kubeconfig = state::kubeconfig_options(fake.environment, false, false);
    const KubeconfigFetch fetch = service_kubeconfig_fetch(fake.context.provisioner);
    auto look_up = cluster_lookup(fake.context.provisioner, "c-1", &kubeconfig.cluster_name);
    auto wait = [&]() -> asio::awaitable<int> {
      std::optional<notify::WaitOutcome> verdict = co_await look_up();
      if (!verdict) co_return -1;
      co_return co_await finish_wait(fake.context, std::move(*verdict), fetch, kubeconfig);
    };
    EXPECT_EQ(base::kSuccessStatus, fake.run(wait()));
    const std::filesystem::path home = "/home/me";
    EXPECT_EQ(std::string(c.merged_line) + "✅ Kubeconfig saved to " +
                  state::path_text(home / ".kube/config") + "\n📝 Saved resource_id to " +
                  state::path_text(home / ".quillfen" / "k8") + ", it will expire in 1 hour\n",
              fake.console.out_text());
  }
}

// The command as the entry runs it: the look-up on the connection decides
// at once about a cluster that is no longer being made; otherwise the wait
// on the channel does.
TEST(WaitTest, TheLookUpOrTheWaitEndsIt) {
  static const struct {
    const char* name;
    const char* state;  // Of the cluster looked up; null: the look-up fails.
    notify::WaitOutcome outcome;
    std::optional<cli::Duration> timeout;
    int status;
    const char* line;  // Expected in what it printed.
    bool saved;
  } cases[] = {
      {"running already", "running", WaitError{WaitError::kInterrupted, ""}, std::nullopt,
       base::kSuccessStatus, "📝 Saved resource_id to", true},
      {"made while waiting", "init", FakeContext::event(EventKind::kClusterCreated, "c-1"),
       std::nullopt, base::kSuccessStatus, "✅ Kubeconfig saved to", true},
      {"gone", "deleted", FakeContext::event(EventKind::kClusterCreated, "c-1"), std::nullopt,
       base::kFailureStatus, "❌ Cluster c-1 is deleted; it will not become ready", false},
      {"not found", nullptr, FakeContext::event(EventKind::kClusterCreated, "c-1"), std::nullopt,
       base::kFailureStatus, "❌ Cannot look up cluster c-1: ", false},
      {"not ready in time", "init", WaitError{WaitError::kTimedOut, ""}, cli::Duration{60, "1m"},
       base::kTimedOutStatus, "⏱ Cluster c-1 was not ready after 1m", false},
      {"interrupted", "init", WaitError{WaitError::kInterrupted, ""}, std::nullopt,
       base::kInterruptedStatus, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeContext fake;
    if (c.state) {
      fake.exchange->answer(
          std::string("GET ") + FakeContext::kProvisioner + "/cluster/c-1", 200,
          std::string(R"({"identifier":"c-1","name":"pr-42","group_id":"g","description":"",)"
                      R"("cpu_limit":2.0,"ram_limit":3.5,"disk_space":20,)"
                      R"("do_not_delete":false,"state":")") +
              c.state + R"(","id":7})");
    }
    fake.answer_kubeconfig("c-1");
    fake.waiter.outcome = c.outcome;
    cli::WaitCommand command{"c-1", c.timeout, cli::OutputFormat::kTable};
    EXPECT_EQ(c.status, fake.run(execute(fake.context, command, Session{"session-token", {}})));
    ASSERT_EQ(1u, fake.waiter.waits.size());
    EXPECT_EQ("c-1", fake.waiter.waits[0].wait_for);
    EXPECT_EQ("session-token", fake.waiter.waits[0].token);
    const std::string out = fake.console.out_text() + fake.console.err_text();
    EXPECT_NE(std::string::npos, out.find(c.line)) << out;
    EXPECT_EQ(c.saved, fake.files.file("/home/me/.quillfen/k8") == "c-1") << out;
  }
}

}  // namespace
}  // namespace quill::commands
