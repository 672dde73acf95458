#include "platform/stdin_line.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace quill::platform {

base::Expected<std::string, StdinReadError> read_stdin_line(std::size_t limit) {
  termios saved{};
  const bool hide = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (hide) {
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  int error = 0;
  // Byte by byte: nothing after the line is taken from a shared input.
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    if (n == 0 || c == '\n') break;
    if (line.size() >= limit) {
      error = EMSGSIZE;
      break;
    }
    line += c;
  }
  if (hide) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  if (error != 0) return StdinReadError{error};
  return line;
}

}  // namespace quill::platform
