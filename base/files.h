// Whole-file reads and replacements, the only way the program touches the
// user's files. A replacement never leaves a truncated file where a good one
// stood: the new content goes to a temporary file beside the target, is
// flushed to disk and then renamed over it. One implementation per platform
// (files_posix.cc, files_windows.cc); on Windows "owner-only" is a DACL
// that grants the current user alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/expected.h"

namespace quill {

/// The step of a replacement that failed, as callers report it.
enum class ReplaceStep {
  kCreate,  ///< The file (or its temporary sibling) could not be created or put in place.
  kWrite,   ///< The content could not be written or flushed.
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

/// Resolves `path` for writing as the system would open it, following
/// symbolic links, but refuses what another local user could have planted
/// there: a link that belongs to another user (root aside), an existing file
/// that is not a regular file or that belongs to another user, and a folder
/// (the one that holds the file, or the nearest existing one, and each one
/// holding a followed link) that another user (root aside) owns or that
/// others may write without the sticky bit. Parts of the path that do not
/// exist yet are kept as given. Returns the path to write (with no link
/// left in its existing part) or the refusal, always at the kCreate step.
Expected<std::filesystem::path, ReplaceError> resolve_for_writing(
    const std::filesystem::path& path);

/// Replaces the content of `path` with `content`, created owner-only (0600).
/// The path is resolved with resolve_for_writing first, so a link of the
/// user's keeps the link and replaces its target, and nothing planted by
/// another user is followed or written (a pipe, a device, another user's
/// link or file, a folder others may write). A regular file (or a missing
/// one) is replaced atomically. An existing file whose directory refuses
/// new entries (or that is a mount point) is rewritten in place with its
/// space reserved first, so it is never left half-written. A permission
/// change that fails is a failure too. Returns the failure, if any.
Expected<void, ReplaceError> replace_file(const std::filesystem::path& path,
                                          std::string_view content);

/// Creates `dir` with its missing ancestors (an existing directory, or an
/// empty path, is fine); each directory made is owner-only (0700) whatever
/// the umask. Returns the operating system's error number on failure.
Expected<void, OsError> make_directories(const std::filesystem::path& dir);

/// Creates a new directory of its own, owner-only (0700), in the system's
/// temporary directory (TMPDIR), named `prefix` and a random part, and
/// returns its path; never one that existed before. The temporary directory
/// must pass the folder rule of resolve_for_writing() (not another user's,
/// not writable by others without the sticky bit), else it is refused.
Expected<std::filesystem::path, ReplaceError> make_private_directory(std::string_view prefix);

/// Creates `path` (which must not exist) owner-only with `content`, flushed
/// to disk; removes it again when a step fails.
Expected<void, ReplaceError> create_new_file(const std::filesystem::path& path,
                                             std::string_view content);

/// An exclusive advisory lock on a file, held until destroyed.
class FileLock {
 public:
  /// Takes over `handle`: a file descriptor, or a Windows file handle.
  explicit FileLock(std::intptr_t handle) : fd_(handle) {}
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();

 private:
  std::intptr_t fd_;
};

/// Takes an exclusive lock on `path` (created owner-only when missing),
/// waiting while another process holds it; `on_wait` runs once before such
/// a wait. Returns the lock or the operating system's error number.
Expected<FileLock, OsError> lock_file(const std::filesystem::path& path,
                                      const std::function<void()>& on_wait);

/// The message used when a file's bytes are not UTF-8 text.
inline constexpr std::string_view kNotUtf8Text = "file is not valid UTF-8 text";

/// The message used when a file to read is not a regular file (a pipe, a
/// device, a folder): it is never opened for reading, so it cannot hang a run.
inline constexpr std::string_view kNotRegularFile = "not a regular file";

/// Why a file could not be read: the operating system's text, kNotUtf8Text
/// or kNotRegularFile.
struct ReadError {
  std::string message;
  bool opened = false;  ///< The file opened; reading it (or its text) failed.
};

/// Reads the whole regular file at `path` as it is; anything else that
/// exists there fails with kNotRegularFile without blocking.
Expected<std::string, ReadError> read_file_bytes(const std::filesystem::path& path);

/// Reads the whole file at `path` as UTF-8 text.
Expected<std::string, ReadError> read_text_file(const std::filesystem::path& path);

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
/// home directory, and the reads, replacements, folders, locks and removals
/// above. Abstract so that tests can run those callers against FakeFiles
/// (base/fake_files.h) and see what they wrote; system_files() is the real
/// one, whose every operation is the function of this header it names.
class Files {
 public:
  /// A lock taken with lock(), held until destroyed.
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
  /// read_file_bytes().
  virtual Expected<std::string, ReadError> read_bytes(const std::filesystem::path& path) = 0;
  /// read_text_file(): read_bytes() as UTF-8 text.
  Expected<std::string, ReadError> read_text(const std::filesystem::path& path);
  /// resolve_for_writing().
  virtual Expected<std::filesystem::path, ReplaceError> resolve_for_writing(
      const std::filesystem::path& path) = 0;
  /// replace_file().
  virtual Expected<void, ReplaceError> replace(const std::filesystem::path& path,
                                               std::string_view content) = 0;
  /// create_new_file().
  virtual Expected<void, ReplaceError> create_new(const std::filesystem::path& path,
                                                  std::string_view content) = 0;
  /// make_directories().
  virtual Expected<void, OsError> make_directories(const std::filesystem::path& dir) = 0;
  /// make_private_directory().
  virtual Expected<std::filesystem::path, ReplaceError> make_private_directory(
      std::string_view prefix) = 0;
  /// lock_file().
  virtual Expected<std::unique_ptr<Lock>, OsError> lock(const std::filesystem::path& path,
                                                        const std::function<void()>& on_wait) = 0;
  /// Removes the file at `path`; one that cannot be removed stays, unsaid.
  virtual void remove(const std::filesystem::path& path) = 0;
  /// Removes `path` and everything in it; what cannot be removed stays, unsaid.
  virtual void remove_all(const std::filesystem::path& path) = 0;
};

/// Returns the real files of this system.
Files& system_files();

}  // namespace quill
