#include "base/exit.h"

#include <string>

#include "base/console.h"

namespace quill::base {

int fatal_stop(Console& console, std::string_view message) {
  console.err(message);
  return kFatalStatus;
}

int fatal_stop(Console& console, std::string_view message, std::string_view cause) {
  console.err(std::string(message) + ": " + std::string(cause));
  return kFatalStatus;
}

}  // namespace quill::base
