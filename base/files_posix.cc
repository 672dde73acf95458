#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/system_files.h"
#include "base/text_forms.h"

namespace fs = std::filesystem;

namespace quill::base {
namespace {

// Owner-only: kubeconfigs, saved ids and credentials are nobody else's business.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

// Links are followed at most this many times, as the kernel does (ELOOP).
constexpr int kMaxLinks = 40;

// Keeps temporary names within NAME_MAX even for long target names.
constexpr std::size_t kMaxTempStem = 200;

bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      // A write that makes no progress would loop forever.
      errno = EIO;
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A folder or link of this user's or root's: nobody else could have put it
// there or change it (root can do anything anyway).
bool owned_by_us_or_root(const struct stat& st) {
  return st.st_uid == ::geteuid() || st.st_uid == 0;
}

std::string shown(const fs::path& path) {
  return base::quoted(path.string());
}

ReplaceError refused(std::string reason) {
  return ReplaceError{ReplaceStep::kCreate, 0, std::move(reason)};
}

// Refuses a folder in which another user could swap the names we look at
// or write: one they own, or one that everybody may write without the
// sticky bit (which keeps each user's entries their own).
Expected<void, ReplaceError> check_folder(const fs::path& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  if (!owned_by_us_or_root(st)) return refused("folder " + shown(dir) + " belongs to another user");
  if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return refused("folder " + shown(dir) + " may be written by other users");
  }
  return {};
}

// The path's parts, with the root (if any) left out.
void push_parts(const fs::path& path, std::vector<std::string>& pending_reversed) {
  std::vector<std::string> parts;
  for (const fs::path& part : path.relative_path())
    parts.push_back(part.string());
  for (auto it = parts.rbegin(); it != parts.rend(); ++it)
    pending_reversed.push_back(*it);
}

}  // namespace

Expected<fs::path, ReplaceError> resolve_for_writing(const fs::path& path) {
  // The same errors a plain open would give for names without a file part.
  if (path.empty()) return ReplaceError{ReplaceStep::kCreate, ENOENT};
  fs::path resolved;
  if (path.is_absolute()) {
    resolved = "/";
  } else {
    std::error_code ec;
    resolved = fs::current_path(ec);
    if (ec) return ReplaceError{ReplaceStep::kCreate, ec.value()};
  }
  std::vector<std::string> pending;  // the parts still to walk, last first
  push_parts(path, pending);
  int links = 0;
  bool missing = false;  // `resolved` no longer names something that exists
  while (!pending.empty()) {
    std::string part = std::move(pending.back());
    pending.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // No link is left in `resolved`, so its parent is the real one.
      if (missing) return ReplaceError{ReplaceStep::kCreate, ENOENT};
      resolved = resolved.parent_path();
      continue;
    }
    fs::path candidate = resolved / part;
    if (missing) {
      resolved = std::move(candidate);
      continue;
    }
    struct stat st;
    if (::lstat(candidate.c_str(), &st) != 0) {
      // Missing, or not to be looked into (ENOTDIR, EACCES): the steps
      // that follow meet the same error and report it as their own.
      missing = true;
      resolved = std::move(candidate);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      resolved = std::move(candidate);
      continue;
    }
    // The link itself is what the user configured; replacing it with a
    // plain file would silently cut their setup. Links that another user
    // planted are not followed, as the kernel refuses them in shared
    // folders, and neither are links in folders others may change.
    if (++links > kMaxLinks) return ReplaceError{ReplaceStep::kCreate, ELOOP};
    if (!owned_by_us_or_root(st)) {
      return refused(shown(candidate) + " is a symbolic link that belongs to another user");
    }
    if (auto checked = check_folder(resolved); !checked) return std::move(checked).error();
    std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    ssize_t n = ::readlink(candidate.c_str(), buf.data(), buf.size());
    if (n < 0) return ReplaceError{ReplaceStep::kCreate, errno};
    fs::path target(std::string(buf.data(), static_cast<std::size_t>(n)));
    if (target.is_absolute()) resolved = "/";
    push_parts(target, pending);
  }
  // "dir/" names no file, and a folder is not one either.
  struct stat st;
  bool exists = !missing && ::lstat(resolved.c_str(), &st) == 0;
  if (path.filename().empty() || (exists && S_ISDIR(st.st_mode))) {
    return ReplaceError{ReplaceStep::kCreate, EISDIR};
  }
  if (exists && !S_ISREG(st.st_mode)) {
    // A pipe or a device is never opened for writing: a pipe of another
    // user's would receive the credentials, one of ours would hang the run.
    return refused(shown(resolved) + " is not a regular file");
  }
  // Another user's file is theirs: neither replaced nor written into.
  if (exists && st.st_uid != ::geteuid()) {
    return refused(shown(resolved) + " belongs to another user");
  }
  // The folder the file goes into, or the nearest one that exists, where
  // the missing ones will be made.
  fs::path dir = resolved.parent_path();
  while (!dir.empty() && ::lstat(dir.c_str(), &st) != 0 && dir != dir.parent_path()) {
    dir = dir.parent_path();
  }
  if (auto checked = check_folder(dir); !checked) return std::move(checked).error();
  return resolved;
}

