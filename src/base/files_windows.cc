/*
 * Writes, creates, reads and locks files through the Win32 API and reports failures as errno
 * numbers or as text made from them. A replacement first follows symbolic links and refuses
 * directories, then writes a temporary file beside the target, flushes and closes it, and moves it
 * over the old name. Files and directories created here get owner-only security attributes at the
 * moment of creation. A lock is an open handle kept as an integer, and it ends when that handle is
 * closed.
 */
#include <windows.h>

#include <cerrno>
#include <random>
#include <utility>

#include "base/env.h"
#include "base/files.h"
#include "base/text_forms.h"
#include "base/win32.h"

namespace fs = std::filesystem;

namespace quill {
namespace {

// Links are followed at most this many times, as on POSIX (ELOOP).
constexpr int kMaxLinks = 40;

// Keeps temporary names well within MAX_PATH's file-name part.
constexpr std::size_t kMaxTempStem = 200;

// A handle closed when it goes out of scope.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() { close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  // Closes the handle; false (with the error left in GetLastError) when
  // that fails.
  bool close() {
    if (!valid()) return true;
    // The member is emptied before CloseHandle runs, so the destructor cannot close the same
    // handle value a second time, when it might already name another object.
    bool ok = CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE)) != 0;
    return ok;
  }

 private:
  HANDLE handle_;
};

bool write_all(HANDLE file, std::string_view content) {
  while (!content.empty()) {
    // WriteFile takes a 32-bit length, so large content goes out in pieces of at most 1 GiB: 2.5
    // GiB becomes 1, 1 and 0.5. A plain cast would turn exactly 4 GiB into a length of 0.
    DWORD chunk = content.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(content.size());
    DWORD written = 0;
    if (!WriteFile(file, content.data(), chunk, &written, nullptr)) return false;
    if (written == 0) {
      SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    content.remove_prefix(written);
  }
  return true;
}

// Follows symbolic links from `path` to the file they finally name, which
// need not exist: the link is the user's setup and stays in place.
std::variant<fs::path, int> follow_links(fs::path path) {
  for (int i = 0; i < kMaxLinks; ++i) {
    std::error_code ec;
    if (!fs::is_symlink(path, ec)) return path;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return ec.value() == 0 ? EIO : EACCES;
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return ELOOP;
}

// Writes the whole content to a file that must not exist yet, owner-only.
std::optional<ReplaceFailure> write_new(const fs::path& path, std::string_view content) {
  win32::OwnerOnly owner_only;
  if (!owner_only.ok()) return ReplaceFailure{ReplaceStep::kCreate, win32::last_error_number()};
  // Sharing mode 0 keeps other openers out while the content is incomplete. CREATE_NEW fails on an
  // existing name, and that failure returns before the deletes below.
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, owner_only.attributes(), CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return ReplaceFailure{ReplaceStep::kCreate, win32::last_error_number()};
  if (!write_all(file.get(), content) || !FlushFileBuffers(file.get())) {
    // The error is read first, since the calls that follow may overwrite it. The close must come
    // before the delete: with sharing mode 0 the open handle would block DeleteFileW.
    int error = win32::last_error_number();
    file.close();
    DeleteFileW(path.c_str());
    return ReplaceFailure{ReplaceStep::kWrite, error};
  }
  if (!file.close()) {
    int error = win32::last_error_number();
    DeleteFileW(path.c_str());
    return ReplaceFailure{ReplaceStep::kWrite, error};
  }
  return std::nullopt;
}

std::string random_suffix() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  for (int i = 0; i < 8; ++i)
    out += kDigits[generator() % 36];
  return out;
}

std::optional<ReplaceFailure> replace_atomically(const fs::path& path, std::string_view content) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::wstring stem = path.filename().wstring().substr(0, kMaxTempStem);
  for (int attempt = 0;; ++attempt) {
    // The temporary sits in the target's directory so that the move is a rename within one volume.
    // With the longest stem its name has 1 + 200 + 5 + 8 = 214 characters.
    fs::path temp = dir / (L"." + stem + L".tmp-" + win32::widen(random_suffix()));
    auto failure = write_new(temp, content);
    // Only a name that is already taken is tried again, with a fresh suffix and at most 100 times
    // after the first try; other failures go straight to the caller.
    if (failure && failure->step == ReplaceStep::kCreate && failure->error == EEXIST &&
        attempt < 100) {
      continue;
    }
    if (failure) return failure;
    // The data is on disk before the move, and the move itself is written
    // through: the name holds the old or the new content, never a part.
    if (!MoveFileExW(temp.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      int error = win32::last_error_number();
      DeleteFileW(temp.c_str());
      return ReplaceFailure{ReplaceStep::kCreate, error};
    }
    return std::nullopt;
  }
}

}  // namespace

