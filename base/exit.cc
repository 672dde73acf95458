#include "base/exit.h"

#include <string>

#include "base/console.h"

namespace quill {

void exit_process(int status) {
  throw ExitRequest{status};
}

void fatal_stop(std::string_view message) {
  console().err(message);
  throw ExitRequest{kFatalStatus};
}

void fatal_stop(std::string_view message, std::string_view cause) {
  console().err(std::string(message) + ": " + std::string(cause));
  throw ExitRequest{kFatalStatus};
}

}  // namespace quill
