// Whole-file reads and replacements, the only way the program touches the
// user's files. A replacement never leaves a truncated file where a good one
// stood: the new content goes to a temporary file beside the target, is
// flushed to disk and then renamed over it. Callers reach them through
// Files; system_files() is one private class (files.cc) over each
// platform's operations (files_posix.cc, files_windows.cc; declared in
// system_files.h). On Windows
// "owner-only" is a DACL that grants the current user alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.h"

namespace quill::base {

/// The step of a replacement that failed, as callers report it.
enum class ReplaceStep {
  kCreate,   ///< The file (or its temporary sibling) could not be created or put in place.
  kWrite,    ///< The content could not be written or flushed.
  kChanged,  ///< The file was no longer the one expected; nothing was written.
};

/// Why a replacement failed: the step and the operating system's error
/// number, or the reason the file was refused.
struct ReplaceError {
  ReplaceError(ReplaceStep failed_step, int error_number, std::string reason = {})
      : step(failed_step), number(error_number), refusal(std::move(reason)) {}

  ReplaceStep step;
  int number;           ///< The system's error number; 0 when `refusal` says why.
  std::string refusal;  ///< Why the path was refused, shown in place of the error's text.
};

/// The text a message shows for `error`: its refusal, else the system's
/// text for its error number.
std::string failure_text(const ReplaceError& error);

/// An operating system's error number, from a step that has no other cause
/// to tell (making folders, taking a lock).
struct OsError {
  int number;
};

/// Who a file is and how it stood: two equal identities of one name mean
/// that nothing replaced, removed, created or wrote the file in between.
struct FileIdentity {
  bool exists = false;
  std::uint64_t device = 0;  ///< The device (POSIX) or volume serial number (Windows).
  std::uint64_t inode = 0;   ///< The inode (POSIX) or file index (Windows).
  std::uint64_t size = 0;
  std::int64_t modified = 0;  ///< The last write, in the system's finest unit.
  std::int64_t changed = 0;   ///< The last change of content or attributes, likewise.

  bool operator==(const FileIdentity&) const = default;
};

/// The message used when a file's bytes are not UTF-8 text.
inline constexpr std::string_view kNotUtf8Text = "file is not valid UTF-8 text";

/// The message used when a file to read is not a regular file (a pipe, a
/// device, a folder): it is never opened for reading, so it cannot hang a run.
inline constexpr std::string_view kNotRegularFile = "not a regular file";

/// Why a file could not be read: the operating system's text, kNotUtf8Text,
/// kNotRegularFile or larger_than_text().
struct ReadError {
  std::string message;
  bool opened = false;  ///< The file opened; reading it (or its text) failed.
};

/// The message used when a file is longer than `limit` bytes: "larger than
/// 16 MiB".
std::string larger_than_text(std::size_t limit);

/// What a path names, links followed.
struct FileStatus {
  enum class Type { kMissing, kRegular, kDirectory, kOther };
  Type type = Type::kMissing;
  std::uintmax_t size = 0;  ///< The size of a regular file.
};

/// Why a path could not be looked at: the system's text.
struct StatError {
  std::string message;
};

/// The user's files as the state layer and the commands reach them: their
/// home directory, reads, replacements, folders, locks and removals.
/// Abstract so that tests can run those callers against FakeFiles
/// (base/testing/fake_files.h) and see what they wrote; system_files() is
/// the real one, a private class over each platform's operations
/// (files_posix.cc, files_windows.cc).
class Files {
 public:
  /// A lock taken with lock() or lock_by_creating(), held until destroyed.
  class Lock {
   public:
    virtual ~Lock() = default;
  };

  virtual ~Files() = default;

