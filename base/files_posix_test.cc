/*
 * Exercises the object behind `system_files()` against a real file system: where a name leads,
 * which files and folders are refused, and how replacing, locking and bounded or private reading
 * behave. Each test gets its own temporary tree of folders and links, adds the pipes, owners or
 * modes it needs, and compares the returned path, error or remaining files with what it expects.
 * Failures are checked by step and number, or by the end of their text, since the text before it
 * can hold the random folder name. The part that gives files to another user runs only as root.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "base/files.h"

namespace fs = std::filesystem;

namespace quill::base {
namespace {

// Resolving names for writing, in a fresh folder: links are followed as the
// system follows them, and where a name leads is what gets written.
class ResolveForWritingTest : public ::testing::Test {
 protected:
  // The links store their targets as written, so a relative one starts from the folder that holds
  // the link: `dir/sub/up` with target `../file` leads to `dir/file`. `chain` takes two hops,
  // through `rel-link`, and `loop` leads to itself.
  void SetUp() override {
    char tmpl[] = "/tmp/quill-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // The tests compare whole paths, and a resolved name has its links followed. If `/tmp` were
    // itself a link, an uncanonical root would make correct results look wrong.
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

  // `remove_all` deletes links without following them, so `dir-link` and `loop` do no harm here.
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
    auto resolved = system_files().resolve_for_writing(root_ / c.name);
    // This has to be a fatal check, because the next line dereferences the result.
    ASSERT_TRUE(resolved) << c.name;
    EXPECT_EQ(*resolved, root_ / c.resolved) << c.name;
  }
  // A relative name starts from the working folder.
  fs::path before = fs::current_path();
  fs::current_path(root_ / "dir");
  auto relative = system_files().resolve_for_writing("../rel-link");
  // The working folder belongs to the whole process, so it is put back before the fatal check
  // below. An early return would otherwise leave later tests in a folder that `TearDown` deletes.
  fs::current_path(before);
  ASSERT_TRUE(relative);
  // From `dir`, `../rel-link` is the link in the root, which leads on to `dir/file`. The result is
  // absolute even though the name given was relative.
  EXPECT_EQ(*relative, root_ / "dir/file");
}

TEST_F(ResolveForWritingTest, RefusesWhatCannotBeAFileOfOurs) {
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  // The expected text starts at the slash, `/fifo"`, so a message naming the link, `/to-fifo"`,
  // would not match. The refusal must name the pipe the link leads to.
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
    auto resolved = system_files().resolve_for_writing(root_ / c.name);
    ASSERT_FALSE(resolved) << c.name;
    const auto& failure = resolved.error();
    EXPECT_EQ(failure.step, ReplaceStep::kCreate) << c.name;
    EXPECT_EQ(failure.number, c.error) << c.name;
    // Rows with an error number have an empty `refusal`, and each text ends with the empty string,
    // so for them only the step and the number decide.
    EXPECT_TRUE(failure.refusal.ends_with(c.refusal)) << c.name << ": " << failure.refusal;
  }
  EXPECT_EQ(failure_text(system_files().resolve_for_writing("").error()),
            "No such file or directory");
}

TEST_F(ResolveForWritingTest, ReplacingNeverOpensAPipe) {
  // With a reader waiting, opening the pipe for writing would succeed and
  // the content would go to whoever reads.
  fs::path fifo = root_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // `O_NONBLOCK` lets the reading end open at once although there is no writer. A plain open would
  // wait here for one.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto replaced = system_files().replace(fifo, "secret");
  char buf[16];
  // Zero means end of file: no writer has the pipe open and nothing is left in it. Had the
  // replacement written to it, the six bytes of "secret" would be read here, and a writer still
  // holding it open without data would give -1.
  EXPECT_EQ(::read(reader, buf, sizeof buf), 0);  // no writer came
  ::close(reader);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(failure_text(replaced.error()), "\"" + fifo.string() + "\" is not a regular file");

  auto read = system_files().read_bytes(fifo);  // no writer: a blocking open would wait for ever
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, kNotRegularFile);
}

TEST_F(ResolveForWritingTest, OwnersOfLinksAndFoldersDecide) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  // `chown` takes a bare number, so no account with this id has to exist.
  constexpr uid_t kOther = 4242;
  fs::create_symlink(root_ / "dir/file", root_ / "theirs");
  // `lchown` changes the link itself. `chown` would follow it and give away `dir/file`, and the
  // case would then test the file's owner instead of the link's.
  ASSERT_EQ(::lchown((root_ / "theirs").c_str(), kOther, kOther), 0);
  fs::create_directories(root_ / "their-dir");
  ASSERT_EQ(::chown((root_ / "their-dir").c_str(), kOther, kOther), 0);
  fs::create_directories(root_ / "shared");
  // The mode is set in a separate call because the umask takes bits away from the mode a folder is
  // created with.
  ASSERT_EQ(::chmod((root_ / "shared").c_str(), 01777), 0);
  fs::create_directories(root_ / "open");
  ASSERT_EQ(::chmod((root_ / "open").c_str(), 0777), 0);
  fs::create_symlink(root_ / "dir/file", root_ / "open/mine");
  std::ofstream(root_ / "dir/their-file") << "theirs";
  ASSERT_EQ(::chown((root_ / "dir/their-file").c_str(), kOther, kOther), 0);

  // Each row differs from an accepted name in who owns or may write one thing on the way. In
  // `their-dir/new/kc` the folder `new` does not exist, so the nearest existing folder above it is
  // the one that counts.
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
    auto resolved = system_files().resolve_for_writing(root_ / c.name);
    if (*c.refusal == '\0') {
      EXPECT_TRUE(resolved) << c.name;
      continue;
    }
    ASSERT_FALSE(resolved) << c.name;
    EXPECT_TRUE(resolved.error().refusal.ends_with(c.refusal))
        << c.name << ": " << resolved.error().refusal;
  }
}

// Writes `text` to `path` in place, as kubectl does: truncated, then written.
void write_in_place(const fs::path& path, std::string_view text) {
  // Truncating keeps the same file under the name, so only its size, times or content can show the
  // change. The stream closes on return, so the text is in the file before the caller looks again.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST_F(ResolveForWritingTest, AReplacementChecksTheFileIsStillTheOneRead) {
  const fs::path file = root_ / "dir/file";
  auto read = system_files().identity(file);
  ASSERT_TRUE(read && read->exists);
  ASSERT_TRUE(system_files().replace_if_unchanged(file, "ours", *read));
  EXPECT_EQ(system_files().read_bytes(file).value(), "ours");

  // "ours" and "them" are both four bytes long, so the size cannot give away the second and third
  // writers.
  static const struct {
    const char* writer;
    std::function<void(const fs::path&)> write;
  } writers[] = {
      {"truncated", [](const fs::path& p) { write_in_place(p, ""); }},
      {"rewritten in place to the same size", [](const fs::path& p) { write_in_place(p, "them"); }},
      {"replaced by a rename",
       [](const fs::path& p) {
         // The other file lies beside the first one, so the rename stays within one file system
         // and puts a different file under the name.
         fs::path other = p.string() + ".new";
         write_in_place(other, "them");
         fs::rename(other, p);
       }},
      {"removed", [](const fs::path& p) { fs::remove(p); }},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.writer);
    // Each round starts again from known content and takes a new identity, because the writer
    // before it left a different file behind.
    write_in_place(file, "ours");
    auto before = system_files().identity(file);
    ASSERT_TRUE(before);
    // The clock's tick can be coarser than a quick write: wait one out.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    w.write(file);
    auto replaced = system_files().replace_if_unchanged(file, "merged", *before);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().step, ReplaceStep::kChanged);
    // After "removed" there is nothing to read, and `value_or` turns that into an empty text. The
    // point is that the merged content did not bring the file back.
    EXPECT_NE(system_files().read_bytes(file).value_or(""), "merged");
  }
  // A file that appeared where none was read.
  const fs::path fresh = root_ / "dir/fresh";
  auto missing = system_files().identity(fresh);
  // A missing file is a successful answer with `exists` false, not an error. That lets a caller
  // later demand that the file is still missing.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->exists);
  write_in_place(fresh, "them");
  auto replaced = system_files().replace_if_unchanged(fresh, "ours", *missing);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().step, ReplaceStep::kChanged);
  // All replacements above went into `dir`, so one listing covers the refused ones as well as the
  // one that succeeded.
  auto names = system_files().list_directory(root_ / "dir");
  ASSERT_TRUE(names);
  for (const auto& name : *names)
    EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;  // no temporary file left
}

TEST_F(ResolveForWritingTest, LocksInKubectlsFormAreFilesOfTheirHolder) {
  const fs::path lock = root_ / "dir/config.lock";
  int waits = 0;
  auto count = [&waits] { ++waits; };
  {
    // With no patience at all a free lock is still taken, and `count` is not called.
    auto held = system_files().lock_by_creating(lock, std::chrono::milliseconds(0), count);
    ASSERT_TRUE(held);
    struct stat st;
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Another taker waits its patience out, then fails.
    auto second = system_files().lock_by_creating(lock, std::chrono::milliseconds(100), count);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().number, EEXIST);
    // The first taker found the lock free and adds nothing. The second reports its wait once,
    // however often it tries within its 100 ms.
    EXPECT_EQ(waits, 1);
  }
  EXPECT_FALSE(fs::exists(lock));  // released

  // Released by its holder while another waits: that one has it then.
  std::ofstream(lock).close();
  std::thread holder([&lock] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fs::remove(lock);
  });
  // The 30 seconds are only an upper bound for slow machines; the wait ends soon after the holder
  // removes the file at about 200 ms.
  auto waited = system_files().lock_by_creating(lock, std::chrono::seconds(30), count);
  // Joined before the fatal check: returning from the test with a joinable thread would terminate
  // the program.
  holder.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(waits, 2);
  // Removed meanwhile and taken by somebody else: theirs stays.
  fs::remove(lock);
  // This is a new file under the old name. Releasing the lock must notice that it is not the one
  // it created, since removing by name alone would free somebody else's lock.
  std::ofstream(lock) << "theirs";
  { auto gone = std::move(*waited); }
  EXPECT_TRUE(fs::exists(lock));
}

TEST_F(ResolveForWritingTest, ABoundedReadIsToldTheSizeBeforeReading) {
  // Sparse: a gigabyte that takes no room, and must take no memory either.
  const fs::path large = root_ / "large";
  { std::ofstream(large).close(); }
  fs::resize_file(large, std::uintmax_t{1} << 30);
  auto read = system_files().read_bytes_up_to(large, 16 << 20);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "larger than 16 MiB");
  // Exactly 16777216 bytes against a limit of 16777216 is still read: the limit itself is allowed,
  // and only more than that is refused.
  fs::resize_file(large, 16 << 20);
  EXPECT_EQ(system_files().read_bytes_up_to(large, 16 << 20).value().size(), std::size_t{16} << 20);
  EXPECT_EQ(system_files().read_bytes_up_to(large, 1000).error().message, "larger than 1000 bytes");
}

TEST_F(ResolveForWritingTest, APrivateFileIsReadOnlyWhenItIsOneOfOursAndOwnerOnly) {
  auto put = [&](const char* name, mode_t mode) {
    fs::path path = root_ / name;
    write_in_place(path, "secret");
    // Not an `ASSERT_`, because those return without a value and this lambda returns the path. The
    // explicit `chmod` makes the mode exact whatever the umask is.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  };
  put("dir/ours", 0600);
  put("dir/open", 0644);
  ::symlink("ours", (root_ / "dir/link").c_str());
  ASSERT_EQ(::mkfifo((root_ / "dir/fifo").c_str(), 0600), 0);
  fs::create_directories(root_ / "shared");
  ASSERT_EQ(::chmod((root_ / "shared").c_str(), 0777), 0);
  // The file itself would pass, being owner-only and the user's own, so the refusal can only come
  // from its folder. Likewise `dir/link` leads to a file that is accepted under its own name.
  put("shared/ours", 0600);
  static const struct {
    const char* name;
    const char* refusal;  // the end of it; empty: read
  } cases[] = {
      {"dir/ours", ""},
      {"dir/open", "it is not owner-only (mode 0600)"},
      {"dir/link", "it is a symbolic link"},
      {"dir/fifo", "is not a regular file"},
      {"shared/ours", "/shared\" may be written by other users"},
      {"dir/missing", "No such file or directory"},
  };
  for (const auto& c : cases) {
    // The limit is far above the six bytes of "secret", so size plays no part in these cases.
    auto read = system_files().read_private(root_ / c.name, 1024);
    if (*c.refusal == '\0') {
      ASSERT_TRUE(read) << c.name << ": " << read.error().message;
      EXPECT_EQ(*read, "secret") << c.name;
      continue;
    }
    ASSERT_FALSE(read) << c.name;
    EXPECT_TRUE(read.error().message.ends_with(c.refusal))
        << c.name << ": " << read.error().message;
  }
  // A plain return rather than `GTEST_SKIP`, which would report the whole test as skipped although
  // the cases above have run.
  if (::geteuid() != 0) return;  // giving a file to another user needs root
  fs::path theirs = put("dir/theirs", 0600);
  // The mode stays 0600 and root could open the file anyway, so only a check of the owner can
  // refuse it.
  ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
  auto read = system_files().read_private(theirs, 1024);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().message.ends_with("belongs to another user")) << read.error().message;
}

}  // namespace
}  // namespace quill::base
