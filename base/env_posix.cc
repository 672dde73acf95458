#include <pwd.h>
#include <unistd.h>

#include "base/env_platform.h"

namespace quill::base {

const char* const kHomeVariable = "HOME";

std::optional<std::filesystem::path> account_home_directory() {
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir && *pw->pw_dir) {
    return std::filesystem::path(pw->pw_dir);
  }
  return std::nullopt;
}

}  // namespace quill::base
