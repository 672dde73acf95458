#include "state/context_files.h"

#include <algorithm>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/console.h"
#include "base/exit.h"

namespace fs = std::filesystem;

namespace quill {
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

// A fresh home directory per test, HOME and KUBECONFIG set as the test says,
// and a console that captures what the writers print.
class ContextFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quill-context-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    fs::create_directories(home_);
    saved_home_ = save("HOME");
    saved_kubeconfig_ = save("KUBECONFIG");
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("KUBECONFIG");
  }

  void TearDown() override {
    restore("HOME", saved_home_);
    restore("KUBECONFIG", saved_kubeconfig_);
    fs::remove_all(root_);
  }

  static std::optional<std::string> save(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  void no_home() { ::setenv("HOME", "", 1); }
  void kubeconfig_env(const std::string& value) { ::setenv("KUBECONFIG", value.c_str(), 1); }

  // Runs `f` and returns the status it ended the process with, or -1.
  template <class F>
  int status_of(F f) {
    try {
      f();
    } catch (const ExitRequest& exit) {
      return exit.status;
    }
    return -1;
  }

  // Lists the entries of `dir`, to see that no temporary file is left over.
  static std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
      names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_;
  fs::path home_;
  CapturingConsole console_;
  ScopedConsole scoped_{console_};

 private:
  std::optional<std::string> saved_home_;
  std::optional<std::string> saved_kubeconfig_;
};

TEST_F(ContextFilesTest, SavesBothFilesOwnerOnlyAndPrintsTheLines) {
  save_current_cluster("apiVersion: v1", "abc-123", kSwitchMessages);

  EXPECT_EQ(slurp(home_ / ".kube/config"), "apiVersion: v1");
  EXPECT_EQ(slurp(home_ / ".quillfen/k8"), "abc-123");
  EXPECT_EQ(mode_of(home_ / ".kube/config"), 0600u);
  EXPECT_EQ(mode_of(home_ / ".quillfen/k8"), 0600u);
  EXPECT_EQ(mode_of(home_ / ".kube"), 0700u);
  EXPECT_EQ(mode_of(home_ / ".quillfen"), 0700u);
  EXPECT_EQ(entries(home_ / ".kube"), std::vector<std::string>{"config"});
  EXPECT_EQ(entries(home_ / ".quillfen"), (std::vector<std::string>{".lock", "k8", "kubeconfigs"}));
  EXPECT_EQ(console_.out_text(), "✅ Kubeconfig saved to \"" + home_.string() +
                                     "/.kube/config\"\n📝 Saved resource_id to \"" + home_.string() +
                                     "/.quillfen/k8\", it will expire in 1 hour\n");
  EXPECT_EQ(console_.err_text(), "");
}

// A kubeconfig the program did not write is kept beside itself, once; its
// own are replaced freely.
TEST_F(ContextFilesTest, ForeignKubeconfigIsKeptBeforeItIsReplaced) {
  const std::string foreign = "contexts: [prod]\n";
  spit(home_ / ".kube/config", foreign);
  ::chmod((home_ / ".kube/config").c_str(), 0644);

  save_kubeconfig("first", home_ / ".kube/config", kSwitchMessages);
  std::vector<std::string> names = entries(home_ / ".kube");
  ASSERT_EQ(names.size(), 2u);
  const fs::path backup = home_ / ".kube" / names[1];
  EXPECT_TRUE(names[1].starts_with("config.") && names[1].ends_with(".bak")) << names[1];
  EXPECT_EQ(slurp(backup), foreign);
  EXPECT_EQ(mode_of(backup), 0600u);
  EXPECT_EQ(console_.err_text(), "💾 Kept the previous kubeconfig as \"" + backup.string() + "\"\n");

  // Its own file: replaced without a copy.
  save_kubeconfig("second", home_ / ".kube/config", kSwitchMessages);
  EXPECT_EQ(entries(home_ / ".kube").size(), 2u);
  EXPECT_EQ(slurp(home_ / ".kube/config"), "second");

  // Changed by the user since: kept again, under a name of its own.
  spit(home_ / ".kube/config", "edited");
  save_kubeconfig("third", home_ / ".kube/config", kSwitchMessages);
  EXPECT_EQ(entries(home_ / ".kube").size(), 3u);
  EXPECT_EQ(slurp(home_ / ".kube/config"), "third");
}

