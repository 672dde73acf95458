#include <signal.h>

#include "base/std_streams.h"
#include "term/status_line.h"

namespace quill::term {
namespace {

struct sigaction previous_action;

extern "C" void clear_and_interrupt(int signal) {
  static constexpr char kErase[] = "\r\x1b[K";
  if (base::stderr_is_terminal()) base::write_stderr_unbuffered(kErase, sizeof kErase - 1);
  ::sigaction(signal, &previous_action, nullptr);
  ::raise(signal);
}

}  // namespace

ClearStatusOnInterrupt::ClearStatusOnInterrupt() {
  struct sigaction action {};
  action.sa_handler = clear_and_interrupt;
  sigemptyset(&action.sa_mask);
  struct sigaction current {};
  // Only where Ctrl+C would take its default action anyway.
  if (::sigaction(SIGINT, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    installed_ = ::sigaction(SIGINT, &action, &previous_action) == 0;
  }
}

ClearStatusOnInterrupt::~ClearStatusOnInterrupt() {
  if (installed_) ::sigaction(SIGINT, &previous_action, nullptr);
}

}  // namespace quill::term
