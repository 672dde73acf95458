#include "commands/create.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <algorithm>

#include "base/exit.h"
#include "commands/testing/fake_context.h"
#include "term/testing/scripted_prompter.h"

namespace quill::commands {
namespace {

cli::CreateOptions defaults() {
  cli::CreateOptions options;
  options.name = "demo";
  options.description = "No description provided";
  options.cpu_limit = 2;
  options.ram_limit = 3.5;
  options.disk_size = 20;
  options.region_code = "ap_south_1";
  options.ttl = 3000;
  return options;
}

TEST(CreateRequestTest, TtlIsNullForAKeptCluster) {
  cli::CreateOptions options = defaults();
  EXPECT_EQ(
      R"({"name":"demo","description":"No description provided","cpu_limit":2.0,"ram_limit":3.5,)"
      R"("disk_size":20,"region_code":"ap_south_1","ttl":3000,"do_not_delete":false})",
      creation_request(options).to_json());
  options.do_not_delete = true;
  options.ttl = 14400;
  EXPECT_EQ(
      R"({"name":"demo","description":"No description provided","cpu_limit":2.0,"ram_limit":3.5,)"
      R"("disk_size":20,"region_code":"ap_south_1","ttl":null,"do_not_delete":true})",
      creation_request(options).to_json());
}

TEST(InteractiveSelectionsTest, AnswersOverwriteTheOptions) {
  static const struct {
    const char* tier;
    const char* ttl;
    bool do_not_delete_before;
    double cpu, ram;
    int disk;
    int ttl_after;
    bool do_not_delete_after;
  } cases[] = {
      {"2 vCPU / 3.5 GB RAM / 20 GB Storage", "Delete after 1 day", false, 2, 3.5, 20, 86400,
       false},
      {"8 vCPU / 14 GB RAM / 80 GB Storage", "Do not delete", false, 8, 14, 80, 14400, true},
      {"4 vCPU / 7 GB RAM / 40 GB Storage", "Delete after 1 hour", true, 4, 7, 40, 3600, false},
      {"4 vCPU / 7 GB RAM / 40 GB Storage", "Delete after 1 month", false, 4, 7, 40, 2592000,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tier) + " / " + c.ttl);
    cli::CreateOptions options = defaults();
    options.cpu_limit = 16;
    options.ttl = 14400;
    options.do_not_delete = c.do_not_delete_before;
    term::ScriptedPrompter scripted({std::string(c.tier), std::string(c.ttl)});
    EXPECT_TRUE(apply_interactive_selections(scripted, options));
    EXPECT_EQ(c.cpu, options.cpu_limit);
    EXPECT_EQ(c.ram, options.ram_limit);
    EXPECT_EQ(c.disk, options.disk_size);
    EXPECT_EQ(c.ttl_after, options.ttl);
    EXPECT_EQ(c.do_not_delete_after, options.do_not_delete);
    EXPECT_EQ("demo", options.name);
    EXPECT_EQ("ap_south_1", options.region_code);
  }
}

TEST(InteractiveSelectionsTest, ThePromptsAsShown) {
  term::ScriptedPrompter scripted(
      {std::string("2 vCPU / 3.5 GB RAM / 20 GB Storage"), std::string("Do not delete")});
  cli::CreateOptions options = defaults();
  ASSERT_TRUE(apply_interactive_selections(scripted, options));
  ASSERT_EQ(2u, scripted.selects().size());
  const term::SelectPrompt& tier = scripted.selects()[0];
  EXPECT_EQ("Select a configuration:", tier.question);
  EXPECT_EQ((std::vector<std::string>{"2 vCPU / 3.5 GB RAM / 20 GB Storage",
                                      "4 vCPU / 7 GB RAM / 40 GB Storage",
                                      "8 vCPU / 14 GB RAM / 80 GB Storage"}),
            tier.labels);
  const term::SelectPrompt& ttl = scripted.selects()[1];
  EXPECT_EQ("When should this cluster be deleted?", ttl.question);
  EXPECT_EQ((std::vector<std::string>{"Do not delete", "Delete after 1 hour", "Delete after 1 day",
                                      "Delete after 1 week", "Delete after 1 month"}),
            ttl.labels);
  for (const term::SelectPrompt& prompt : scripted.selects()) {
    EXPECT_EQ(0u, prompt.start);
    EXPECT_EQ(7u, prompt.page_size);
    EXPECT_EQ("↑↓ to move, enter to select, type to filter", prompt.help);
  }
}

TEST(InteractiveSelectionsTest, AFailedPromptEndsTheSelections) {
  {
    term::ScriptedPrompter scripted({term::PromptError{"The input device is not a TTY"}});
    cli::CreateOptions options = defaults();
    auto applied = apply_interactive_selections(scripted, options);
    ASSERT_FALSE(applied);
    EXPECT_EQ("Selection cancelled: The input device is not a TTY", applied.error().message);
    EXPECT_EQ(1u, scripted.selects().size());
    EXPECT_EQ(2, options.cpu_limit);
  }
  {
    term::ScriptedPrompter scripted({std::string("8 vCPU / 14 GB RAM / 80 GB Storage"),
                                     term::PromptError{"Operation was canceled by the user"}});
    cli::CreateOptions options = defaults();
    auto applied = apply_interactive_selections(scripted, options);
    ASSERT_FALSE(applied);
    EXPECT_EQ("Selection cancelled: Operation was canceled by the user", applied.error().message);
    EXPECT_EQ(3000, options.ttl);
    EXPECT_FALSE(options.do_not_delete);
  }
}

// The command as the entry runs it, against a service that accepts the
// creation, ending as its wait on the channel ends.
TEST(CreateTest, EndsAsItsWaitEnds) {
  using notify::EventKind;
  using notify::WaitError;
  static const struct {
    const char* name;
    notify::WaitOutcome outcome;
    const char* merge;  // QUILLCTL_KUBECONFIG_MERGE; null: unset.
    std::optional<cli::Duration> timeout;
    int status;
    std::vector<std::string> out;  // Lines expected on standard output, in order.
    bool saved;                    // The kubeconfig and the id were written.
  } cases[] = {
      {"ready",
       FakeContext::event(EventKind::kClusterCreated, "c-1"),
       nullptr,
       std::nullopt,
       base::kSuccessStatus,
       {"Creating cluster with name: demo", "CreateClusterResponse {", "✅ Kubeconfig saved to",
        "📝 Saved resource_id to"},
       true},
      {"ready, merged by the environment's default",
       FakeContext::event(EventKind::kClusterCreated, "c-1"),
       "1",
       std::nullopt,
       base::kSuccessStatus,
       {"Creating cluster with name: demo", "🔀 Merged as context \"quillfen-demo\""},
       true},
      {"failed on the service's side",
       FakeContext::event(EventKind::kClusterCreationFailed, "c-1"),
       nullptr,
       std::nullopt,
       base::kFailureStatus,
       {"Creating cluster with name: demo", "CreateClusterResponse {"},
       false},
      {"not ready in time",
       WaitError{WaitError::kTimedOut, ""},
       nullptr,
       cli::Duration{300, "5m"},
       base::kTimedOutStatus,
       {"⏱ Cluster c-1 was not ready after 5m"},
       false},
      {"interrupted",
       WaitError{WaitError::kInterrupted, ""},
       nullptr,
       std::nullopt,
       base::kInterruptedStatus,
       {"Creating cluster with name: demo"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeContext fake;
    if (c.merge) fake.environment.set("QUILLCTL_KUBECONFIG_MERGE", c.merge);
    fake.exchange->answer(std::string("POST ") + FakeContext::kProvisioner + "/cluster", 200,
                          R"({"message":"Cluster creation started","id":1,"identifier":"c-1"})");
    fake.answer_kubeconfig("c-1");
    fake.waiter.outcome = c.outcome;
    cli::CreateOptions options = defaults();
    options.timeout = c.timeout;
    Session session{"session-token", {}};
    EXPECT_EQ(c.status, fake.run(execute(fake.context, options, session)));

    ASSERT_EQ(1u, fake.waiter.waits.size());
    EXPECT_EQ("c-1", fake.waiter.waits[0].wait_for);
    EXPECT_EQ("session-token", fake.waiter.waits[0].token);
    EXPECT_EQ(c.timeout ? std::optional(std::chrono::seconds(c.timeout->seconds)) : std::nullopt,
              fake.waiter.waits[0].timeout);
    const std::string out = fake.console.out_text() + fake.console.err_text();
    std::size_t at = 0;
    for (const std::string& line : c.out) {
      std::size_t found = out.find(line, at);
      ASSERT_NE(std::string::npos, found) << "\"" << line << "\" in order in:\n" << out;
      at = found + line.size();
    }
    EXPECT_EQ(c.saved, fake.files.file("/home/me/.quillfen/k8") == "c-1") << out;
    EXPECT_EQ(c.saved, fake.files.file("/home/me/.kube/config").has_value()) << out;
  }
}

// With -o json the ready cluster is one JSON object alone on standard output
// (the entry has sent the lines to standard error).
TEST(CreateTest, JsonOutputIsAloneOnStandardOutput) {
  FakeContext fake;
  fake.console.keep_lines_off_stdout();
  fake.exchange->answer(std::string("POST ") + FakeContext::kProvisioner + "/cluster", 200,
                        R"({"message":"Cluster creation started","id":1,"identifier":"c-1"})");
  fake.answer_kubeconfig("c-1");
  fake.waiter.outcome = FakeContext::event(notify::EventKind::kClusterCreated, "c-1");
  cli::CreateOptions options = defaults();
  options.output = cli::OutputFormat::kJson;
  EXPECT_EQ(base::kSuccessStatus, fake.run(execute(fake.context, options, Session{"t", {}})));
  const std::string out = fake.console.out_text();
  EXPECT_TRUE(out.starts_with(R"({"identifier":"c-1","name":"demo","kubeconfig":")")) << out;
  EXPECT_TRUE(out.ends_with(R"(","context":null,"expires_at":"2024-03-01T13:00:00Z"})"
                            "\n"))
      << out;
  EXPECT_EQ(1, std::count(out.begin(), out.end(), '\n')) << out;
  EXPECT_THAT(fake.console.err_text(), ::testing::HasSubstr("Creating cluster with name: demo\n"));
}

// A creation the service refuses ends the command before any wait.
TEST(CreateTest, ARefusedCreationWaitsForNothing) {
  FakeContext fake;
  fake.exchange->answer(std::string("POST ") + FakeContext::kProvisioner + "/cluster", 503,
                        R"("no capacity")");
  EXPECT_EQ(base::kFailureStatus, fake.run(execute(fake.context, defaults(), Session{"t", {}})));
  EXPECT_TRUE(fake.waiter.waits.empty());
  EXPECT_EQ(std::nullopt, fake.files.file("/home/me/.quillfen/k8"));
}

}  // namespace
}  // namespace quill::commands