TEST_F(ContextFilesTest, KubeconfigListNamesTheFileKubectlWrites) {
  auto exists_in = [](std::vector<std::string> present) {
    return [present](const fs::path& p) {
      return std::find(present.begin(), present.end(), p.string()) != present.end();
    };
  };
  static const struct {
    const char* value;
    std::vector<std::string> present;
    const char* chosen;
  } cases[] = {
      {"a", {}, "a"},     {"a:b:c", {}, "c"}, {"a:b:c", {"b", "c"}, "b"},
      {"::a::", {}, "a"}, {"", {}, ""},       {":", {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kubeconfig_from_list(c.value, ':', exists_in(c.present)).string(), c.chosen)
        << c.value;
  }

  std::string listed = (root_ / "a/b/config").string() + ":" + (root_ / "c").string();
  kubeconfig_env(listed);
  save_current_cluster("k", "id", kHandlerMessages);
  EXPECT_EQ(slurp(root_ / "c"), "k");
  EXPECT_FALSE(fs::exists(root_ / "a"));
  EXPECT_FALSE(fs::exists(home_ / ".kube"));
  spit(root_ / "a/b/config", "");
  save_current_cluster("k2", "id", kHandlerMessages);
  EXPECT_EQ(slurp(root_ / "a/b/config"), "k2");

  // A bare file name lands in the current directory.
  fs::path cwd = fs::current_path();
  fs::current_path(root_);
  kubeconfig_env("bare-config");
  save_kubeconfig("bare", resolve_kubeconfig_path(kHandlerMessages), kHandlerMessages);
  fs::current_path(cwd);
  EXPECT_EQ(slurp(root_ / "bare-config"), "bare");
}

TEST_F(ContextFilesTest, SymbolicLinkIsKeptAndItsTargetReplaced) {
  spit(root_ / "real/config", "old");
  fs::create_directories(home_ / ".kube");
  fs::create_symlink("../../real/config", home_ / ".kube/config");
  // A dangling link names the file to create.
  fs::create_symlink(root_ / "later/config", root_ / "dangling");

  save_kubeconfig("new", home_ / ".kube/config", kHandlerMessages);
  kubeconfig_env((root_ / "dangling").string());
  fs::create_directories(root_ / "later");
  save_kubeconfig("fresh", resolve_kubeconfig_path(kHandlerMessages), kHandlerMessages);

  EXPECT_TRUE(fs::is_symlink(home_ / ".kube/config"));
  EXPECT_EQ(slurp(root_ / "real/config"), "new");
  EXPECT_TRUE(fs::is_symlink(root_ / "dangling"));
  EXPECT_EQ(slurp(root_ / "later/config"), "fresh");
}

TEST_F(ContextFilesTest, FailedStepsStopWithTheCallersMessage) {
  spit(root_ / "plain-file", "x");
  fs::create_directories(root_ / "a-directory");
  static const struct {
    const char* kubeconfig;  // nullptr: unset, and no home either
    const ContextMessages* messages;
    const char* expected;
  } cases[] = {
      {nullptr, &kSwitchMessages, "❌ Could not find home directory\n"},
      {nullptr, &kHandlerMessages, "Could not find home directory\n"},
      // Empty means unset, as kubectl reads it (and there is no home here).
      {"", &kRefreshMessages, "Could not find home directory\n"},
      {"a-directory", &kSwitchMessages, "❌ Failed to create kubeconfig file: Is a directory\n"},
      {"plain-file/config", &kSwitchMessages,
       "❌ Failed to create ~/.kube directory: Not a directory\n"},
      // A device is never opened for writing.
      {"/dev/full", &kHandlerMessages,
       "Failed to create kubeconfig file: \"/dev/full\" is not a regular file\n"},
  };
  for (const auto& c : cases) {
    CapturingConsole console;
    ScopedConsole scoped(console);
    if (c.kubeconfig == nullptr) {
      no_home();
      ::unsetenv("KUBECONFIG");
    } else {
      std::string value = c.kubeconfig;
      if (!value.empty() && value[0] != '/') value = (root_ / value).string();
      kubeconfig_env(value);
    }
    EXPECT_EQ(status_of([&] { save_current_cluster("k", "id", *c.messages); }), kFatalStatus)
        << c.expected;
    EXPECT_EQ(console.err_text(), c.expected);
    EXPECT_EQ(console.out_text(), "");
  }
  EXPECT_EQ(slurp(root_ / "plain-file"), "x");
}

TEST_F(ContextFilesTest, FailedWriteKeepsTheEarlierFile) {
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
  int status = status_of([&] { save_current_cluster(big, "id", kHandlerMessages); });
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, previous_signal);

  EXPECT_EQ(status, kFatalStatus);
  EXPECT_TRUE(console_.err_text().ends_with("\nFailed to write kubeconfig: File too large\n"))
      << console_.err_text();
  EXPECT_EQ(slurp(home_ / ".kube/config"), "good");
  // The file and the copy kept before the attempt; no temporary file left.
  EXPECT_EQ(entries(home_ / ".kube").size(), 2u);
}

