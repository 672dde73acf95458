// The part of the system's files that is the same on every platform: what
// std::filesystem does alike everywhere (status, removals) and kubectl's
// lock, made of the platform's own exclusive creation. The private class of
// each platform's file (files_posix.cc, files_windows.cc) derives from it
// and defines system_files(); nothing else includes this.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/files.h"

namespace quill::base {

/// No bound on a read.
inline constexpr std::size_t kNoReadLimit = static_cast<std::size_t>(-1);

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
