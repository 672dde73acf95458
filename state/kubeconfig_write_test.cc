/*
 * Runs the merge, the replacement and the removal of kubeconfig entries against files in memory
 * and checks what is left of the file, its lock and its copies. Other programs are played by hooks
 * in the fake files, which change the config while a lock is held or right after a read, so the
 * races come in a fixed order. Results are judged by the context names read back as YAML, or by
 * the whole text where nothing may change. Files and console belong to the fixture, so tests that
 * loop over cases clean up or measure from where the last case stopped.
 */
#include "state/kubeconfig_write.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "base/testing/capturing_console.h"
#include "base/testing/fake_environment.h"
#include "base/testing/fake_files.h"
#include "base/testing/fixed_clock.h"
#include "base/yaml.h"

namespace fs = std::filesystem;

namespace quill::state {
namespace {

// A write's outcome without what it answers on success.
base::Expected<void, ContextError> without_value(
    base::Expected<SavedKubeconfig, ContextError> written) {
  // The merge and the replacement answer with a SavedKubeconfig, the removal with nothing;
  // dropping the value gives all three one type for a shared table.
  if (!written) return std::move(written).error();
  return {};
}

// 2024-03-01T12:00:00Z.
constexpr std::int64_t kWriteTime = 1709294400;

// The service's kubeconfig of cluster c-1.
constexpr std::string_view kServiceKubeconfig =
    "apiVersion: v1\n"
    "kind: Config\n"
    "clusters:\n"
    "- cluster: {server: 'https://127.0.0.1:8443/k8s/c-1'}\n"
    "  name: c-1\n"
    "contexts:\n"
    "- context: {cluster: c-1, user: admin}\n"
    "  name: demo\n"
    "current-context: demo\n"
    "users:\n"
    "- name: admin\n"
    "  user: {token: secret}\n";

// The user's own kubeconfig, with `extra` contexts of theirs after `work`.
std::string users_file(std::string_view extra = "") {
  return "apiVersion: v1\n"
         "clusters:\n"
         "- cluster: {server: 'https://eks.example'}\n"
         "  name: eks\n"
         "contexts:\n"
         "- context: {cluster: eks, user: aws}\n"
         "  name: work\n" +
         std::string(extra) +
         "current-context: work\n"
         "kind: Config\n"
         "users:\n"
         "- name: aws\n"
         "  user: {token: theirs}\n";
}

// The names of the contexts of the kubeconfig `text`.
std::vector<std::string> contexts_of(const std::optional<std::string>& text) {
  std::vector<std::string> names;
  if (!text) return names;
  auto document = base::read_yaml(*text);
  // An unreadable text becomes a single made-up name, so the comparison with the expected names
  // fails and shows the parser's reason.
  if (!document) return {"unreadable: " + document.error().message};
  const base::YamlNode* contexts = document->find("contexts");
  if (contexts == nullptr) return names;
  for (const base::YamlNode& item : contexts->items)
    names.push_back(item.find("name")->text);
  return names;
}

// A merge, a replacement and delete's removal against files in memory,
// with KUBECONFIG unset, a clock that stands still and a console that keeps
// what they print.
class KubeconfigWriteTest : public ::testing::Test {
 public:
  base::Expected<SavedKubeconfig, ContextError> merge() {
    KubeconfigOptions options;
    options.merge = true;
    options.cluster_name = "demo";
    return save_cluster_kubeconfig(context_, kServiceKubeconfig, "c-1", config_, options);
  }

  // The kept copies, sorted.
  std::vector<std::string> copies() const {
    std::vector<std::string> found;
    for (const std::string& path : files_.file_paths()) {
      if (path.ends_with(".bak")) found.push_back(path);
    }
    return found;
  }