std::variant<fs::path, ReplaceFailure> resolve_for_writing(const fs::path& path) {
  auto followed = follow_links(path);
  if (const int* error = std::get_if<int>(&followed)) {
    return ReplaceFailure{ReplaceStep::kCreate, *error};
  }
  fs::path target = std::get<fs::path>(std::move(followed));
  if (target.filename().empty()) return ReplaceFailure{ReplaceStep::kCreate, EISDIR};
  DWORD attributes = GetFileAttributesW(target.c_str());
  // A missing target gives INVALID_FILE_ATTRIBUTES, which has all bits set, so without the first
  // test it would pass for a directory instead of a file to create.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return ReplaceFailure{ReplaceStep::kCreate, EISDIR};
  }
  return target;
}

std::optional<ReplaceFailure> replace_file(const fs::path& path, std::string_view content) {
  auto resolved = resolve_for_writing(path);
  if (auto* failure = std::get_if<ReplaceFailure>(&resolved)) return std::move(*failure);
  return replace_atomically(std::get<fs::path>(resolved), content);
}

std::optional<int> make_directories(const fs::path& dir) {
  if (dir.empty()) return std::nullopt;
  DWORD attributes = GetFileAttributesW(dir.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
    return ENOTDIR;
  }
  DWORD missing = GetLastError();
  if (missing != ERROR_FILE_NOT_FOUND && missing != ERROR_PATH_NOT_FOUND) {
    return win32::error_number(missing);
  }
  fs::path parent = dir.parent_path();
  // Parents are made first, and the recursion stops short of the root, which cannot be created.
  // For "a\b\" the parent is "a\b", so the recursive call does the work and the empty file name
  // below ends this one.
  if (!parent.empty() && parent != dir && parent != dir.root_path()) {
    if (auto error = make_directories(parent)) return error;
  }
  if (dir.filename().empty()) return std::nullopt;
  win32::OwnerOnly owner_only;
  if (!owner_only.ok()) return win32::last_error_number();
  if (!CreateDirectoryW(dir.c_str(), owner_only.attributes())) {
    DWORD error = GetLastError();
    attributes = GetFileAttributesW(dir.c_str());
    if (error == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return std::nullopt;  // made by a run beside this one
    }
    return win32::error_number(error);
  }
  return std::nullopt;
}

std::optional<ReplaceFailure> create_new_file(const fs::path& path, std::string_view content) {
  return write_new(path, content);
}

std::variant<FileLock, int> lock_file(const fs::path& path, const std::function<void()>& on_wait) {
  win32::OwnerOnly owner_only;
  if (!owner_only.ok()) return win32::last_error_number();
  // Full sharing lets other runs open the file while it is locked, so they meet in LockFileEx
  // rather than fail here with a sharing violation.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            owner_only.attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return win32::last_error_number();
  OVERLAPPED whole{};
  // The range may reach past the end of the file, so an empty one can be locked too. This first
  // try does not block, so on_wait runs just before a real wait and not at all when the lock is
  // free.
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                  &whole)) {
    DWORD error = GetLastError();
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
      CloseHandle(file);
      return win32::error_number(error);
    }
    if (on_wait) on_wait();
    whole = OVERLAPPED{};
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
      int number = win32::last_error_number();
      CloseHandle(file);
      return number;
    }
  }
  return FileLock(reinterpret_cast<std::intptr_t>(file));
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ != -1) CloseHandle(reinterpret_cast<HANDLE>(fd_));
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Closing the handle releases the lock.
FileLock::~FileLock() {
  if (fd_ != -1) CloseHandle(reinterpret_cast<HANDLE>(fd_));
}

std::variant<std::string, ReadFailure> read_file_bytes(const fs::path& path) {
  // FILE_FLAG_BACKUP_SEMANTICS lets a directory open as well; the read then fails, and the failure
  // says the path was opened.
  Handle file(CreateFileW(path.c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return ReadFailure{os_error_text(win32::last_error_number())};
  std::string text;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) {
      // A pipe whose writer has closed ends this way: it counts as the end of input, and the text
      // read so far is returned.
      if (GetLastError() == ERROR_BROKEN_PIPE) break;
      return ReadFailure{os_error_text(win32::last_error_number()), true};
    }
    if (n == 0) break;
    text.append(buf, n);
  }
  return text;
}

}  // namespace quill
