// The parts of the file helpers that every platform shares.
#include "base/files.h"

#include <system_error>
#include <thread>

#include "base/env.h"
#include "base/text_forms.h"

namespace fs = std::filesystem;

namespace quill {

std::string failure_text(const ReplaceError& error) {
  return error.refusal.empty() ? os_error_text(error.number) : error.refusal;
}

std::string larger_than_text(std::size_t limit) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (limit >= kMiB && limit % kMiB == 0)
    return "larger than " + std::to_string(limit / kMiB) + " MiB";
  return "larger than " + std::to_string(limit) + " bytes";
}

Expected<CreatedLock, OsError> lock_by_creating(const fs::path& path,
                                                std::chrono::milliseconds patience,
                                                const std::function<void()>& on_wait) {
  // kubectl never waits for its lock; a short poll lets its write (a few
  // milliseconds) finish instead of failing the run.
  constexpr auto kPoll = std::chrono::milliseconds(50);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  bool waited = false;
  for (;;) {
    auto created = create_new_file(path, "");
    if (created) {
      // Without its identity the lock is still ours to remove.
      auto identity = file_identity(path);
      return CreatedLock(path, identity ? std::optional<FileIdentity>(*identity) : std::nullopt);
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

CreatedLock::CreatedLock(CreatedLock&& other) noexcept
    : path_(std::move(other.path_)),
      identity_(other.identity_),
      held_(std::exchange(other.held_, false)) {}

CreatedLock& CreatedLock::operator=(CreatedLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    identity_ = other.identity_;
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

CreatedLock::~CreatedLock() {
  release();
}

void CreatedLock::release() {
  if (!std::exchange(held_, false)) return;
  if (identity_) {
    // A lock that somebody removed and another program took since is theirs.
    auto now = file_identity(path_);
    if (!now || *now != *identity_) return;
  }
  std::error_code ignored;
  fs::remove(path_, ignored);
}

namespace {

// The text of a read: its bytes, refused when they are not UTF-8.
Expected<std::string, ReadError> as_text(Expected<std::string, ReadError> read) {
  if (read && !is_valid_utf8(*read)) return ReadError{std::string(kNotUtf8Text), true};
  return read;
}

// Each operation is the free function of the same name; those are
// implemented per platform.
class SystemFiles : public Files {
 public:
  std::optional<fs::path> home() override { return home_directory(); }

  Expected<FileStatus, StatError> status(const fs::path& path) override {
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

  Expected<std::string, ReadError> read_bytes(const fs::path& path) override {
    return read_file_bytes(path);
  }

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

  Expected<void, ReplaceError> replace_if_unchanged(const fs::path& path, std::string_view content,
                                                    const FileIdentity& expected) override {
    return replace_file_if_unchanged(path, content, expected);
  }

  Expected<std::unique_ptr<Lock>, OsError> lock_by_creating(
      const fs::path& path, std::chrono::milliseconds patience,
      const std::function<void()>& on_wait) override {
    auto locked = quill::lock_by_creating(path, patience, on_wait);
    if (!locked) return std::move(locked).error();
    return std::unique_ptr<Lock>(std::make_unique<HeldCreatedLock>(*std::move(locked)));
  }

  Expected<std::vector<std::string>, OsError> list_directory(const fs::path& dir) override {
    return quill::list_directory(dir);
  }

  Expected<fs::path, ReplaceError> resolve_for_writing(const fs::path& path) override {
    return quill::resolve_for_writing(path);
  }

  Expected<void, ReplaceError> replace(const fs::path& path, std::string_view content) override {
    return replace_file(path, content);
  }

  Expected<void, ReplaceError> create_new(const fs::path& path, std::string_view content) override {
    return create_new_file(path, content);
  }

  Expected<void, OsError> make_directories(const fs::path& dir) override {
    return quill::make_directories(dir);
  }

  Expected<fs::path, ReplaceError> make_private_directory(std::string_view prefix) override {
    return quill::make_private_directory(prefix);
  }

  Expected<std::unique_ptr<Lock>, OsError> lock(const fs::path& path,
                                                const std::function<void()>& on_wait) override {
    auto locked = lock_file(path, on_wait);
    if (!locked) return std::move(locked).error();
    return std::unique_ptr<Lock>(std::make_unique<HeldFileLock>(*std::move(locked)));
  }

  void remove(const fs::path& path) override {
    std::error_code ignored;
    fs::remove(path, ignored);
  }

  void remove_all(const fs::path& path) override {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }

 private:
  class HeldFileLock : public Lock {
   public:
    explicit HeldFileLock(FileLock lock) : lock_(std::move(lock)) {}

   private:
    FileLock lock_;
  };

  class HeldCreatedLock : public Lock {
   public:
    explicit HeldCreatedLock(CreatedLock lock) : lock_(std::move(lock)) {}

   private:
    CreatedLock lock_;
  };
};

}  // namespace

Expected<std::string, ReadError> read_text_file(const fs::path& path) {
  return as_text(read_file_bytes(path));
}

bool Files::exists(const fs::path& path) {
  auto found = status(path);
  return found && found->type != FileStatus::Type::kMissing;
}

Expected<std::string, ReadError> Files::read_text(const fs::path& path) {
  return as_text(read_bytes(path));
}

Files& system_files() {
  static SystemFiles files;
  return files;
}

}  // namespace quill
