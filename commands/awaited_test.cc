#include "commands/awaited.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/exit.h"
#include "commands/testing/fake_context.h"
#include "state/context_files.h"

namespace quill::commands {
namespace {

namespace asio = boost::asio;
using notify::AwaitedEvent;
using notify::EventKind;
using notify::WaitError;
using notify::WaitOutcome;

// What finishing one wait did.
struct Finished {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<std::string> fetched;
  std::vector<std::string> files;  // what was done to them
};

Finished finish(notify::WaitOutcome outcome,
                base::Expected<FetchedKubeconfig, FetchError> fetch_result =
                    FetchedKubeconfig{"apiVersion: v1", "2030-01-01T00:00:00Z"},
                cli::OutputFormat output = cli::OutputFormat::kTable) {
  Finished finished;
  FakeContext fake;
  KubeconfigFetch fetch =
      [&](const std::string& id) -> asio::awaitable<base::Expected<FetchedKubeconfig, FetchError>> {
    finished.fetched.push_back(id);
    co_return fetch_result;
  };
  state::KubeconfigOptions kubeconfig;
  kubeconfig.cluster_name = "pr-1";
  finished.status =
      fake.run(finish_wait(fake.context, std::move(outcome), fetch, kubeconfig, output));
  finished.out = fake.console.out_text();
  finished.err = fake.console.err_text();
  finished.files = fake.files.log();
  return finished;
}

notify::WatchContent event(std::string resource_id, std::string kind) {
  notify::WatchContent e;
  e.resource_id = std::move(resource_id);
  e.event = std::move(kind);
  return e;
}

TEST(FinishWaitTest, ReportsTheOutcomeAndPicksTheStatus) {
  notify::WatchContent failed = event("c1", "cluster_creation_failed");
  notify::WatchContent failed_empty_reason = failed;
  failed_empty_reason.reason = "";
  notify::WatchContent certificate = event("s", "Ssl_Created");
  certificate.domain = "a.test";
  certificate.timestamp = "now";
  notify::WatchContent refused = event("s", "ssl_creation_failed");
  refused.domain = "a.test";
  refused.cluster_id = "c1";
  refused.reason = "no A record";
  static const std::string kQuota =
      "💡 Check your account balance/quota and try again with `quillctl create`.\n";
  const struct {
    AwaitedEvent awaited;
    std::string out;
    int status;
  } cases[] = {
      {{EventKind::kClusterCreationFailed, failed},
       "❌ Cluster creation failed for resource_id: c1\n   - Reason: unknown\n" + kQuota,
       base::kFailureStatus},
      {{EventKind::kClusterCreationFailed, failed_empty_reason},
       "❌ Cluster creation failed for resource_id: c1\n   - Reason: \n" + kQuota,
       base::kFailureStatus},
      {{EventKind::kSslCreated, certificate},
       "🔒 SSL certificate created for domain: a.test\n✅ SSL Details:\n   - Domain: a.test\n"
       "   - Cluster ID: unknown\n   - Timestamp: now\n",
       base::kSuccessStatus},
      {{EventKind::kSslCreationFailed, refused},
       "❌ SSL provisioning failed for domain: a.test\n   - Cluster ID: c1\n"
       "   - Reason: no A record\n   - Timestamp: unknown\n"
       "💡 Check your DNS records and try again with `quillctl gen-ssl`.\n",
       base::kFailureStatus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.awaited.event.debug());
    Finished finished = finish(c.awaited);
    EXPECT_EQ(c.out, finished.out);
    EXPECT_EQ("", finished.err);
    EXPECT_EQ(c.status, finished.status);
    EXPECT_TRUE(finished.fetched.empty());
    EXPECT_TRUE(finished.files.empty());
  }
}

TEST(FinishWaitTest, EndsWithoutTheEvent) {
  Finished interrupted = finish(WaitError{WaitError::kInterrupted, ""});
  EXPECT_EQ(base::kInterruptedStatus, interrupted.status);
  EXPECT_EQ("", interrupted.out + interrupted.err);

  Finished invalid =
      finish(WaitError{WaitError::kInvalidAddress, "Invalid NotificationService_URL"});
  EXPECT_EQ(base::kFatalStatus, invalid.status);
  EXPECT_EQ("Invalid NotificationService_URL\n", invalid.err);
}

TEST(FinishWaitTest, CreatedClusterBecomesCurrent) {
  Finished finished =
      finish(AwaitedEvent{EventKind::kClusterCreated, event("c1", "cluster_created")},
             std::string("kind: Config\n"));
  EXPECT_EQ(base::kSuccessStatus, finished.status);
  EXPECT_EQ((std::vector<std::string>{"c1"}), finished.fetched);
  EXPECT_EQ((std::vector<std::string>{
                "mkdir /home/me/.quillfen",
                "lock /home/me/.quillfen/.lock",
                "mkdir /home/me/.kube",
                "lock /home/me/.kube/config.lock",
                "write /home/me/.kube/config",
                "write /home/me/.quillfen/kubeconfigs",
                "unlock /home/me/.kube/config.lock",
                "write /home/me/.quillfen/k8",
                "unlock /home/me/.quillfen/.lock",
            }),
            finished.files);
  const std::filesystem::path home = "/home/me";
  EXPECT_EQ("✅ Kubeconfig saved to " + state::path_text(home / ".kube/config") +
                "\n📝 Saved resource_id to " + state::path_text(home / ".quillfen" / "k8") +
                ", it will expire in 1 hour\n",
            finished.out);
}

// A file that cannot be written is a fatal stop, worded as create words it.
TEST(FinishWaitTest, AFileThatCannotBeWrittenStopsTheRun) {
  FakeContext fake;
  fake.files.fail_replace("/home/me/.kube/config",
                          base::ReplaceError{base::ReplaceStep::kWrite, ENOSPC});
  const KubeconfigFetch fetch =
      [](const std::string&) -> asio::awaitable<base::Expected<FetchedKubeconfig, FetchError>> {
    co_return FetchedKubeconfig{"kind: Config\n", "2030-01-01T00:00:00Z"};
  };
  notify::WaitOutcome created =
      AwaitedEvent{EventKind::kClusterCreated, event("c1", "cluster_created")};
  int status = fake.run(finish_wait(fake.context, std::move(created), fetch, state::kAsSent));
  EXPECT_EQ(base::kFatalStatus, status);
  EXPECT_EQ("Failed to write kubeconfig: " + base::os_error_text(ENOSPC) + "\n",
            fake.console.err_text());
  EXPECT_EQ("", fake.console.out_text());
  EXPECT_EQ(std::nullopt, fake.files.file("/home/me/.quillfen/k8"));
}

// The cluster exists, but without its kubeconfig the run did not do what was asked.
TEST(FinishWaitTest, KubeconfigFetchFailureEndsWithOne) {
  Finished finished =
      finish(AwaitedEvent{EventKind::kClusterCreated, event("c1", "cluster_created")},
             FetchError{"error in response: status code 404 Not Found"});
  EXPECT_EQ((std::vector<std::string>{"c1"}), finished.fetched);
  EXPECT_EQ("❌ Could not get the kubeconfig file: error in response: status code 404 Not Found\n",
            finished.out);
  EXPECT_EQ(base::kFailureStatus, finished.status);
}

// With -o json the object comes last, alone on standard output, once both
// files are written; the other lines are the console's to send elsewhere.
TEST(FinishWaitTest, JsonNamesWhereTheReadyClusterWent) {
  Finished finished =
      finish(AwaitedEvent{EventKind::kClusterCreated, event("c1", "cluster_created")},
             FetchedKubeconfig{"apiVersion: v1", "2030-01-01T00:00:00Z"}, cli::OutputFormat::kJson);
  EXPECT_EQ(base::kSuccessStatus, finished.status);
  const std::string saved_line = "it will expire in 1 hour\n";
  const std::size_t end = finished.out.find(saved_line);
  ASSERT_NE(end, std::string::npos) << finished.out;
  const std::string object = finished.out.substr(end + saved_line.size());
  ASSERT_TRUE(object.ends_with("}\n") && object.find('\n') == object.size() - 1) << object;
  // The kubeconfig's path is absolute, in the platform's own form.
  const std::string kubeconfig =
      std::filesystem::absolute(std::filesystem::path("/home/me") / ".kube/config").string();
  EXPECT_EQ(nlohmann::ordered_json::parse(object),
            nlohmann::ordered_json({{"identifier", "c1"},
                                    {"name", "pr-1"},
                                    {"kubeconfig", kubeconfig},
                                    {"context", nullptr},
                                    {"expires_at", "2030-01-01T00:00:00Z"}}));
  EXPECT_EQ(nlohmann::ordered_json::parse(object).begin().key(), "identifier");

  // No object after any failure.
  for (Finished failed :
       {finish(AwaitedEvent{EventKind::kClusterCreated, event("c1", "cluster_created")},
               FetchError{"404"}, cli::OutputFormat::kJson),
        finish(WaitError{WaitError::kTimedOut, "⏱ not ready"}, FetchError{"unused"},
               cli::OutputFormat::kJson)}) {
    EXPECT_EQ(std::string::npos, failed.out.find('{')) << failed.out;
  }

  // A merged context is named; texts from the service come out escaped.
  state::SavedCluster merged{kubeconfig, "quillfen-pr-1"};
  const std::string text = ready_json("c\x01", "pr\"1", merged, "x");
  EXPECT_TRUE(text.starts_with(R"({"identifier":"c\u0001","name":"pr\"1","kubeconfig":)")) << text;
  EXPECT_TRUE(text.ends_with(R"(,"context":"quillfen-pr-1","expires_at":"x"})"
                             "\n"))
      << text;
}

}  // namespace
}  // namespace quill::commands
