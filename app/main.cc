// quillctl: the console client of quillfen.
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/entry.h"
#include "base/console.h"
#include "base/exit.h"
#include "platform/process_start.h"
#include "platform/runtime.h"

int main(int argc, char** argv) {
  // Before anything is opened or changed: what a command started later
  // inherits, and how our parent's end is noticed.
  quill::platform::record_process_start();
  std::vector<std::string> args(argv, argv + argc);
  std::optional<quill::platform::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::system_error& e) {
    return quill::base::fatal_stop(quill::base::console(), "Failed building the Runtime", e.what());
  }
  return runtime->run(quill::app::main_task(std::move(args)));
}
