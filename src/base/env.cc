#include "base/env.h"

#include <cstdlib>
#include <cstring>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

#include "base/text_forms.h"

namespace quill {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> home_directory() {
#ifdef _WIN32
  const char* variable = "USERPROFILE";
#else
  const char* variable = "HOME";
#endif
  if (const char* value = std::getenv(variable)) {
    if (*value == '\0') return std::nullopt;
    return std::filesystem::path(value);
  }
#ifndef _WIN32
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir && *pw->pw_dir) {
    return std::filesystem::path(pw->pw_dir);
  }
#endif
  return std::nullopt;
}

std::string os_error_text(int code) {
  return std::generic_category().message(code);
}

}  // namespace quill
