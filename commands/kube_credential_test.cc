#include "commands/kube_credential.h"

#include <gtest/gtest.h>

#include "base/exit.h"
#include "commands/testing/fake_context.h"
#include "state/credential_cache.h"

namespace quill::commands {
namespace {

const std::string kFetch = "GET https://provisioner.test/cluster/c-1/temp-kubeconfig";
const std::string kCache = "/home/me/.quillfen/credentials/c-1.json";

// The cache answers while the clock says its credential has more than five
// minutes left; after that a fresh one is fetched (with the stored token)
// and cached in its place.
TEST(KubeCredentialTest, TheCacheAnswersUntilFiveMinutesBeforeItsEnd) {
  static const struct {
    std::int64_t left;  // seconds before the cached credential ends
    bool fetched;
  } cases[] = {{3600, false},
               {state::kCredentialMarginSeconds + 1, false},
               {state::kCredentialMarginSeconds, true},
               {-60, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left);
    FakeContext fake;
    const state::ClusterCredential cached{"cached", "", "", FakeContext::kNow + c.left};
    fake.files.add_file(kCache, cached_credential_text(cached));
    fake.files.add_file("/home/me/.tamber-guild/auth.json", R"({"API_TOKEN":"stored"})");
    fake.exchange->answer(
        kFetch, 200,
        R"({"kubeconfig":"clusters:\n- name: c\n  cluster: {server: https://k.test}\n)"
        R"(users:\n- name: u\n  user: {token: fresh}\ncontexts:\n- name: x\n)"
        R"(  context: {cluster: c, user: u}\ncurrent-context: x\n",)"
        R"("expires_at":"2024-03-01T13:00:00Z"})");
    cli::KubeCredentialCommand command{"c-1"};
    EXPECT_EQ(base::kSuccessStatus, fake.run(kube_credential(fake.context, command)));

    const std::string out = fake.console.out_text();
    EXPECT_EQ("", fake.console.err_text());
    if (!c.fetched) {
      EXPECT_TRUE(fake.exchange->requests().empty());
      EXPECT_NE(std::string::npos, out.find(R"("token":"cached")")) << out;
      EXPECT_TRUE(fake.files.log().empty());
      continue;
    }
    EXPECT_EQ(std::vector<std::string>{kFetch}, fake.exchange->requests());
    EXPECT_NE(std::string::npos, out.find(R"("token":"fresh")")) << out;
    EXPECT_NE(std::string::npos, out.find(R"("expirationTimestamp":"2024-03-01T13:00:00Z")"))
        << out;
    auto recached = state::parse_cached_credential(fake.files.file(kCache).value_or(""));
    ASSERT_TRUE(recached);
    EXPECT_EQ(*recached, (state::ClusterCredential{"fresh", "", "", FakeContext::kNow + 3600}));
  }
}

// Each refusal of the service is one line worded for kubectl's user, with
// status 1 and nothing on standard output.
TEST(KubeCredentialTest, AnswersEachRefusalWithOneLine) {
  static const struct {
    std::uint16_t status;
    std::string_view line;
  } cases[] = {
      {404, "❌ cluster c-1 no longer exists\n"},
      {410, "❌ cluster c-1 no longer exists\n"},
      {401, "❌ not logged in: run quillctl token-login\n"},
      {403, "❌ not logged in: run quillctl token-login\n"},
      {409, "❌ cluster c-1 is not running\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeContext fake;
    fake.files.add_file("/home/me/.tamber-guild/auth.json", R"({"API_TOKEN":"stored"})");
    fake.exchange->answer(kFetch, c.status, R"({"message":"no"})");
    cli::KubeCredentialCommand command{"c-1"};
    EXPECT_EQ(base::kFailureStatus, fake.run(kube_credential(fake.context, command)));
    EXPECT_EQ("", fake.console.out_text());
    EXPECT_EQ(c.line, fake.console.err_text());
  }
}

// The session token as every command selects it (the variable, else the
// store), and the apiVersion that kubectl names in KUBERNETES_EXEC_INFO.
TEST(KubeCredentialTest, TheTokenAndTheVersionComeFromTheEnvironment) {
  static const struct {
    const char* name;
    const char* variable;  // QUILLCTL_SESSION_TOKEN; null: unset.
    bool stored;
    const char* exec_info;  // KUBERNETES_EXEC_INFO; null: unset.
    int status;
    const char* api_version;  // In the answer; null: no answer.
  } cases[] = {
      {"the variable", "session", false, nullptr, base::kSuccessStatus,
       "client.authentication.k8s.io/v1"},
      {"the store", nullptr, true, nullptr, base::kSuccessStatus,
       "client.authentication.k8s.io/v1"},
      {"v1beta1 asked for", "session", false,
       R"({"apiVersion":"client.authentication.k8s.io/v1beta1","spec":{"interactive":false}})",
       base::kSuccessStatus, "client.authentication.k8s.io/v1beta1"},
      {"no token", nullptr, false, nullptr, base::kFailureStatus, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeContext fake;
    if (c.variable) fake.environment.set("QUILLCTL_SESSION_TOKEN", c.variable);
    if (c.exec_info) fake.environment.set("KUBERNETES_EXEC_INFO", c.exec_info);
    if (c.stored) {
      fake.files.add_file("/home/me/.tamber-guild/auth.json", R"({"API_TOKEN":"stored"})");
    }
    fake.answer_kubeconfig("c-1");
    EXPECT_EQ(c.status, fake.run(execute(fake.context, cli::KubeCredentialCommand{"c-1"}, {})));
    const std::string out = fake.console.out_text();
    if (!c.api_version) {
      EXPECT_EQ("", out);
      EXPECT_EQ("❌ not logged in: run quillctl token-login\n", fake.console.err_text());
      EXPECT_TRUE(fake.exchange->requests().empty());
      continue;
    }
    EXPECT_NE(std::string::npos, out.find(std::string(R"("apiVersion":")") + c.api_version + "\""))
        << out;
    EXPECT_EQ("", fake.console.err_text()) << "quiet but for its answer";
  }
}

}  // namespace
}  // namespace quill::commands
