#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/files.h"

namespace fs = std::filesystem;

namespace quill {
namespace {

// Resolving names for writing, in a fresh folder: links are followed as the
// system follows them, and where a name leads is what gets written.
class ResolveForWritingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quill-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = fs::canonical(tmpl);
    fs::create_directories(root_ / "dir/sub");
    std::ofstream(root_ / "dir/file") << "x";
    fs::create_symlink("dir/file", root_ / "rel-link");
    fs::create_symlink(root_ / "dir", root_ / "dir-link");
    fs::create_symlink("rel-link", root_ / "chain");
    fs::create_symlink("nowhere/new", root_ / "dangling");
    fs::create_symlink("loop", root_ / "loop");
    fs::create_symlink("../file", root_ / "dir/sub/up");
  }

  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
};

TEST_F(ResolveForWritingTest, FollowsLinksAsTheSystemDoes) {
  static const struct {
    const char* name;
    const char* resolved;  // below the test folder
  } cases[] = {
      {"dir/file", "dir/file"},
      {"rel-link", "dir/file"},
      {"chain", "dir/file"},
      {"dir-link/file", "dir/file"},
      {"dir-link/sub/../file", "dir/file"},  // ".." after a link: the link's target's parent
      {"dir/sub/up", "dir/file"},
      {"dangling", "nowhere/new"},  // a missing target is the file to create
      {"dir/new/deeper/kc", "dir/new/deeper/kc"},
      {"./dir/./file", "dir/file"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_for_writing(root_ / c.name);
    ASSERT_TRUE(resolved) << c.name;
    EXPECT_EQ(*resolved, root_ / c.resolved) << c.name;
  }
  // A relative name starts from the working folder.
  fs::path before = fs::current_path();
  fs::current_path(root_ / "dir");
  auto relative = resolve_for_writing("../rel-link");
  fs::current_path(before);
  ASSERT_TRUE(relative);
  EXPECT_EQ(*relative, root_ / "dir/file");
}

TEST_F(ResolveForWritingTest, RefusesWhatCannotBeAFileOfOurs) {
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink("fifo", root_ / "to-fifo");
  static const struct {
    const char* name;
    int error;  // or 0, and then `refusal` ends the text
    const char* refusal;
  } cases[] = {
      {"dir", EISDIR, ""},
      {"dir/", EISDIR, ""},
      {"missing/", EISDIR, ""},
      {"loop", ELOOP, ""},
      {"missing/../file", ENOENT, ""},
      {"fifo", 0, "/fifo\" is not a regular file"},
      {"to-fifo", 0, "/fifo\" is not a regular file"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_for_writing(root_ / c.name);
    ASSERT_FALSE(resolved) << c.name;
    const auto& failure = resolved.error();
    EXPECT_EQ(failure.step, ReplaceStep::kCreate) << c.name;
    EXPECT_EQ(failure.number, c.error) << c.name;
    EXPECT_TRUE(failure.refusal.ends_with(c.refusal)) << c.name << ": " << failure.refusal;
  }
  EXPECT_EQ(failure_text(resolve_for_writing("").error()), "No such file or directory");
}

TEST_F(ResolveForWritingTest, ReplacingNeverOpensAPipe) {
  // With a reader waiting, opening the pipe for writing would succeed and
  // the content would go to whoever reads.
  fs::path fifo = root_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto replaced = replace_file(fifo, "secret");
  char buf[16];
  EXPECT_EQ(::read(reader, buf, sizeof buf), 0);  // no writer came
  ::close(reader);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(failure_text(replaced.error()), "\"" + fifo.string() + "\" is not a regular file");

  auto read = read_file_bytes(fifo);  // no writer: a blocking open would wait for ever
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, kNotRegularFile);
}

TEST_F(ResolveForWritingTest, OwnersOfLinksAndFoldersDecide) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  constexpr uid_t kOther = 4242;
  fs::create_symlink(root_ / "dir/file", root_ / "theirs");
  ASSERT_EQ(::lchown((root_ / "theirs").c_str(), kOther, kOther), 0);
  fs::create_directories(root_ / "their-dir");
  ASSERT_EQ(::chown((root_ / "their-dir").c_str(), kOther, kOther), 0);
  fs::create_directories(root_ / "shared");
  ASSERT_EQ(::chmod((root_ / "shared").c_str(), 01777), 0);
  fs::create_directories(root_ / "open");
  ASSERT_EQ(::chmod((root_ / "open").c_str(), 0777), 0);
  fs::create_symlink(root_ / "dir/file", root_ / "open/mine");
  std::ofstream(root_ / "dir/their-file") << "theirs";
  ASSERT_EQ(::chown((root_ / "dir/their-file").c_str(), kOther, kOther), 0);

  static const struct {
    const char* name;
    const char* refusal;  // empty: accepted
  } cases[] = {
      {"theirs", "/theirs\" is a symbolic link that belongs to another user"},
      {"their-dir/kc", "/their-dir\" belongs to another user"},
      {"their-dir/new/kc", "/their-dir\" belongs to another user"},
      {"open/kc", "/open\" may be written by other users"},
      {"open/mine", "/open\" may be written by other users"},  // a link others may swap
      {"dir/their-file", "/dir/their-file\" belongs to another user"},
      {"shared/kc", ""},  // sticky: nobody else may replace our names there
  };
  for (const auto& c : cases) {
    auto resolved = resolve_for_writing(root_ / c.name);
    if (*c.refusal == '\0') {
      EXPECT_TRUE(resolved) << c.name;
      continue;
    }
    ASSERT_FALSE(resolved) << c.name;
    EXPECT_TRUE(resolved.error().refusal.ends_with(c.refusal))
        << c.name << ": " << resolved.error().refusal;
  }
}

}  // namespace
}  // namespace quill
