// Files in memory, for tests, after ninja's VirtualFileSystem: a test puts
// files and folders in place, makes an operation fail on a path with the
// error it chooses, runs the code under test against it, and reads back
// what was written and in which order. It behaves as the system's files do
// where callers can tell (a missing folder, a folder where a file belongs, a
// file that exists already), with none of their safety checks (those have
// tests of their own) and no links. Paths are kept in their normal form
// with forward slashes, as log() shows them. Not thread-safe. Test
// support: linked into the unit tests only, never into quillctl.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"

namespace quill::base {

class FakeFiles : public Files {
 public:
  /// A fake whose home directory is `home` (nothing: there is none); the
  /// home directory exists.
  explicit FakeFiles(std::optional<std::filesystem::path> home = std::filesystem::path("/home/me"));

  /// Puts a file holding `content` at `path`, and the folders above it.
  void add_file(const std::filesystem::path& path, std::string_view content);
  /// Puts a folder at `path`, and the folders above it.
  void add_directory(const std::filesystem::path& path);

  /// From now on, every such operation on `path` fails with `error`.
  void fail_status(const std::filesystem::path& path, StatError error);
  void fail_read(const std::filesystem::path& path, ReadError error);
  void fail_resolve(const std::filesystem::path& path, ReplaceError error);
  void fail_replace(const std::filesystem::path& path, ReplaceError error);
  void fail_create_new(const std::filesystem::path& path, ReplaceError error);
  void fail_make_directories(const std::filesystem::path& path, OsError error);
  void fail_lock(const std::filesystem::path& path, OsError error);
  /// Another run holds the lock on `path`: lock() calls its `on_wait`
  /// before it has it. For lock_by_creating(), whose lock is held while its
  /// file exists, the file is removed after `on_wait` (the holder is done);
  /// without this, a lock file in place fails it after `on_wait` with EEXIST.
  /// `meanwhile` runs while the other holder still has it, after `on_wait`.
  void hold_lock_elsewhere(const std::filesystem::path& path, std::function<void()> meanwhile = {});
  /// Once, right after the next read of `path`, runs `then` (a writer that
  /// changes the file between a read and the write that follows it).
  void after_read(const std::filesystem::path& path, std::function<void()> then);

  /// Returns the content of the file at `path`, or nothing.
  std::optional<std::string> file(const std::filesystem::path& path) const;
  /// Returns true iff a folder is at `path`.
  bool is_directory(const std::filesystem::path& path) const;
  /// Returns the paths of all files, sorted.
  std::vector<std::string> file_paths() const;
  /// Returns what was done to the files, in order, one entry each:
  /// "mkdir PATH", "write PATH" (a replacement), "create PATH" (a new
  /// file), "remove PATH", "lock PATH", "unlock PATH" (either kind of lock:
  /// lock_by_creating's file is there while it is held). add_file() is not
  /// logged.
  const std::vector<std::string>& log() const { return log_; }
  /// Forgets the entries of log() so far.
  void clear_log() { log_.clear(); }

  std::optional<std::filesystem::path> home() override;
  Expected<FileStatus, StatError> status(const std::filesystem::path& path) override;
  Expected<std::string, ReadError> read_bytes(const std::filesystem::path& path) override;
  Expected<std::string, ReadError> read_bytes_up_to(const std::filesystem::path& path,
                                                    std::size_t limit) override;
  Expected<std::string, ReadError> read_private(const std::filesystem::path& path,
                                                std::size_t limit) override;
  Expected<FileIdentity, OsError> identity(const std::filesystem::path& path) override;
  Expected<void, ReplaceError> replace_if_unchanged(const std::filesystem::path& path,
                                                    std::string_view content,
                                                    const FileIdentity& expected) override;
  Expected<std::filesystem::path, ReplaceError> resolve_for_writing(
      const std::filesystem::path& path) override;
  Expected<void, ReplaceError> replace(const std::filesystem::path& path,
                                       std::string_view content) override;
  Expected<void, ReplaceError> create_new(const std::filesystem::path& path,
                                          std::string_view content) override;
  Expected<void, OsError> make_directories(const std::filesystem::path& dir) override;
  Expected<std::filesystem::path, ReplaceError> make_private_directory(
      std::string_view prefix) override;
  Expected<std::unique_ptr<Lock>, OsError> lock(const std::filesystem::path& path,
                                                const std::function<void()>& on_wait) override;
  Expected<std::unique_ptr<Lock>, OsError> lock_by_creating(
      const std::filesystem::path& path, std::chrono::milliseconds patience,
      const std::function<void()>& on_wait) override;
  Expected<std::vector<std::string>, OsError> list_directory(
      const std::filesystem::path& dir) override;
  void remove(const std::filesystem::path& path) override;
  void remove_all(const std::filesystem::path& path) override;

 private:
  class FakeLock;
  class FakeCreatedLock;

  // Puts `content` at `key`: in place (the file keeps its identity) or as a
  // new file renamed over it.
  void store(const std::string& key, std::string_view content, bool in_place);
  void ran_read(const std::string& key);

  // The form a path is kept and shown in.
  static std::string key(const std::filesystem::path& path);
  // Why a file cannot go at `path` (its folder missing or a file), if so.
  std::optional<int> parent_problem(const std::string& path) const;
  void note(std::string_view what, const std::string& path) {
    log_.push_back(std::string(what) + " " + path);
  }

  std::optional<std::filesystem::path> home_;
  std::map<std::string, std::string> files_;
  // Per file: the inode it has and the count of its writes.
  std::map<std::string, std::pair<std::uint64_t, std::int64_t>> identities_;
  std::uint64_t next_inode_ = 1;
  std::map<std::string, std::function<void()>> after_read_;
  std::set<std::string> directories_;
  std::map<std::string, std::function<void()>> contended_locks_;
  std::map<std::string, StatError> status_failures_;
  std::map<std::string, ReadError> read_failures_;
  std::map<std::string, ReplaceError> resolve_failures_;
  std::map<std::string, ReplaceError> replace_failures_;
  std::map<std::string, ReplaceError> create_failures_;
  std::map<std::string, OsError> directory_failures_;
  std::map<std::string, OsError> lock_failures_;
  int private_directories_ = 0;
  std::vector<std::string> log_;
};

}  // namespace quill::base
