#include "commands/refresh.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/exit.h"
#include "commands/testing/fake_context.h"
#include "state/context_files.h"

namespace quill::commands {
namespace {

namespace fs = std::filesystem;

const fs::path kHome = "/home/me";

int refresh(FakeContext& fake) {
  cli::RefreshTokenCommand options;
  std::string token = "session-token";
  iam::models::ValidateApiTokenResponse validation;
  return fake.run(refresh_token(fake.context, options, token, validation));
}

TEST(RefreshTest, RewritesTheKubeconfigUnderTheLockAndOnlyReadsTheSavedId) {
  FakeContext fake;
  fake.files.add_file(kHome / ".quillfen/k8", " c-1\n");
  fake.exchange->answer("GET https://provisioner.test/cluster/c-1/temp-kubeconfig", 200,
                        R"({"kubeconfig":"kind: Config\n","expires_at":"2024-03-01T13:00:00Z"})");
  EXPECT_EQ(base::kSuccessStatus, refresh(fake));
  EXPECT_EQ((std::vector<std::string>{
                "lock /home/me/.quillfen/.lock",
                "mkdir /home/me/.kube",
                "lock /home/me/.kube/config.lock",
                "write /home/me/.kube/config",
                "write /home/me/.quillfen/kubeconfigs",
                "unlock /home/me/.kube/config.lock",
                "unlock /home/me/.quillfen/.lock",
            }),
            fake.files.log());
  EXPECT_EQ("kind: Config\n", fake.files.file(kHome / ".kube/config"));
  EXPECT_EQ(" c-1\n", fake.files.file(kHome / ".quillfen/k8"));
  EXPECT_EQ("🔄 Refreshing kubeconfig for cluster: c-1\n✅ Kubeconfig refreshed at " +
                state::path_text(kHome / ".kube/config") +
                "\n⏳ New token expires in 1 hour. Run `quillctl refresh-token` again before it "
                "expires.\n",
            fake.console.out_text());
}

TEST(RefreshTest, WithoutASavedIdNothingIsFetchedOrWritten) {
  FakeContext fake;
  EXPECT_EQ(base::kFailureStatus, refresh(fake));
  EXPECT_TRUE(fake.exchange->requests().empty());
  EXPECT_TRUE(fake.files.log().empty());
  EXPECT_EQ("❌ Failed to read " + state::path_text(kHome / ".quillfen" / "k8") + ": " +
                fake.files.read_text(kHome / ".quillfen" / "k8").error().message +
                "\n   No cluster found to refresh. Run `quillctl create` first.\n",
            fake.console.err_text());
}

}  // namespace
}  // namespace quill::commands
