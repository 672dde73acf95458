#include <windows.h>

#include "base/std_streams.h"
#include "term/status_line.h"

namespace quill::term {
namespace {

// Clears the status line and lets the next handler (in the end Windows's
// own, which ends the process) take the event.
BOOL WINAPI clear_on_interrupt(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    static constexpr char kErase[] = "\r\x1b[K";
    if (base::stderr_is_terminal()) base::write_stderr_unbuffered(kErase, sizeof kErase - 1);
  }
  return FALSE;
}

}  // namespace

ClearStatusOnInterrupt::ClearStatusOnInterrupt() {
  installed_ = SetConsoleCtrlHandler(clear_on_interrupt, TRUE) != 0;
}

ClearStatusOnInterrupt::~ClearStatusOnInterrupt() {
  if (installed_) SetConsoleCtrlHandler(clear_on_interrupt, FALSE);
}

}  // namespace quill::term