namespace {

FileIdentity identity_of(const struct stat& st) {
  FileIdentity identity;
  identity.exists = true;
  identity.device = static_cast<std::uint64_t>(st.st_dev);
  identity.inode = static_cast<std::uint64_t>(st.st_ino);
  identity.size = static_cast<std::uint64_t>(st.st_size);
  identity.modified =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  identity.changed =
      static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return identity;
}

// Fails at kChanged unless the file at `path` is still `expected`.
Expected<void, ReplaceError> check_unchanged(const fs::path& path, const FileIdentity* expected) {
  if (expected == nullptr) return {};
  auto now = file_identity(path);
  if (!now) return ReplaceError{ReplaceStep::kCreate, now.error().number};
  if (*now != *expected)
    return ReplaceError{ReplaceStep::kChanged, 0, "the file changed meanwhile"};
  return {};
}

// Rewrites an existing regular file of the user's in place, for where it
// cannot be replaced by a rename. The space is reserved before the first
// byte changes, so a full disk or a quota leaves the old content whole.
Expected<void, ReplaceError> rewrite_in_place(const fs::path& path, std::string_view content,
                                              const FileIdentity* expected) {
  if (auto same = check_unchanged(path, expected); !same) return same;
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return ReplaceError{ReplaceStep::kCreate, errno};
  auto fail = [fd](ReplaceStep step, int error) {
    ::close(fd);
    return ReplaceError{step, error};
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(ReplaceStep::kCreate, errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return fail(ReplaceStep::kCreate, EPERM);
  if (::fchmod(fd, kFileMode) != 0) return fail(ReplaceStep::kCreate, errno);
  if (!content.empty()) {
    int reserved = ::posix_fallocate(fd, 0, static_cast<off_t>(content.size()));
    if (reserved != 0) return fail(ReplaceStep::kWrite, reserved);
  }
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n =
        ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(ReplaceStep::kWrite, n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0 || ::fsync(fd) != 0) {
    return fail(ReplaceStep::kWrite, errno);
  }
  if (::close(fd) != 0) return ReplaceError{ReplaceStep::kWrite, errno};
  return {};
}

Expected<void, ReplaceError> replace_atomically(const fs::path& path, std::string_view content,
                                                const FileIdentity* expected) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string stem = path.filename().string().substr(0, kMaxTempStem);
  std::string temp = (dir / ("." + stem + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return ReplaceError{ReplaceStep::kCreate, errno};

  auto fail = [&](ReplaceStep step, int error) {
    ::unlink(temp.c_str());
    return ReplaceError{step, error};
  };
  if (::fchmod(fd, kFileMode) != 0 || !write_all(fd, content) || ::fsync(fd) != 0) {
    int error = errno;
    ::close(fd);
    return fail(ReplaceStep::kWrite, error);
  }
  if (::close(fd) != 0) return fail(ReplaceStep::kWrite, errno);
  // The data is on disk before the rename, so after a crash the name holds
  // either the old or the new content, never a truncated file. The directory
  // is not synced: that would only make the new name durable sooner, and it
  // doubles the cost of saving a kubeconfig.
  if (auto same = check_unchanged(path, expected); !same) {
    ::unlink(temp.c_str());
    return same;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(ReplaceStep::kCreate, errno);
  return {};
}

}  // namespace

Expected<void, ReplaceError> replace_checked(const fs::path& path, std::string_view content,
                                             const FileIdentity* expected) {
  auto resolved = resolve_for_writing(path);
  if (!resolved) return std::move(resolved).error();
  const fs::path& target = *resolved;
  struct stat st;
  bool exists = ::lstat(target.c_str(), &st) == 0;
  auto replaced = replace_atomically(target, content, expected);
  // A file the user may write can sit in a directory they may not (a shared
  // read-only directory) or be mounted on its own (rename: EBUSY).
  if (!replaced && exists && replaced.error().step == ReplaceStep::kCreate &&
      (replaced.error().number == EACCES || replaced.error().number == EPERM ||
       replaced.error().number == EBUSY)) {
    return rewrite_in_place(target, content, expected);
  }
  return replaced;
}

Expected<FileIdentity, OsError> file_identity(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return FileIdentity{};
    return OsError{errno};
  }
  return identity_of(st);
}

Expected<std::vector<std::string>, OsError> list_directory(const fs::path& dir) {
  DIR* listing = ::opendir(dir.empty() ? "." : dir.c_str());
  if (listing == nullptr) return OsError{errno};
  std::vector<std::string> names;
  while (const struct dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

Expected<void, OsError> make_directories(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return OsError{ENOTDIR};
  }
  if (errno != ENOENT) return OsError{errno};
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto made = make_directories(parent); !made) return made;
  }
  // "a/b/" names the directory "a/b" once more: already made above.
  if (dir.filename().empty()) return {};
  if (::mkdir(dir.c_str(), kDirMode) != 0) {
    if (errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return {};  // made by a run beside this one
    }
    return OsError{errno};
  }
  // The umask may have taken bits away (or left some that mkdir was not given).
  if (::chmod(dir.c_str(), kDirMode) != 0) return OsError{errno};
  return {};
}

Expected<fs::path, ReplaceError> make_private_directory(std::string_view prefix) {
  std::error_code error;
  fs::path base = fs::temp_directory_path(error);
  if (error) base = "/tmp";
  // Absolute: a program given a path in it may change folders first.
  if (fs::path absolute = fs::absolute(base, error); !error) base = std::move(absolute);
  // Another user who may rename entries of the folder could swap ours for
  // theirs under the command's feet: the folder must be fit for a
  // kubeconfig. Links of ours in the way are resolved once, here.
  auto resolved = resolve_for_writing(base / (std::string(prefix) + "XXXXXX"));
  if (!resolved) return std::move(resolved).error();
  std::string name = resolved->string();
  // mkdtemp makes the directory 0700 and never one that existed.
  if (::mkdtemp(name.data()) == nullptr) return ReplaceError{ReplaceStep::kCreate, errno};
  return fs::path(name);
}

namespace {

// An exclusive flock() on an open file: closing the descriptor releases it.
class FileLock : public Files::Lock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() override { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

Expected<std::unique_ptr<Files::Lock>, OsError> lock_file(const fs::path& path,
                                                          const std::function<void()>& on_wait) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK,
                  kFileMode);
  if (fd < 0) return OsError{errno};
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int error = errno;
    ::close(fd);
    return OsError{error};
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return OsError{EINVAL};
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      int error = errno;
      ::close(fd);
      return OsError{error};
    }
    if (on_wait) on_wait();
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return OsError{error};
    }
  }
  return std::unique_ptr<Files::Lock>(std::make_unique<FileLock>(fd));
}

