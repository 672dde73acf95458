// The writers on the real files of a POSIX system: owner-only modes, links,
// devices, a write cut short by a resource limit, the current directory.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/testing/capturing_console.h"
#include "base/testing/fake_environment.h"
#include "state/context_files.h"

namespace fs = std::filesystem;

namespace quill::state {
namespace {

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void spit(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

unsigned mode_of(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The system's files, but with a home directory of the test's choosing, so
// that no test changes the process's HOME.
class HomedSystemFiles : public base::Files {
 public:
  explicit HomedSystemFiles(fs::path home) : home_(std::move(home)) {}

  std::optional<fs::path> home() override { return home_; }
  base::Expected<base::FileStatus, base::StatError> status(const fs::path& path) override {
    return system_.status(path);
  }
  base::Expected<std::string, base::ReadError> read_bytes(const fs::path& path) override {
    return system_.read_bytes(path);
  }
  base::Expected<std::string, base::ReadError> read_bytes_up_to(const fs::path& path,
                                                                std::size_t limit) override {
    return system_.read_bytes_up_to(path, limit);
  }
  base::Expected<std::string, base::ReadError> read_private(const fs::path& path,
                                                            std::size_t limit) override {
    return system_.read_private(path, limit);
  }
  base::Expected<base::FileIdentity, base::OsError> identity(const fs::path& path) override {
    return system_.identity(path);
  }
  base::Expected<fs::path, base::ReplaceError> resolve_for_writing(const fs::path& path) override {
    return system_.resolve_for_writing(path);
  }
  base::Expected<void, base::ReplaceError> replace(const fs::path& path,
                                                   std::string_view content) override {
    return system_.replace(path, content);
  }
  base::Expected<void, base::ReplaceError> replace_if_unchanged(
      const fs::path& path, std::string_view content, const base::FileIdentity& expected) override {
    return system_.replace_if_unchanged(path, content, expected);
  }
  base::Expected<void, base::ReplaceError> create_new(const fs::path& path,
                                                      std::string_view content) override {
    return system_.create_new(path, content);
  }
  base::Expected<void, base::OsError> make_directories(const fs::path& dir) override {
    return system_.make_directories(dir);
  }
  base::Expected<fs::path, base::ReplaceError> make_private_directory(
      std::string_view prefix) override {
    return system_.make_private_directory(prefix);
  }
  base::Expected<std::unique_ptr<base::Files::Lock>, base::OsError> lock(
      const fs::path& path, const std::function<void()>& on_wait) override {
    return system_.lock(path, on_wait);
  }
  base::Expected<std::unique_ptr<base::Files::Lock>, base::OsError> lock_by_creating(
      const fs::path& path, std::chrono::milliseconds patience,
      const std::function<void()>& on_wait) override {
    return system_.lock_by_creating(path, patience, on_wait);
  }
  base::Expected<std::vector<std::string>, base::OsError> list_directory(
      const fs::path& dir) override {
    return system_.list_directory(dir);
  }
  void remove(const fs::path& path) override { system_.remove(path); }
  void remove_all(const fs::path& path) override { system_.remove_all(path); }

 private:
  fs::path home_;
  base::Files& system_ = base::system_files();
};

// A fresh home directory per test, KUBECONFIG as the test sets it in the
// context's environment, and a console that captures what the writers
// print.
class ContextFilesPosixTest : public ::testing::Test {
 protected:
  static fs::path make_root() {
    char tmpl[] = "/tmp/quill-context-XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl), nullptr);
    return tmpl;
  }

  void SetUp() override { fs::create_directories(home_); }
  void TearDown() override { fs::remove_all(root_); }

  void kubeconfig_env(const std::string& value) { environment_.set("KUBECONFIG", value); }

  // Lists the entries of `dir`, to see that no temporary file is left over.
  static std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
      names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_ = make_root();
  fs::path home_ = root_ / "home";
  base::CapturingConsole console_;
  base::FakeEnvironment environment_;
  HomedSystemFiles files_{home_};
  StateContext context_{console_, files_, base::system_clock(), environment_};
};

TEST_F(ContextFilesPosixTest, SavesBothFilesOwnerOnlyAndLeavesNoTemporaryFile) {
  const fs::path config = home_ / ".kube/config";
  spit(config, "contexts: [prod]\n");
  ::chmod(config.c_str(), 0644);
  ASSERT_TRUE(save_current_cluster(context_, "apiVersion: v1", "abc-123"));

  EXPECT_EQ(slurp(config), "apiVersion: v1");
  EXPECT_EQ(slurp(home_ / ".quillfen/k8"), "abc-123");
  EXPECT_EQ(mode_of(config), 0600u);
  EXPECT_EQ(mode_of(home_ / ".quillfen/k8"), 0600u);
  std::vector<std::string> kube = entries(home_ / ".kube");
  ASSERT_EQ(kube.size(), 2u);
  EXPECT_EQ(kube[0], "config");
  EXPECT_EQ(mode_of(home_ / ".kube" / kube[1]), 0600u) << kube[1];
  EXPECT_EQ(entries(home_ / ".quillfen"), (std::vector<std::string>{".lock", "k8", "kubeconfigs"}));
}

TEST_F(ContextFilesPosixTest, MadeFoldersAreOwnerOnly) {
  ASSERT_TRUE(save_current_cluster(context_, "k", "id"));
  EXPECT_EQ(mode_of(home_ / ".kube"), 0700u);
  EXPECT_EQ(mode_of(home_ / ".quillfen"), 0700u);
}

TEST_F(ContextFilesPosixTest, SymbolicLinkIsKeptAndItsTargetReplaced) {
  spit(root_ / "real/config", "old");
  fs::create_directories(home_ / ".kube");
  fs::create_symlink("../../real/config", home_ / ".kube/config");
  // A dangling link names the file to create.
  fs::create_symlink(root_ / "later/config", root_ / "dangling");

  ASSERT_TRUE(save_kubeconfig(context_, "new", home_ / ".kube/config"));
  kubeconfig_env((root_ / "dangling").string());
  fs::create_directories(root_ / "later");
  ASSERT_TRUE(
      save_kubeconfig(context_, "fresh", resolve_kubeconfig_path(environment_, files_).value()));

  EXPECT_TRUE(fs::is_symlink(home_ / ".kube/config"));
  EXPECT_EQ(slurp(root_ / "real/config"), "new");
  EXPECT_TRUE(fs::is_symlink(root_ / "dangling"));
  EXPECT_EQ(slurp(root_ / "later/config"), "fresh");
}

TEST_F(ContextFilesPosixTest, ABareFileNameLandsInTheCurrentDirectory) {
  fs::path cwd = fs::current_path();
  fs::current_path(root_);
  kubeconfig_env("bare-config");
  auto saved =
      save_kubeconfig(context_, "bare", resolve_kubeconfig_path(environment_, files_).value());
  fs::current_path(cwd);
  ASSERT_TRUE(saved);
  EXPECT_EQ(slurp(root_ / "bare-config"), "bare");
}

TEST_F(ContextFilesPosixTest, ADeviceIsNeverOpenedForWriting) {
  kubeconfig_env("/dev/full");
  auto saved = save_current_cluster(context_, "k", "id");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().step, ContextStep::kCreateKubeconfig);
  EXPECT_EQ(saved.error().message, "\"/dev/full\" is not a regular file");
}

TEST_F(ContextFilesPosixTest, FailedWriteKeepsTheEarlierFile) {
  // A file size limit makes the write fail after part of the content went
  // out; truncating the target first would have lost the good kubeconfig.
  spit(home_ / ".kube/config", "good");
  std::string big(64 * 1024, 'x');
  auto previous_signal = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit limit = old_limit;
  limit.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  auto saved = save_current_cluster(context_, big, "id");
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, previous_signal);

  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().step, ContextStep::kWriteKubeconfig);
  EXPECT_EQ(saved.error().message, "File too large");
  EXPECT_TRUE(console_.err_text().starts_with("💾 Kept the previous kubeconfig as "))
      << console_.err_text();
  EXPECT_EQ(slurp(home_ / ".kube/config"), "good");
  // The file and the copy kept before the attempt; no temporary file left.
  EXPECT_EQ(entries(home_ / ".kube").size(), 2u);
}

}  // namespace
}  // namespace quill::state