  // As the removal finds it: the home folder, then .kube/config.
  const fs::path config_ = fs::path("/home/me") / ".kube/config";
  // The += works on a copy of config_ and adds no separator, which gives
  // /home/me/.kube/config.lock. config_ has to be declared first, since this is initialised from
  // it.
  const fs::path lock_ = fs::path(config_) += ".lock";
  base::CapturingConsole console_;
  base::FakeFiles files_;
  base::FixedClock clock_{kWriteTime};
  base::FakeEnvironment environment_;
  // Holds references to the four members above, so it is declared after them and destroyed before
  // them.
  StateContext context_{console_, files_, clock_, environment_};
};

TEST_F(KubeconfigWriteTest, AWriterInTheMiddleOfAMergeLosesNothing) {
  const std::string added = users_file("- context: {cluster: eks, user: aws}\n  name: added\n");
  // The table is static and outlives the fixture, so its functions take the fixture as an
  // argument; a captured one would dangle if the test ran again in the same process.
  static const struct Case {
    const char* writer;
    // Sets up a writer of `added` that truncates the file first.
    std::function<void(KubeconfigWriteTest&, const std::string&)> start;
  } cases[] = {
      // kubectl truncates and writes under its lock: the merge waits for it.
      {"kubectl, under its lock",
       [](KubeconfigWriteTest& t, const std::string& text) {
         t.files_.add_file(t.lock_, "");
         t.files_.hold_lock_elsewhere(t.lock_, [&t, text] {
           t.files_.add_file(t.config_, "");
           t.files_.add_file(t.config_, text);
         });
       }},
      // One that takes no lock, truncating right after the merge read and
      // writing right after it read again: each change is seen before the
      // rename, and the merge reads once more.
      {"a writer without the lock",
       [](KubeconfigWriteTest& t, const std::string& text) {
         // The first read gets the old text, then the file is emptied; the second gets nothing,
         // then the full text arrives. A merge built on the first would lose `added`, one built on
         // the second would lose `work` too.
         t.files_.after_read(t.config_, [&t, text] {
           t.files_.add_file(t.config_, "");
           t.files_.after_read(t.config_, [&t, text] { t.files_.add_file(t.config_, text); });
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writer);
    files_.add_file(config_, users_file());
    c.start(*this, added);
    ASSERT_TRUE(merge());
    // The user's contexts keep their order and the merged one comes last.
    EXPECT_EQ(contexts_of(files_.file(config_)),
              (std::vector<std::string>{"work", "added", "quillfen-demo"}));
    // An empty lock file would read as "", so nullopt means the lock is gone and cannot block the
    // next writer.
    EXPECT_EQ(files_.file(lock_), std::nullopt);
    // copies() returns a list of its own, so files can be removed while looping over it.
    for (const std::string& copy : copies())
      files_.remove(copy);
    files_.remove(config_);
  }
}

TEST_F(KubeconfigWriteTest, AFileThatKeepsChangingIsLeftToItsWriter) {
  files_.add_file(config_, users_file());
  int writes = 0;
  // The writer registers itself again after each read, so it needs a name to refer to. It holds
  // `writes` and itself by reference, so the merge has to run while both are in scope.
  std::function<void()> writer = [&] {
    // The counter names the added context w1, w2 and so on, so each write differs from the one
    // before.
    files_.add_file(config_,
                    users_file("- context: {}\n  name: w" + std::to_string(++writes) + "\n"));
    files_.after_read(config_, writer);
  };
  files_.after_read(config_, writer);
  auto merged = merge();
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().step, ContextStep::kModeRefused);
  EXPECT_EQ(merged.error().message,
            "❌ Cannot merge into " + path_text(config_) +
                ": it changed each time it was read (another program keeps writing it)");
  // One write follows each hooked read, so this count shows that the merge stops at its limit and
  // does not retry forever.
  EXPECT_EQ(writes, kKubeconfigWriteAttempts);
  // The writer's last text is still there, so no merge result was put over it.
  EXPECT_EQ(contexts_of(files_.file(config_)),
            (std::vector<std::string>{"work", "w" + std::to_string(writes)}));
}

TEST_F(KubeconfigWriteTest, ALockThatStaysHeldStopsEachWriteWithOneLineNamingIt) {
  const std::string held =
      path_text(lock_) + " is held by another program; remove it if none is writing the file";
  // All three end in the same words about the lock. Merge and removal put their own refusal in
  // front and report kModeRefused; the replacement gives the bare message as a failed
  // kWriteKubeconfig.
  const struct {
    const char* write;
    std::function<base::Expected<void, ContextError>(KubeconfigWriteTest&)> run;
    ContextStep step;
    std::string cause_before;
  } cases[] = {
      {"merge", [](KubeconfigWriteTest& t) { return without_value(t.merge()); },
       ContextStep::kModeRefused, "❌ Cannot merge into " + path_text(config_) + ": "},
      {"replace",
       [](KubeconfigWriteTest& t) {
         return without_value(
             save_cluster_kubeconfig(t.context_, kServiceKubeconfig, "c-1", t.config_, kAsSent));
       },
       ContextStep::kWriteKubeconfig, ""},
      {"removal",
       [](KubeconfigWriteTest& t) { return forget_cluster_kubeconfig(t.context_, "c-1"); },
       ContextStep::kModeRefused,
       "❌ Cannot remove the entries of cluster c-1 from " + path_text(config_) + ": "},
  };
  // The file already holds a context of c-1, because the removal leaves a file without such
  // entries alone and would have no write to stop.
  const std::string ours =
      users_file("- context: {cluster: quillfen-c-1, user: quillfen-c-1}\n  name: quillfen-demo\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.write);
    files_.add_file(config_, ours);
    // Unlike the kubectl case above, no holder is set up, so nothing frees this lock while the
    // write waits.
    files_.add_file(lock_, "");
    // The console keeps the text of earlier cases; comparing only what follows this length proves
    // that each write prints one waiting line and nothing else.
    const std::size_t printed = console_.err_text().size();
    auto written = c.run(*this);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().step, c.step);
    EXPECT_EQ(written.error().message, c.cause_before + held);
    EXPECT_EQ(
        console_.err_text().substr(printed),
        "⏳ Waiting for " + path_text(lock_) + ": another program is writing the kubeconfig...\n");
    EXPECT_EQ(files_.file(config_), ours);
    EXPECT_EQ(files_.file(lock_), "");  // theirs: left in place
    // A refused write leaves no copy, which could otherwise push out an older one.
    EXPECT_EQ(copies(), std::vector<std::string>{});
  }
}

TEST_F(KubeconfigWriteTest, TheThreeNewestCopiesStay) {
  // Near misses of the copies' naming: no time stamp, a further extension, another file's name,
  // and a stamp split into 7 and 7 digits instead of 8 and 6.
  const std::vector<std::string> unrelated = {
      "/home/me/.kube/config.old.bak",
      "/home/me/.kube/config.20240101-000000.bak.txt",
      "/home/me/.kube/other.20200101-000000.bak",
      "/home/me/.kube/config.2024010-0000000.bak",
  };
  for (const std::string& path : unrelated)
    files_.add_file(path, "not ours");
  // With the copy the merge makes there are five, so two have to go: 20231231-235959 and the
  // 20240101-000000 without a number.
  for (const char* stamp :
       {"20231231-235959", "20240101-000000", "20240101-000000-2", "20240101-000000-10"}) {
    files_.add_file("/home/me/.kube/config." + std::string(stamp) + ".bak", "old copy");
  }
  files_.add_file(config_, users_file());
  ASSERT_TRUE(merge());
  std::vector<std::string> ours;
  for (const std::string& copy : copies()) {
    // copies() takes any name ending in .bak, which includes three of the unrelated files.
    if (std::find(unrelated.begin(), unrelated.end(), copy) == unrelated.end())
      ours.push_back(copy);
  }
  // The new one (March 2024), then the numbered ones of the same second,
  // the highest number newest.
  ASSERT_EQ(ours.size(), 3u) << ::testing::PrintToString(ours);
  // The list is sorted as text, where -10 comes before -2, so its order is not the order of age.
  EXPECT_EQ(ours[0], "/home/me/.kube/config.20240101-000000-10.bak");
  EXPECT_EQ(ours[1], "/home/me/.kube/config.20240101-000000-2.bak");
  // The prefix leaves the last digit of the day open: noon UTC on 1 March is 1 or 2 March in local
  // time, depending on the zone.
  EXPECT_TRUE(ours[2].starts_with("/home/me/.kube/config.2024030")) << ours[2];
  EXPECT_EQ(files_.file(ours[2]), users_file());
  for (const std::string& path : unrelated)
    EXPECT_EQ(files_.file(path), "not ours") << path;
}

TEST_F(KubeconfigWriteTest, AFileTooLargeForAKubeconfigIsToldByItsSize) {
  // The first line names our cluster, so a search of the text would find it; its 15 bytes put the
  // file over the limit.
  const std::string large = "# quillfen-c-1\n" + std::string(kMaxKubeconfigBytes, '#');
  files_.add_file(config_, large);
  // Told before a byte is read: a read would fail otherwise.
  files_.fail_read(config_, base::ReadError{"read", true});

  auto merged = merge();
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().message,
            "❌ Cannot merge into " + path_text(config_) + ": it is larger than 16 MiB");

  // Replacing has to keep a copy of the old file first, so the size stops it too, but as a failed
  // write and not as a refused mode.
  auto replaced = save_cluster_kubeconfig(context_, kServiceKubeconfig, "c-1", config_, kAsSent);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().step, ContextStep::kWriteKubeconfig);
  EXPECT_EQ(replaced.error().message,
            "cannot read the existing file to keep it: it is larger than 16 MiB");

