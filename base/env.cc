#include "base/env.h"

#include <cstdlib>
#include <system_error>

#include "base/env_platform.h"
#include "base/text_forms.h"

namespace quill::base {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

namespace {

class ProcessEnvironment : public Environment {
 public:
  std::optional<std::string> text(const char* name) const override { return env_text(name); }
};

}  // namespace

const Environment& process_environment() {
  static const ProcessEnvironment environment;
  return environment;
}

std::optional<std::filesystem::path> home_directory() {
  if (const char* value = std::getenv(kHomeVariable)) {
    if (*value == '\0') return std::nullopt;
    return std::filesystem::path(value);
  }
  return account_home_directory();
}

std::string os_error_text(int code) {
  return std::generic_category().message(code);
}

}  // namespace quill::base
