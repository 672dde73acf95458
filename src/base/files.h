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
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quill {

/// The step of a replacement that failed, as callers report it.
enum class ReplaceStep {
  kCreate,  ///< The file (or its temporary sibling) could not be created or put in place.
  kWrite,   ///< The content could not be written or flushed.
};

/// Why a replacement failed: the step and the operating system's error number.
struct ReplaceFailure {
  ReplaceStep step;
  int error;
};

/// Replaces the content of `path` with `content`, created owner-only (0600).
/// A regular file (or a missing one) is replaced atomically; a symbolic link
/// keeps the link and replaces its target; anything else that exists (a
/// device such as /dev/full, a pipe) is opened and written in place, since
/// renaming over it would swap the device itself. An existing file whose
/// directory refuses new entries (or that is a mount point) is rewritten in
/// place with its space reserved first, so it is never left half-written.
/// An existing regular file of another user is refused (EPERM), as is a
/// permission change that fails. Returns the failure, if any.
std::optional<ReplaceFailure> replace_file(const std::filesystem::path& path,
                                           std::string_view content);

/// Creates `dir` with its missing ancestors (an existing directory, or an
/// empty path, is fine); each directory made is owner-only (0700) whatever
/// the umask. Returns the operating system's error number on failure.
std::optional<int> make_directories(const std::filesystem::path& dir);

/// Creates `path` (which must not exist) owner-only with `content`, flushed
/// to disk; removes it again when a step fails.
std::optional<ReplaceFailure> create_new_file(const std::filesystem::path& path,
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
std::variant<FileLock, int> lock_file(const std::filesystem::path& path,
                                      const std::function<void()>& on_wait);

/// The message used when a file's bytes are not UTF-8 text.
inline constexpr std::string_view kNotUtf8Text = "file is not valid UTF-8 text";

/// Why a file could not be read: the operating system's text, or kNotUtf8Text.
struct ReadFailure {
  std::string message;
  bool opened = false;  ///< The file opened; reading it (or its text) failed.
};

/// Reads the whole file at `path` as it is.
std::variant<std::string, ReadFailure> read_file_bytes(const std::filesystem::path& path);

/// Reads the whole file at `path` as UTF-8 text.
std::variant<std::string, ReadFailure> read_text_file(const std::filesystem::path& path);

}  // namespace quill
