#include <windows.h>

#include <cerrno>

#include "base/std_streams.h"
#include "base/win32.h"
#include "platform/stdin_line.h"

namespace quill::platform {
namespace {

// A console: the line as typed, without echo, then the line break echoed.
base::Expected<std::string, StdinReadError> read_console_line(HANDLE input, DWORD saved,
                                                              std::size_t limit) {
  SetConsoleMode(input, (saved | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~ENABLE_ECHO_INPUT);
  std::wstring line;
  int error = 0;
  for (;;) {
    wchar_t c;
    DWORD n = 0;
    if (!ReadConsoleW(input, &c, 1, &n, nullptr)) {
      error = base::last_error_number();
      break;
    }
    if (n == 0 || c == L'\n') break;
    if (c == L'\r') continue;
    if (line.size() >= limit) {
      error = EMSGSIZE;
      break;
    }
    line += c;
  }
  SetConsoleMode(input, saved);
  base::write_stderr_unbuffered("\r\n", 2);
  if (error != 0) return StdinReadError{error};
  std::string text = base::narrow(line);
  if (text.size() > limit) return StdinReadError{EMSGSIZE};
  return text;
}

}  // namespace

base::Expected<std::string, StdinReadError> read_stdin_line(std::size_t limit) {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(input, &mode)) return read_console_line(input, mode, limit);
  std::string line;
  // Byte by byte: nothing after the line is taken from a shared input.
  for (;;) {
    char c;
    DWORD n = 0;
    if (!ReadFile(input, &c, 1, &n, nullptr)) {
      DWORD code = GetLastError();
      if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) break;
      return StdinReadError{base::error_number(code)};
    }
    if (n == 0 || c == '\n') break;
    if (line.size() >= limit) return StdinReadError{EMSGSIZE};
    line += c;
  }
  // A line from a Windows tool ends in "\r\n".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace quill::platform
