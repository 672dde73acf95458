#include "commands/switch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "base/env.h"
#include "base/exit.h"
#include "commands/testing/fake_context.h"
#include "state/context_files.h"

namespace quill::commands {
namespace {

namespace fs = std::filesystem;

const fs::path kHome = "/home/me";
const std::string kFetch = "GET https://provisioner.test/cluster/c-1/temp-kubeconfig";
// The service's kubeconfig, a whole one (merging takes its entries apart).
const std::string kKubeconfig =
    "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: https://k.test\n"
    "users:\n- name: u\n  user:\n    token: t\ncontexts:\n- name: x\n  context:\n"
    "    cluster: c\n    user: u\ncurrent-context: x\n";

// The answer to kFetch, kKubeconfig in a JSON string.
std::string fetched() {
  std::string escaped;
  for (char c : kKubeconfig)
    escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  return R"({"kubeconfig":")" + escaped + R"(","expires_at":"2024-03-01T13:00:00Z"})";
}

// Runs `switch --id c-1` (with --merge when asked) against `fake`, the
// kubeconfig answered; returns its status.
int switch_to_c1(FakeContext& fake, bool merge = false) {
  fake.exchange->answer(kFetch, 200, fetched());
  cli::SwitchOptions options;
  options.id = "c-1";
  options.merge = merge;
  std::string token = "session-token";
  iam::models::ValidateApiTokenResponse validation;
  return fake.run(switch_command(fake.context, options, token, validation));
}

TEST(SwitchTest, WritesTheKubeconfigThenTheSavedIdUnderTheLock) {
  FakeContext fake;
  EXPECT_EQ(base::kSuccessStatus, switch_to_c1(fake));
  EXPECT_EQ(std::vector<std::string>{kFetch}, fake.exchange->requests());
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
            fake.files.log());
  EXPECT_EQ(kKubeconfig, fake.files.file(kHome / ".kube/config"));
  EXPECT_EQ("c-1", fake.files.file(kHome / ".quillfen/k8"));
  EXPECT_EQ("📦 Received kubeconfig\n✅ Kubeconfig saved to " +
                state::path_text(kHome / ".kube/config") + "\n📝 Saved resource_id to " +
                state::path_text(kHome / ".quillfen" / "k8") + ", it will expire in 1 hour\n",
            fake.console.out_text());
  EXPECT_EQ("", fake.console.err_text());
}

// Each step of making the cluster current that fails ends the run with its
// own line and status; what was not reached is not written, and a file
// whose replacement failed keeps what it held.
TEST(SwitchTest, AFailedStepStopsTheRunAndLeavesNothingHalfWritten) {
  static const struct {
    const char* name;
    bool home;
    bool merge;
    std::function<void(base::FakeFiles&)> prepare;
    std::string err_end;  // the last line on standard error
    bool kept;            // a copy of the earlier kubeconfig was kept first
    int status;
    std::optional<std::string> kubeconfig;  // what the file holds after
    std::optional<std::string> saved_id;
  } cases[] = {
      {"no home", false, false, nullptr, "❌ Could not find home directory\n", false,
       base::kFatalStatus, std::nullopt, std::nullopt},
      {"the kubeconfig's folder", true, false,
       [](base::FakeFiles& files) {
         files.fail_make_directories(kHome / ".kube", base::OsError{EACCES});
       },
       "❌ Failed to create ~/.kube directory: " + base::os_error_text(EACCES) + "\n", false,
       base::kFatalStatus, std::nullopt, std::nullopt},
      {"the kubeconfig not created", true, false,
       [](base::FakeFiles& files) {
         files.fail_replace(kHome / ".kube/config",
                            base::ReplaceError{base::ReplaceStep::kCreate, EACCES});
       },
       "❌ Failed to create kubeconfig file: " + base::os_error_text(EACCES) + "\n", false,
       base::kFatalStatus, std::nullopt, std::nullopt},
      {"the kubeconfig not written", true, false,
       [](base::FakeFiles& files) {
         files.add_file(kHome / ".kube/config", "mine\n");
         files.fail_replace(kHome / ".kube/config",
                            base::ReplaceError{base::ReplaceStep::kWrite, ENOSPC});
       },
       "❌ Failed to write kubeconfig: " + base::os_error_text(ENOSPC) + "\n", true,
       base::kFatalStatus, "mine\n", std::nullopt},
      {"a kubeconfig that cannot be merged into", true, true,
       [](base::FakeFiles& files) { files.add_file(kHome / ".kube/config", "bad\xff"); },
       "❌ Cannot merge into " + state::path_text(kHome / ".kube/config") + ": " +
           std::string(base::kNotUtf8Text) + "\n",
       false, base::kFailureStatus, "bad\xff", std::nullopt},
      {"the saved id's folder", true, false,
       [](base::FakeFiles& files) {
         files.fail_make_directories(kHome / ".quillfen", base::OsError{EACCES});
       },
       "❌ Failed to create ~/.quillfen directory: " + base::os_error_text(EACCES) + "\n", false,
       base::kFatalStatus, kKubeconfig, std::nullopt},
      {"the saved id not written", true, false,
       [](base::FakeFiles& files) {
         files.add_file(kHome / ".quillfen/k8", "c-0");
         files.fail_replace(kHome / ".quillfen/k8",
                            base::ReplaceError{base::ReplaceStep::kWrite, EIO});
       },
       "❌ Failed to write resource ID to ~/.quillfen/k8: " + base::os_error_text(EIO) + "\n", false,
       base::kFatalStatus, kKubeconfig, "c-0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeContext fake(c.home ? std::optional<fs::path>(kHome) : std::nullopt);
    if (c.prepare) c.prepare(fake.files);
    EXPECT_EQ(c.status, switch_to_c1(fake, c.merge));
    const std::string err = fake.console.err_text();
    if (c.kept) {
      EXPECT_TRUE(err.starts_with("💾 Kept the previous kubeconfig as ")) << err;
      EXPECT_TRUE(err.ends_with(c.err_end)) << err;
    } else {
      EXPECT_EQ(c.err_end, err);
    }
    EXPECT_EQ(c.kubeconfig, fake.files.file(kHome / ".kube/config"));
    EXPECT_EQ(c.saved_id, fake.files.file(kHome / ".quillfen/k8"));
  }
}

}  // namespace
}  // namespace quill::commands