  /// Returns the user's home directory (see home_directory()), or nothing.
  virtual std::optional<std::filesystem::path> home() = 0;
  /// Returns what `path` names, links followed (kMissing when nothing), or
  /// why it cannot be looked at.
  virtual Expected<FileStatus, StatError> status(const std::filesystem::path& path) = 0;
  /// Returns true iff something exists at `path`; false too when that
  /// cannot be told.
  bool exists(const std::filesystem::path& path);
  /// Reads the whole regular file at `path` as it is; anything else that
  /// exists there fails with kNotRegularFile without blocking.
  virtual Expected<std::string, ReadError> read_bytes(const std::filesystem::path& path) = 0;
  /// read_bytes() as UTF-8 text.
  Expected<std::string, ReadError> read_text(const std::filesystem::path& path);
  /// read_bytes(), but a file longer than `limit` bytes fails with
  /// larger_than_text(), told by its size before a byte is read, and is
  /// never read further than that.
  virtual Expected<std::string, ReadError> read_bytes_up_to(const std::filesystem::path& path,
                                                            std::size_t limit) = 0;
  /// Reads a private file of this user's as read_bytes_up_to does, but only
  /// when `path` leads (see resolve_for_writing) to a regular file of the
  /// user's, not through a link at its end, owner-only (POSIX: mode 0600),
  /// in a folder that passes the folder rule. Anything else fails, unread,
  /// with the reason.
  virtual Expected<std::string, ReadError> read_private(const std::filesystem::path& path,
                                                        std::size_t limit) = 0;
  /// Returns the identity of what `path` names, without following a link at
  /// its end (exists false when nothing is there), or the system's error
  /// number.
  virtual Expected<FileIdentity, OsError> identity(const std::filesystem::path& path) = 0;
  /// Resolves `path` for writing as the system would open it, following
  /// symbolic links, but refuses what another local user could have planted
  /// there: a link that belongs to another user (root aside), an existing
  /// file that is not a regular file or that belongs to another user, and a
  /// folder (the one that holds the file, or the nearest existing one, and
  /// each one holding a followed link) that another user (root aside) owns
  /// or that others may write without the sticky bit. Parts of the path
  /// that do not exist yet are kept as given. Returns the path to write
  /// (with no link left in its existing part) or the refusal, always at the
  /// kCreate step.
  virtual Expected<std::filesystem::path, ReplaceError> resolve_for_writing(
      const std::filesystem::path& path) = 0;
  /// Replaces the content of `path` with `content`, created owner-only
  /// (0600). The path is resolved with resolve_for_writing first, so a link
  /// of the user's keeps the link and replaces its target, and nothing
  /// planted by another user is followed or written (a pipe, a device,
  /// another user's link or file, a folder others may write). A regular
  /// file (or a missing one) is replaced atomically. An existing file whose
  /// directory refuses new entries (or that is a mount point) is rewritten
  /// in place with its space reserved first, so it is never left
  /// half-written. A permission change that fails is a failure too.
  virtual Expected<void, ReplaceError> replace(const std::filesystem::path& path,
                                               std::string_view content) = 0;
  /// replace(), but only while the file the path leads to is still
  /// `expected` (identity() of it, taken when it was read): that is checked
  /// right before the new file takes its place, and any difference fails at
  /// the kChanged step with nothing written.
  virtual Expected<void, ReplaceError> replace_if_unchanged(const std::filesystem::path& path,
                                                            std::string_view content,
                                                            const FileIdentity& expected) = 0;
  /// Creates `path` (which must not exist) owner-only with `content`,
  /// flushed to disk; removes it again when a step fails.
  virtual Expected<void, ReplaceError> create_new(const std::filesystem::path& path,
                                                  std::string_view content) = 0;
  /// Creates `dir` with its missing ancestors (an existing directory, or an
  /// empty path, is fine); each directory made is owner-only (0700)
  /// whatever the umask. Returns the operating system's error number on
  /// failure.
  virtual Expected<void, OsError> make_directories(const std::filesystem::path& dir) = 0;
  /// Creates a new directory of its own, owner-only (0700), in the system's
  /// temporary directory (TMPDIR), named `prefix` and a random part, and
  /// returns its path; never one that existed before. The temporary
  /// directory must pass the folder rule of resolve_for_writing() (not
  /// another user's, not writable by others without the sticky bit), else it
  /// is refused.
  virtual Expected<std::filesystem::path, ReplaceError> make_private_directory(
      std::string_view prefix) = 0;
  /// Takes an exclusive advisory lock on `path` (created owner-only when
  /// missing), waiting while another process holds it; `on_wait` runs once
  /// before such a wait. Returns the lock or the operating system's error
  /// number.
  virtual Expected<std::unique_ptr<Lock>, OsError> lock(const std::filesystem::path& path,
                                                        const std::function<void()>& on_wait) = 0;
  /// Takes a lock in kubectl's form: the file `path`, created exclusively
  /// (owner-only) by its taker and removed when the lock is destroyed,
  /// unless somebody replaced it meanwhile. While the file exists (another
  /// program holds it), tries again for up to `patience`, running `on_wait`
  /// once before the first wait; then fails with EEXIST.
  virtual Expected<std::unique_ptr<Lock>, OsError> lock_by_creating(
      const std::filesystem::path& path, std::chrono::milliseconds patience,
      const std::function<void()>& on_wait) = 0;
  /// Returns the names of what the folder `dir` holds ("." for an empty
  /// path), or the system's error number.
  virtual Expected<std::vector<std::string>, OsError> list_directory(
      const std::filesystem::path& dir) = 0;
  /// Removes the file at `path`; one that cannot be removed stays, unsaid.
  virtual void remove(const std::filesystem::path& path) = 0;
  /// Removes `path` and everything in it; what cannot be removed stays, unsaid.
  virtual void remove_all(const std::filesystem::path& path) = 0;
};

/// Returns the real files of this system.
Files& system_files();

}  // namespace quill::base
