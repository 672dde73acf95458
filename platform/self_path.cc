#include "platform/self_path.h"

#include <string_view>
#include <system_error>

#include "base/env.h"

namespace fs = std::filesystem;

namespace quill::platform {

std::optional<std::string> plugin_command() {
  auto running = running_executable();
  if (!running) return std::nullopt;
  std::string dirs = base::env_text("PATH").value_or("");
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(base::kPathListSeparator, start);
    if (end == std::string::npos) end = dirs.size();
    fs::path dir(dirs.substr(start, end - start));
    start = end + 1;
    fs::path candidate = dir / kProgramFileName;
    if (dir.empty() || !is_runnable_file(candidate)) continue;
    // kubectl refuses a program that PATH finds through a relative folder
    // (".", or an empty entry): the bare name would not run then.
    if (!dir.is_absolute()) break;
    std::error_code ec;
    if (fs::equivalent(candidate, *running, ec) && !ec) return std::string(kProgramFileName);
    break;
  }
  return running->string();
}

}  // namespace quill::platform
