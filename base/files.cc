// The parts of the file helpers that every platform shares.
#include "base/files.h"

#include <system_error>

#include "base/env.h"
#include "base/text_forms.h"

namespace fs = std::filesystem;

namespace quill {

std::string failure_text(const ReplaceError& error) {
  return error.refusal.empty() ? os_error_text(error.number) : error.refusal;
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
