#include "platform/runtime.h"

namespace quill::platform {

// A POSIX program starts the worker threads only when a task asks for them:
// thread stacks and arenas would be a measurable part of a start-up that
// kubectl pays on every call.
bool Runtime::workers_start_with_runtime() {
  return false;
}

}  // namespace quill::platform
