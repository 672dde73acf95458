#include <sys/ioctl.h>
#include <unistd.h>

#include "base/std_streams.h"

namespace quill::base {

void prepare_standard_streams() {}

bool stdin_is_terminal() {
  return ::isatty(STDIN_FILENO) == 1;
}

bool stderr_is_terminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

std::size_t stderr_columns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0) return size.ws_col;
  return 0;
}

void write_standard(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void write_stderr_unbuffered(const char* data, std::size_t size) {
  (void)!::write(STDERR_FILENO, data, size);
}

}  // namespace quill::base
