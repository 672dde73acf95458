#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>
#include <vector>

#include "platform/env.h"
#include "term/text_forms.h"

namespace fs = std::filesystem;

namespace quill {
namespace {

// Owner-only: kubeconfigs, saved ids and credentials are nobody else's business.
constexpr mode_t kFileMode = 0600;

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

std::optional<ReplaceFailure> write_in_place(const fs::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, kFileMode);
  if (fd < 0) return ReplaceFailure{ReplaceStep::kCreate, errno};
  // A regular file ends up owner-only like a replaced one; not owning it
  // (the only reason this fails) does not stop the write.
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) (void)::fchmod(fd, kFileMode);
  bool ok = write_all(fd, content);
  int error = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) return ReplaceFailure{ReplaceStep::kWrite, error};
  return std::nullopt;
}

void sync_directory(const fs::path& dir) {
  // Makes the rename itself durable; a failure here loses nothing that the
  // rename did not already promise, so it is not reported.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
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
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(ReplaceStep::kCreate, errno);
  sync_directory(dir);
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
    return write_in_place(target, content);
  }
  auto failure = replace_atomically(target, content);
  // A file the user may write can sit in a directory they may not (a shared
  // read-only directory) or be mounted on its own (rename: EBUSY). Writing
  // it in place there still works, as it always did.
  if (failure && exists && failure->step == ReplaceStep::kCreate &&
      (failure->error == EACCES || failure->error == EPERM || failure->error == EBUSY)) {
    return write_in_place(target, content);
  }
  return failure;
}

std::optional<int> make_directories(const fs::path& dir) {
  if (dir.empty()) return std::nullopt;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ec.value();
  return std::nullopt;
}

std::variant<std::string, ReadFailure> read_text_file(const fs::path& path) {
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
      return ReadFailure{os_error_text(error)};
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return ReadFailure{std::string(kNotUtf8Text)};
  return text;
}

}  // namespace quill
