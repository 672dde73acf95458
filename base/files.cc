// The parts of the file helpers that every platform shares.
#include "base/files.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/env.h"
#include "base/system_files.h"
#include "base/text_forms.h"

namespace fs = std::filesystem;

namespace quill::base {

std::string failure_text(const ReplaceError& error) {
  return error.refusal.empty() ? os_error_text(error.number) : error.refusal;
}

std::string larger_than_text(std::size_t limit) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (limit >= kMiB && limit % kMiB == 0)
    return "larger than " + std::to_string(limit / kMiB) + " MiB";
  return "larger than " + std::to_string(limit) + " bytes";
}

bool Files::exists(const fs::path& path) {
  auto found = status(path);
  return found && found->type != FileStatus::Type::kMissing;
}

Expected<std::string, ReadError> Files::read_text(const fs::path& path) {
  auto read = read_bytes(path);
  // The text of a read: its bytes, refused when they are not UTF-8.
  if (read && !is_valid_utf8(*read)) return ReadError{std::string(kNotUtf8Text), true};
  return read;
}

namespace {

// kubectl's lock: the file made by its holder, removed when released unless
// somebody replaced it meanwhile.
class CreatedLock : public Files::Lock {
 public:
  /// Holds the lock file `path` made as `identity` (nothing: unknown).
  CreatedLock(Files& files, fs::path path, std::optional<FileIdentity> identity)
      : files_(files), path_(std::move(path)), identity_(identity) {}
  CreatedLock(const CreatedLock&) = delete;
  CreatedLock& operator=(const CreatedLock&) = delete;

  ~CreatedLock() override {
    if (identity_) {
      // A lock that somebody removed and another program took since is theirs.
      auto now = files_.identity(path_);
      if (!now || *now != *identity_) return;
    }
    std::error_code ignored;
    fs::remove(path_, ignored);
  }

 private:
  Files& files_;
  fs::path path_;
  std::optional<FileIdentity> identity_;
};

}  // namespace

std::optional<fs::path> SystemFiles::home() {
  return home_directory();
}

Expected<FileStatus, StatError> SystemFiles::status(const fs::path& path) {
  std::error_code ec;
  fs::file_status found = fs::status(path, ec);
  // A missing folder on the way is missing too, but one that is a file
  // ("Not a directory") is an error to tell.
  if (ec && ec != std::errc::no_such_file_or_directory) return StatError{ec.message()};
  if (found.type() == fs::file_type::not_found) return FileStatus{};
  switch (found.type()) {
    case fs::file_type::regular: {
      std::uintmax_t size = fs::file_size(path, ec);
      if (ec) return StatError{ec.message()};
      return FileStatus{FileStatus::Type::kRegular, size};
    }
    case fs::file_type::directory:
      return FileStatus{FileStatus::Type::kDirectory, 0};
    default:
      return FileStatus{FileStatus::Type::kOther, 0};
  }
}

Expected<std::string, ReadError> SystemFiles::read_bytes(const fs::path& path) {
  return read_bytes_up_to(path, kNoReadLimit);
}

Expected<std::unique_ptr<Files::Lock>, OsError> SystemFiles::lock_by_creating(
    const fs::path& path, std::chrono::milliseconds patience,
    const std::function<void()>& on_wait) {
  // kubectl never waits for its lock; a short poll lets its write (a few
  // milliseconds) finish instead of failing the run.
  constexpr auto kPoll = std::chrono::milliseconds(50);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  bool waited = false;
  for (;;) {
    auto created = create_new(path, "");
    if (created) {
      // Without its identity the lock is still ours to remove.
      auto made = identity(path);
      return std::unique_ptr<Lock>(std::make_unique<CreatedLock>(
          *this, path, made ? std::optional<FileIdentity>(*made) : std::nullopt));
    }
    if (created.error().number != EEXIST) {
      return OsError{created.error().number != 0 ? created.error().number : EPERM};
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return OsError{EEXIST};
    if (!waited && on_wait) on_wait();
    waited = true;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kPoll, deadline - now));
  }
}

void SystemFiles::remove(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

void SystemFiles::remove_all(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

namespace {

// The files of this system: each operation is the platform's function of the
// same name (system_files.h).
class PlatformFiles final : public SystemFiles {
 public:
  Expected<std::string, ReadError> read_bytes_up_to(const fs::path& path,
                                                    std::size_t limit) override {
    return read_file_bytes(path, limit);
  }

  Expected<std::string, ReadError> read_private(const fs::path& path, std::size_t limit) override {
    return read_private_file(path, limit);
  }

  Expected<FileIdentity, OsError> identity(const fs::path& path) override {
    return file_identity(path);
  }

  Expected<fs::path, ReplaceError> resolve_for_writing(const fs::path& path) override {
    return base::resolve_for_writing(path);
  }

  Expected<void, ReplaceError> replace(const fs::path& path, std::string_view content) override {
    return replace_checked(path, content, nullptr);
  }

  Expected<void, ReplaceError> replace_if_unchanged(const fs::path& path, std::string_view content,
                                                    const FileIdentity& expected) override {
    return replace_checked(path, content, &expected);
  }

  Expected<void, ReplaceError> create_new(const fs::path& path, std::string_view content) override {
    return create_new_file(path, content);
  }

  Expected<void, OsError> make_directories(const fs::path& dir) override {
    return base::make_directories(dir);
  }

  Expected<fs::path, ReplaceError> make_private_directory(std::string_view prefix) override {
    return base::make_private_directory(prefix);
  }

  Expected<std::unique_ptr<Lock>, OsError> lock(const fs::path& path,
                                                const std::function<void()>& on_wait) override {
    return lock_file(path, on_wait);
  }

  Expected<std::vector<std::string>, OsError> list_directory(const fs::path& dir) override {
    return base::list_directory(dir);
  }
};

}  // namespace

Files& system_files() {
  // Never destroyed: a lock released as the program ends still reaches it.
  static PlatformFiles* const files = new PlatformFiles;
  return *files;
}

}  // namespace quill::base