Expected<void, ReplaceError> create_new_file(const fs::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW,
                  kFileMode);
  if (fd < 0) return ReplaceError{ReplaceStep::kCreate, errno};
  if (::fchmod(fd, kFileMode) != 0 || !write_all(fd, content) || ::fsync(fd) != 0) {
    int error = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return ReplaceError{ReplaceStep::kWrite, error};
  }
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(path.c_str());
    return ReplaceError{ReplaceStep::kWrite, error};
  }
  return {};
}

namespace {

// Reads the open regular file `fd` (described by `st`) whole, never more
// than `limit` bytes, and closes it.
Expected<std::string, ReadError> read_open_file(int fd, const struct stat& st, std::size_t limit) {
  if (static_cast<std::uintmax_t>(st.st_size) > limit) {
    ::close(fd);
    return ReadError{larger_than_text(limit), true};
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return ReadError{os_error_text(error), true};
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same bound.
    if (static_cast<std::size_t>(n) > limit - text.size()) {
      ::close(fd);
      return ReadError{larger_than_text(limit), true};
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

Expected<std::string, ReadError> read_file_bytes(const fs::path& path, std::size_t limit) {
  // Non-blocking, so a pipe put where a file belongs cannot hold the run;
  // only a regular file is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return ReadError{os_error_text(errno)};
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int error = errno;
    ::close(fd);
    return ReadError{os_error_text(error), true};
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // A folder opens but cannot be read, as it always could not.
    if (S_ISDIR(st.st_mode)) return ReadError{os_error_text(EISDIR), true};
    return ReadError{std::string(kNotRegularFile)};
  }
  return read_open_file(fd, st, limit);
}

Expected<std::string, ReadError> read_private_file(const fs::path& path, std::size_t limit) {
  // The folders on the way and the file pass the rules of a write; the
  // file itself is then opened without following a link.
  auto resolved = resolve_for_writing(path);
  if (!resolved) return ReadError{failure_text(resolved.error())};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    int error = errno;
    return ReadError{error == ELOOP ? "it is a symbolic link" : os_error_text(error)};
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int error = errno;
    ::close(fd);
    return ReadError{os_error_text(error), true};
  }
  const char* refusal = nullptr;
  if (!S_ISREG(st.st_mode)) {
    refusal = "not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    refusal = "it belongs to another user";
  } else if ((st.st_mode & 07777) != kFileMode) {
    refusal = "it is not owner-only (mode 0600)";
  }
  if (refusal != nullptr) {
    ::close(fd);
    return ReadError{refusal, true};
  }
  return read_open_file(fd, st, limit);
}

}  // namespace quill::base
