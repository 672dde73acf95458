#include "platform/self_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace quill::platform {

std::optional<std::filesystem::path> running_executable() {
  // Linux names the file the process was started from here, whatever
  // argv[0] or the PATH said.
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !path.is_absolute()) return std::nullopt;
  return path;
}

bool is_runnable_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

}  // namespace quill::platform
