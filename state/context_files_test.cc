#include "state/context_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>

#include "base/env.h"
#include "base/testing/capturing_console.h"
#include "base/testing/fake_environment.h"
#include "base/testing/fake_files.h"
#include "base/testing/fixed_clock.h"

namespace fs = std::filesystem;

namespace quill::state {
namespace {

// 2024-03-01T12:00:00Z.
constexpr std::int64_t kNow = 1709294400;

// A writer's result as "{step}: {cause}", or "ok".
template <class T>
std::string failure_of(const base::Expected<T, ContextError>& result) {
  if (result) return "ok";
  static const char* const kSteps[] = {
      "no home",          "create kube dir",     "create kubeconfig",
      "write kubeconfig", "create quillfen dir", "write resource id",
      "mode refused"};
  return std::string(kSteps[static_cast<int>(result.error().step)]) + ": " + result.error().message;
}

// The writers against files in memory (home /home/me, KUBECONFIG unset), a
// clock that stands still and a console that keeps what they print.
class ContextFilesTest : public ::testing::Test {
 protected:
  const fs::path home_ = "/home/me";
  base::CapturingConsole console_;
  base::FakeFiles files_{home_};
  base::FixedClock clock_{kNow};
  base::FakeEnvironment environment_;
  StateContext context_{console_, files_, clock_, environment_};
};

TEST_F(ContextFilesTest, SavesBothFilesUnderTheLockAndPrintsTheLines) {
  ASSERT_TRUE(save_current_cluster(context_, "apiVersion: v1", "abc-123"));

  EXPECT_EQ(files_.file(home_ / ".kube/config"), "apiVersion: v1");
  EXPECT_EQ(files_.file(home_ / ".quillfen/k8"), "abc-123");
  // The kubeconfig first, the id after it, both while the lock is held.
  EXPECT_EQ(files_.log(), (std::vector<std::string>{
                              "mkdir /home/me/.quillfen",
                              "lock /home/me/.quillfen/.lock",
                              "mkdir /home/me/.kube",
                              "lock /home/me/.kube/config.lock",
                              "write /home/me/.kube/config",
                              "write /home/me/.quillfen/kubeconfigs",
                              "unlock /home/me/.kube/config.lock",
                              "write /home/me/.quillfen/k8",
                              "unlock /home/me/.quillfen/.lock",
                          }));
  EXPECT_EQ(console_.out_text(), "✅ Kubeconfig saved to " + path_text(home_ / ".kube/config") +
                                     "\n📝 Saved resource_id to " +
                                     path_text(home_ / ".quillfen" / "k8") +
                                     ", it will expire in 1 hour\n");
  EXPECT_EQ(console_.err_text(), "");
}

// A kubeconfig the program did not write is kept beside itself, once, under
// a name stamped with the clock's time; its own are replaced freely.
TEST_F(ContextFilesTest, ForeignKubeconfigIsKeptBeforeItIsReplaced) {
  const fs::path config = home_ / ".kube/config";
  const std::string foreign = "contexts: [prod]\n";
  files_.add_file(config, foreign);
  auto backups = [&] {
    std::vector<std::string> found;
    for (const std::string& path : files_.file_paths()) {
      if (path.ends_with(".bak")) found.push_back(path);
    }
    return found;
  };
  auto kept_line = [&](const std::string& backup) {
    fs::path shown = config;
    shown += backup.substr(std::string("/home/me/.kube/config").size());
    return "💾 Kept the previous kubeconfig as " + path_text(shown) + "\n";
  };

  ASSERT_TRUE(save_kubeconfig(context_, "first", config));
  ASSERT_EQ(backups().size(), 1u);
  const std::string first = backups()[0];
  // config.{YYYYmmdd-HHMMSS}.bak, in local time: 1 or 2 March 2024.
  EXPECT_TRUE(first.starts_with("/home/me/.kube/config.2024030")) << first;
  EXPECT_EQ(first.size(), std::string("/home/me/.kube/config.20240301-120000.bak").size());
  EXPECT_EQ(files_.file(first), foreign);
  EXPECT_EQ(files_.file(config), "first");
  EXPECT_EQ(console_.err_text(), kept_line(first));

  // Its own file: replaced without a copy.
  ASSERT_TRUE(save_kubeconfig(context_, "second", config));
  EXPECT_EQ(backups().size(), 1u);
  EXPECT_EQ(files_.file(config), "second");

  // Changed by the user since: kept again, in the same second under a name
  // of its own.
  files_.add_file(config, "edited");
  ASSERT_TRUE(save_kubeconfig(context_, "third", config));
  const std::string second = first.substr(0, first.size() - 4) + "-2.bak";
  EXPECT_THAT(backups(), ::testing::UnorderedElementsAre(first, second));
  EXPECT_EQ(files_.file(second), "edited");
  EXPECT_EQ(files_.file(config), "third");

  // A copy that cannot be made stops the replacement: the file stays.
  files_.add_file(config, "edited again");
  files_.fail_create_new(second.substr(0, second.size() - 6) + "-3.bak",
                         base::ReplaceError{base::ReplaceStep::kCreate, EACCES});
  std::string failure = failure_of(save_kubeconfig(context_, "fourth", config));
  EXPECT_TRUE(failure.starts_with("write kubeconfig: cannot keep the existing file as "));
  EXPECT_TRUE(failure.ends_with(": " + base::os_error_text(EACCES))) << failure;
  EXPECT_EQ(files_.file(config), "edited again");
}

// The record of what this program wrote is read up to its bound: one too
// large to read says so in one line and counts as none, so the file it
// names as ours is kept all the same; the write records itself anew.
TEST_F(ContextFilesTest, ARecordTooLargeIsPassedOverAndTheKubeconfigKept) {
  const fs::path config = home_ / ".kube/config";
  const fs::path record = home_ / ".quillfen" / "kubeconfigs";
  ASSERT_TRUE(save_kubeconfig(context_, "ours", config));
  const std::string ours = *files_.file(record);
  files_.add_file(record, ours + std::string(kMaxWrittenRecordBytes, '#') + "\n");
  const std::size_t said = console_.err_text().size();

  ASSERT_TRUE(save_kubeconfig(context_, "next", config));
  const std::string err = console_.err_text().substr(said);
  EXPECT_TRUE(err.starts_with("⚠️ Ignored " + path_text(record) +
                              ": it is larger than 1 MiB\n" + "💾 Kept the previous kubeconfig as "))
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_EQ(files_.file(config), "next");
  EXPECT_EQ(files_.file(record)->find('#'), std::string::npos);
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

  // The first file that exists, else the last; no folder of the others made.
  environment_.set("KUBECONFIG",
                   std::string("/work/a/b/config") + base::kPathListSeparator + "/work/c");
  ASSERT_TRUE(save_current_cluster(context_, "k", "id"));
  EXPECT_EQ(files_.file("/work/c"), "k");
  EXPECT_FALSE(files_.is_directory("/work/a"));
  EXPECT_FALSE(files_.is_directory(home_ / ".kube"));
  files_.add_file("/work/a/b/config", "");
  ASSERT_TRUE(save_current_cluster(context_, "k2", "id"));
  EXPECT_EQ(files_.file("/work/a/b/config"), "k2");
  EXPECT_EQ(files_.file("/work/c"), "k");
}

TEST_F(ContextFilesTest, FailedStepsAreReturnedWithTheirCauseAndWriteNothing) {
  const fs::path config = home_ / ".kube/config";
  static const struct {
    const char* name;
    bool home;
    std::optional<std::string> kubeconfig;
    std::function<void(base::FakeFiles&)> prepare;
    std::string expected;
  } cases[] = {
      {"no KUBECONFIG and no home", false, std::nullopt, nullptr, "no home: "},
      // Empty means unset, as kubectl reads it.
      {"empty KUBECONFIG and no home", false, "", nullptr, "no home: "},
      {"a folder", true, "/work/a-directory",
       [](base::FakeFiles& files) { files.add_directory("/work/a-directory"); },
       "create kubeconfig: " + base::os_error_text(EISDIR)},
      {"a file where a folder belongs", true, "/work/plain-file/config",
       [](base::FakeFiles& files) { files.add_file("/work/plain-file", "x"); },
       "create kube dir: " + base::os_error_text(ENOTDIR)},
      {"a path refused", true, std::nullopt,
       [](base::FakeFiles& files) {
         files.fail_resolve(
             "/home/me/.kube/config",
             base::ReplaceError{base::ReplaceStep::kCreate, 0, "\"x\" is not a regular file"});
       },
       "create kubeconfig: \"x\" is not a regular file"},
      {"the folder not made", true, std::nullopt,
       [](base::FakeFiles& files) {
         files.fail_make_directories("/home/me/.kube", base::OsError{EACCES});
       },
       "create kube dir: " + base::os_error_text(EACCES)},
      {"the file not created", true, std::nullopt,
       [](base::FakeFiles& files) {
         files.fail_replace("/home/me/.kube/config",
                            base::ReplaceError{base::ReplaceStep::kCreate, EACCES});
       },
       "create kubeconfig: " + base::os_error_text(EACCES)},
      {"the file not written", true, std::nullopt,
       [](base::FakeFiles& files) {
         files.fail_replace("/home/me/.kube/config",
                            base::ReplaceError{base::ReplaceStep::kWrite, ENOSPC});
       },
       "write kubeconfig: " + base::os_error_text(ENOSPC)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeEnvironment environment;
    if (c.kubeconfig) environment.set("KUBECONFIG", *c.kubeconfig);
    base::CapturingConsole console;
    base::FakeFiles files(c.home ? std::optional<fs::path>(home_) : std::nullopt);
    if (c.prepare) c.prepare(files);
    StateContext context{console, files, clock_, environment};
    EXPECT_EQ(failure_of(save_current_cluster(context, "k", "id")), c.expected);
    EXPECT_EQ(console.err_text(), "");
    EXPECT_EQ(console.out_text(), "");
    for (const std::string& step : files.log()) {
      EXPECT_FALSE(step.starts_with("write ") || step.starts_with("create ")) << step;
    }
  }
}

TEST_F(ContextFilesTest, SavedIdStepsAfterTheKubeconfig) {
  // .quillfen as a plain file: the kubeconfig stays written, the id stops.
  files_.add_file(home_ / ".quillfen", "not a directory");
  EXPECT_EQ(failure_of(save_current_cluster(context_, "k", "id")),
            "create quillfen dir: " + base::os_error_text(ENOTDIR));
  EXPECT_EQ(files_.file(home_ / ".kube/config"), "k");

  // .quillfen/k8 that cannot be written: the write step stops.
  base::FakeFiles files(home_);
  files.fail_replace(home_ / ".quillfen" / "k8",
                     base::ReplaceError{base::ReplaceStep::kWrite, EIO});
  StateContext context{console_, files, clock_, environment_};
  EXPECT_EQ(failure_of(save_resource_id(context, "id")),
            "write resource id: " + base::os_error_text(EIO));
  EXPECT_EQ(files.file(home_ / ".quillfen" / "k8"), std::nullopt);

  // Without a home the kubeconfig from KUBECONFIG is saved and the id skipped.
  base::CapturingConsole quiet;
  base::FakeFiles homeless(std::nullopt);
  base::FakeEnvironment kubeconfig;
  kubeconfig.set("KUBECONFIG", "/work/kc");
  StateContext quiet_context{quiet, homeless, clock_, kubeconfig};
  ASSERT_TRUE(save_current_cluster(quiet_context, "k2", "id"));
  EXPECT_EQ(homeless.file("/work/kc"), "k2");
  EXPECT_EQ(homeless.log(), (std::vector<std::string>{"mkdir /work", "lock /work/kc.lock",
                                                      "write /work/kc", "unlock /work/kc.lock"}));
  EXPECT_EQ(quiet.out_text(), "✅ Kubeconfig saved to " + path_text("/work/kc") + "\n");
}

TEST_F(ContextFilesTest, WaitsForAnotherRunsLockAndGoesOnWithoutOne) {
  files_.hold_lock_elsewhere(home_ / ".quillfen/.lock");
  ASSERT_TRUE(save_current_cluster(context_, "k", "id"));
  EXPECT_EQ(console_.err_text(),
            "⏳ Waiting for another quillctl run to finish saving the current cluster...\n");

  // A lock that cannot be had holds nothing back: the files are written.
  base::FakeFiles files(home_);
  files.fail_lock(home_ / ".quillfen/.lock", base::OsError{EACCES});
  base::CapturingConsole console;
  StateContext context{console, files, clock_, environment_};
  ASSERT_TRUE(save_current_cluster(context, "k", "id"));
  EXPECT_EQ(files.file(home_ / ".kube/config"), "k");
  EXPECT_EQ(files.file(home_ / ".quillfen/k8"), "id");
  EXPECT_EQ(console.err_text(), "");
}

TEST_F(ContextFilesTest, ReadersTrimAndReportFailures) {
  static const struct {
    std::optional<std::string_view> content;  // nullopt: no file
    std::optional<std::string_view> id;       // nullopt: unreadable
    std::string error;                        // the read's cause
  } cases[] = {
      {"abc-123", "abc-123", ""},
      {"  abc-123\n", "abc-123", ""},
      {"\xe2\x80\x83"
       "abc\t\r\n",
       "abc", ""},  // em space is white space too
      {"", "", ""},
      {" \n\t", "", ""},
      {"bad\xff", std::nullopt, std::string(base::kNotUtf8Text)},
      {std::nullopt, std::nullopt, base::os_error_text(ENOENT)},
  };
  for (const auto& c : cases) {
    base::FakeFiles files(home_);
    if (c.content) files.add_file(home_ / ".quillfen" / "k8", *c.content);
    auto saved = read_saved_id(files);
    if (c.id) {
      ASSERT_TRUE(saved.ok());
      EXPECT_EQ(*saved, *c.id);
    } else {
      ASSERT_FALSE(saved.ok());
      EXPECT_EQ(saved.error().home, home_);
      EXPECT_EQ(saved.error().message, c.error);
    }
  }

  base::FakeFiles homeless(std::nullopt);
  auto without_home = read_saved_id(homeless);
  ASSERT_FALSE(without_home.ok());
  EXPECT_EQ(without_home.error().home, std::nullopt);
}

}  // namespace
}  // namespace quill::state
