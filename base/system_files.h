// The system's files: the operations each platform's file defines
// (files_posix.cc, files_windows.cc), and the part that is the same on
// every platform: what std::filesystem does alike everywhere (status,
// removals) and kubectl's lock, made of the platform's own exclusive
// creation. files.cc puts them together behind system_files(); nothing else
// includes this.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"

namespace quill::base {

/// No bound on a read.
inline constexpr std::size_t kNoReadLimit = static_cast<std::size_t>(-1);

// The platform's operations, one per operation of Files of the same name
// (see there); read_file_bytes() is read_bytes_up_to(), read_private_file()
// read_private(), file_identity() identity(), create_new_file()
// create_new(), lock_file() lock().
Expected<std::string, ReadError> read_file_bytes(const std::filesystem::path& path,
                                                 std::size_t limit);
Expected<std::string, ReadError> read_private_file(const std::filesystem::path& path,
                                                   std::size_t limit);
Expected<FileIdentity, OsError> file_identity(const std::filesystem::path& path);
Expected<std::filesystem::path, ReplaceError> resolve_for_writing(
    const std::filesystem::path& path);
/// replace(), or with `expected` replace_if_unchanged().
Expected<void, ReplaceError> replace_checked(const std::filesystem::path& path,
                                             std::string_view content,
                                             const FileIdentity* expected);
Expected<void, ReplaceError> create_new_file(const std::filesystem::path& path,
                                             std::string_view content);
Expected<void, OsError> make_directories(const std::filesystem::path& dir);
Expected<std::filesystem::path, ReplaceError> make_private_directory(std::string_view prefix);
Expected<std::unique_ptr<Files::Lock>, OsError> lock_file(const std::filesystem::path& path,
                                                          const std::function<void()>& on_wait);
Expected<std::vector<std::string>, OsError> list_directory(const std::filesystem::path& dir);

/// The operations of Files that need nothing of the platform but what the
/// other operations do. An instance must outlive the locks it hands out.
class SystemFiles : public Files {
 public:
  /// home_directory().
  std::optional<std::filesystem::path> home() override;
  Expected<FileStatus, StatError> status(const std::filesystem::path& path) override;
  /// read_bytes_up_to() without a bound.
  Expected<std::string, ReadError> read_bytes(const std::filesystem::path& path) override;
  /// create_new() of an empty file, tried again while one is there; the
  /// lock removes it, through identity(), only while it is still the one made.
  Expected<std::unique_ptr<Lock>, OsError> lock_by_creating(
      const std::filesystem::path& path, std::chrono::milliseconds patience,
      const std::function<void()>& on_wait) override;
  void remove(const std::filesystem::path& path) override;
  void remove_all(const std::filesystem::path& path) override;
};

}  // namespace quill::base