TEST_F(ContextFilesTest, SavedIdStepsAfterTheKubeconfig) {
  // .quillfen as a plain file: the kubeconfig stays written, the id stops.
  spit(home_ / ".quillfen", "not a directory");
  EXPECT_EQ(status_of([&] { save_current_cluster("k", "id", kSwitchMessages); }), kFatalStatus);
  EXPECT_EQ(slurp(home_ / ".kube/config"), "k");
  EXPECT_EQ(console_.err_text(), "❌ Failed to create ~/.quillfen directory: Not a directory\n");

  // .quillfen/k8 as a directory: the write step stops.
  fs::remove(home_ / ".quillfen");
  fs::create_directories(home_ / ".quillfen/k8");
  CapturingConsole console;
  ScopedConsole scoped(console);
  EXPECT_EQ(status_of([&] { save_resource_id("id", kHandlerMessages); }), kFatalStatus);
  EXPECT_EQ(console.err_text(), "Failed to write resource ID to ~/.quillfen/k8: Is a directory\n");

  // Without a home the kubeconfig from KUBECONFIG is saved and the id skipped.
  CapturingConsole quiet;
  ScopedConsole scoped_quiet(quiet);
  no_home();
  kubeconfig_env((root_ / "kc").string());
  save_current_cluster("k2", "id", kSwitchMessages);
  EXPECT_EQ(slurp(root_ / "kc"), "k2");
  EXPECT_EQ(quiet.out_text(), "✅ Kubeconfig saved to \"" + (root_ / "kc").string() + "\"\n");
}

TEST_F(ContextFilesTest, ReadersTrimAndReportFailures) {
  static const struct {
    std::optional<std::string_view> content;  // nullopt: no file
    std::optional<std::string_view> id;       // nullopt: unreadable
    std::string_view error;                   // after "Failed to read {path}: "
  } cases[] = {
      {"abc-123", "abc-123", ""},
      {"  abc-123\n", "abc-123", ""},
      {"\xe2\x80\x83"
       "abc\t\r\n",
       "abc", ""},  // em space is white space too
      {"", "", ""},
      {" \n\t", "", ""},
      {"bad\xff", std::nullopt, "file is not valid UTF-8 text"},
      {std::nullopt, std::nullopt, "No such file or directory"},
  };
  fs::path file = home_ / ".quillfen/k8";
  for (const auto& c : cases) {
    fs::remove(file);
    if (c.content) spit(file, *c.content);
    auto current = read_current_k8_id();
    auto saved = read_saved_resource_id();
    if (c.id) {
      EXPECT_EQ(current, std::string(*c.id));
      ASSERT_TRUE(std::holds_alternative<std::string>(saved));
      EXPECT_EQ(std::get<std::string>(saved), *c.id);
    } else {
      EXPECT_EQ(current, std::nullopt);
      ASSERT_TRUE(std::holds_alternative<ReadIdError>(saved));
      EXPECT_EQ(std::get<ReadIdError>(saved).message,
                "Failed to read \"" + file.string() + "\": " + std::string(c.error));
    }
  }

  no_home();
  EXPECT_EQ(read_current_k8_id(), std::nullopt);
  ASSERT_TRUE(std::holds_alternative<ReadIdError>(read_saved_resource_id()));
  EXPECT_EQ(std::get<ReadIdError>(read_saved_resource_id()).message,
            "Could not find home directory");
}

}  // namespace
}  // namespace quill
