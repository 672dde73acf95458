#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/text_forms.h"

namespace fs = std::filesystem;

namespace quill {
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

// Follows symbolic links from `path` to the file they finally name, which
// need not exist. The link itself is what the user configured; replacing it
// with a plain file would silently cut their setup.
std::variant<fs::path, int> follow_links(fs::path path) {
  for (int i = 0; i < kMaxLinks; ++i) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return errno;
    fs::path target(std::string(buf.data(), static_cast<std::size_t>(n)));
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return ELOOP;
}

// Writes a device or pipe (which cannot be renamed over) as it is.
std::optional<ReplaceFailure> write_to_device(const fs::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, kFileMode);
  if (fd < 0) return ReplaceFailure{ReplaceStep::kCreate, errno};
  bool ok = write_all(fd, content);
  int error = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) return ReplaceFailure{ReplaceStep::kWrite, error};
  return std::nullopt;
}

// Rewrites an existing regular file of the user's in place, for where it
// cannot be replaced by a rename. The space is reserved before the first
// byte changes, so a full disk or a quota leaves the old content whole.
std::optional<ReplaceFailure> rewrite_in_place(const fs::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return ReplaceFailure{ReplaceStep::kCreate, errno};
  auto fail = [fd](ReplaceStep step, int error) {
    ::close(fd);
    return ReplaceFailure{step, error};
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
  if (::close(fd) != 0) return ReplaceFailure{ReplaceStep::kWrite, errno};
  return std::nullopt;
}

std::optional<ReplaceFailure> replace_atomically(const fs::path& path, std::string_view content) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string stem = path.filename().string().substr(0, kMaxTempStem);
  std::string temp = (dir / ("." + stem + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return ReplaceFailure{ReplaceStep::kCreate, errno};

  auto fail = [&](ReplaceStep step, int error) {
    ::unlink(temp.c_str());
    return ReplaceFailure{step, error};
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
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(ReplaceStep::kCreate, errno);
  return std::nullopt;
}

}  // namespace

std::optional<ReplaceFailure> replace_file(const fs::path& path, std::string_view content) {
  auto followed = follow_links(path);
  if (const int* error = std::get_if<int>(&followed)) {
    return ReplaceFailure{ReplaceStep::kCreate, *error};
  }
  const fs::path& target = std::get<fs::path>(followed);
  struct stat st;
  bool exists = ::stat(target.c_str(), &st) == 0;
  // Names without a file part ("" or "dir/") and existing files that are
  // not regular ones go through a plain open, which reports them properly.
  if (target.filename().empty() || (exists && !S_ISREG(st.st_mode))) {
    return write_to_device(target, content);
  }
  // Another user's file is theirs: neither replaced nor written into.
  if (exists && st.st_uid != ::geteuid()) return ReplaceFailure{ReplaceStep::kCreate, EPERM};
  auto failure = replace_atomically(target, content);
  // A file the user may write can sit in a directory they may not (a shared
  // read-only directory) or be mounted on its own (rename: EBUSY).
  if (failure && exists && failure->step == ReplaceStep::kCreate &&
      (failure->error == EACCES || failure->error == EPERM || failure->error == EBUSY)) {
    return rewrite_in_place(target, content);
  }
  return failure;
}

std::optional<int> make_directories(const fs::path& dir) {
  if (dir.empty()) return std::nullopt;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return ENOTDIR;
  }
  if (errno != ENOENT) return errno;
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto error = make_directories(parent)) return error;
  }
  // "a/b/" names the directory "a/b" once more: already made above.
  if (dir.filename().empty()) return std::nullopt;
  if (::mkdir(dir.c_str(), kDirMode) != 0) {
    if (errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return std::nullopt;  // made by a run beside this one
    }
    return errno;
  }
  // The umask may have taken bits away (or left some that mkdir was not given).
  if (::chmod(dir.c_str(), kDirMode) != 0) return errno;
  return std::nullopt;
}

std::variant<FileLock, int> lock_file(const fs::path& path, const std::function<void()>& on_wait) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, kFileMode);
  if (fd < 0) return errno;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      int error = errno;
      ::close(fd);
      return error;
    }
    if (on_wait) on_wait();
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return error;
    }
  }
  return FileLock(fd);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(static_cast<int>(fd_));
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Closing the descriptor releases the lock.
FileLock::~FileLock() {
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
}

std::optional<ReplaceFailure> create_new_file(const fs::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, kFileMode);
  if (fd < 0) return ReplaceFailure{ReplaceStep::kCreate, errno};
  if (::fchmod(fd, kFileMode) != 0 || !write_all(fd, content) || ::fsync(fd) != 0) {
    int error = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return ReplaceFailure{ReplaceStep::kWrite, error};
  }
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(path.c_str());
    return ReplaceFailure{ReplaceStep::kWrite, error};
  }
  return std::nullopt;
}

std::variant<std::string, ReadFailure> read_file_bytes(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return ReadFailure{os_error_text(errno)};
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return ReadFailure{os_error_text(error), true};
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace quill
