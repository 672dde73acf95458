#include "platform/runtime.h"

namespace quill::platform {

// On Windows the worker threads start with the runtime, as they always did:
// creating them is a small part of a Windows process's start, and the Wine
// launcher of the end-to-end tests takes a second thread as the sign that
// the program has got through Wine's start-up and runs its own code.
bool Runtime::workers_start_with_runtime() {
  return true;
}

}  // namespace quill::platform
