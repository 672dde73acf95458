#include "platform/self_path.h"

#include <system_error>

namespace quill {

std::optional<std::filesystem::path> running_executable() {
  // Linux names the file the process was started from here, whatever
  // argv[0] or the PATH said.
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace quill