  const std::size_t printed = console_.err_text().size();
  // The removal still succeeds here and only warns, whereas a held lock makes it fail.
  EXPECT_TRUE(forget_cluster_kubeconfig(context_, "c-1"));
  EXPECT_EQ(console_.err_text().substr(printed),
            "⚠️ Left " + path_text(config_) + " as it is: it is larger than 16 MiB\n");
  EXPECT_EQ(files_.file(config_), large);
}

TEST_F(KubeconfigWriteTest, RemovalTakesTheLockAndLeavesTheUsersOwnContexts) {
  files_.add_file(config_, users_file());
  ASSERT_TRUE(merge());
  std::string text = *files_.file(config_);
  // The user's own context for our cluster, made with kubectl.
  text.replace(text.find("current-context:"), 0,
               "- context: {cluster: quillfen-c-1, namespace: team-a, user: me}\n  name: keepme\n");
  files_.add_file(config_, text);
  // Drops the merge's own lock and write lines, so those found below come from the removal.
  files_.clear_log();
  ASSERT_TRUE(forget_cluster_kubeconfig(context_, "c-1"));
  // keepme stays although it points at our cluster: that alone does not make a context ours. Only
  // quillfen-demo goes.
  EXPECT_EQ(contexts_of(files_.file(config_)), (std::vector<std::string>{"work", "keepme"}));
  // The matcher asks that these lines are present, in any order and among others; it does not
  // check their sequence.
  EXPECT_THAT(files_.log(), ::testing::IsSupersetOf({"lock /home/me/.kube/config.lock",
                                                     "write /home/me/.kube/config",
                                                     "unlock /home/me/.kube/config.lock"}));
}

}  // namespace
}  // namespace quill::state
