#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>

#include "base/env.h"
#include "platform/raw_terminal.h"

namespace quill::platform {

struct RawTerminal::State {
  int in_fd;
  int out_fd;
  bool owns_out;
  termios saved;
};

namespace {

// Signals that end the process by default while a prompt holds the
// terminal; their handler must put the terminal back first, or the user's
// shell is left without echo.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];

// What the handler needs, in plain globals it may touch safely.
volatile std::sig_atomic_t g_raw_active = 0;
int g_raw_fd = -1;
termios g_saved_mode;
struct sigaction g_previous[kSignalCount];
bool g_installed[kSignalCount];

extern "C" void restore_and_reraise(int signal) {
  if (g_raw_active) {
    ::tcsetattr(g_raw_fd, TCSANOW, &g_saved_mode);
    g_raw_active = 0;
  }
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] == signal) ::sigaction(signal, &g_previous[i], nullptr);
  }
  // Blocked while this handler runs; delivered with the previous disposition
  // as soon as it returns.
  ::raise(signal);
}

void install_handlers() {
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    struct sigaction action = {};
    action.sa_handler = restore_and_reraise;
    sigemptyset(&action.sa_mask);
    g_installed[i] = false;
    if (::sigaction(kSignals[i], nullptr, &g_previous[i]) != 0) continue;
    if (g_previous[i].sa_handler == SIG_IGN) continue;  // e.g. under nohup
    g_installed[i] = ::sigaction(kSignals[i], &action, nullptr) == 0;
  }
}

void uninstall_handlers() {
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (g_installed[i]) ::sigaction(kSignals[i], &g_previous[i], nullptr);
    g_installed[i] = false;
  }
}

}  // namespace

base::Expected<std::unique_ptr<RawTerminal>, TerminalOpenError> RawTerminal::open() {
  const int in_fd = STDIN_FILENO;
  termios saved;
  if (!::isatty(in_fd) || ::tcgetattr(in_fd, &saved) != 0) {
    return TerminalOpenError{true, {}};
  }

  // Draw on the very terminal the keys come from; standard error is the
  // fallback when its device cannot be opened again.
  int out_fd = -1;
  char name[256];
  if (::ttyname_r(in_fd, name, sizeof name) == 0) {
    out_fd = ::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
  }
  bool owns_out = out_fd >= 0;
  if (!owns_out) out_fd = ::isatty(STDERR_FILENO) ? STDERR_FILENO : in_fd;

  termios raw = saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INLCR | IGNCR | ISTRIP | IXON);
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;

  g_saved_mode = saved;
  g_raw_fd = in_fd;
  install_handlers();
  g_raw_active = 1;
  if (::tcsetattr(in_fd, TCSANOW, &raw) != 0) {
    int error = errno;
    g_raw_active = 0;
    uninstall_handlers();
    if (owns_out) ::close(out_fd);
    return TerminalOpenError{false, base::os_error_text(error)};
  }
  return std::unique_ptr<RawTerminal>(
      new RawTerminal(std::make_unique<State>(State{in_fd, out_fd, owns_out, saved})));
}

RawTerminal::RawTerminal(std::unique_ptr<State> state) : state_(std::move(state)) {}

RawTerminal::~RawTerminal() {
  ::tcsetattr(state_->in_fd, TCSANOW, &state_->saved);
  g_raw_active = 0;
  uninstall_handlers();
  if (state_->owns_out) ::close(state_->out_fd);
}

base::Expected<std::string, TerminalIoError> RawTerminal::read(int timeout_ms) {
  pollfd pfd = {state_->in_fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&pfd, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return TerminalIoError{base::os_error_text(errno)};
  if (ready == 0) return std::string();
  char buf[256];
  ssize_t n;
  do {
    n = ::read(state_->in_fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return TerminalIoError{base::os_error_text(errno)};
  if (n == 0) return TerminalIoError{"the terminal was closed"};
  return std::string(buf, static_cast<std::size_t>(n));
}

base::Expected<void, TerminalIoError> RawTerminal::write(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(state_->out_fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return TerminalIoError{n < 0 ? base::os_error_text(errno) : "the terminal accepts no output"};
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

int RawTerminal::columns() const {
  winsize size = {};
  if (::ioctl(state_->out_fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (::ioctl(state_->in_fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace quill::platform
