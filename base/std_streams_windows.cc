#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <initializer_list>

#include "base/std_streams.h"
#include "base/win32.h"

namespace quill::base {
namespace {

bool is_console(DWORD which) {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

// Ctrl+C or Ctrl+Break that no part of the program takes ends the process
// at once with STATUS_CONTROL_C_EXIT, as Windows's own last handler does, so
// a script sees a failure. Registered first, it is called after every
// handler registered later. (Wine's own last handler ends the process with
// status 0; this one makes both end alike.)
BOOL WINAPI end_on_interrupt(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

}  // namespace

void prepare_standard_streams() {
  // Text mode would turn every "\n" into "\r\n", on pipes and files too.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // The lines are UTF-8; a console shows them as such and reads the escape
  // sequences of the status line and the prompts.
  SetConsoleOutputCP(CP_UTF8);
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE handle = GetStdHandle(which);
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode)) {
      SetConsoleMode(handle, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
  }
  // A launcher may have started us with Ctrl+C ignored, a flag children
  // inherit; Ctrl+C must end a wait, so it takes its default course again.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(end_on_interrupt, TRUE);
}

bool stdin_is_terminal() {
  return is_console(STD_INPUT_HANDLE);
}

bool stderr_is_terminal() {
  return is_console(STD_ERROR_HANDLE);
}

std::size_t stderr_columns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
  return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
}

void write_standard(std::FILE* stream, std::string_view text) {
  DWORD which = stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE;
  if (is_console(which)) {
    std::fflush(stream);
    if (base::write_console(GetStdHandle(which), text)) return;
  }
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void write_stderr_unbuffered(const char* data, std::size_t size) {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (is_console(STD_ERROR_HANDLE) && base::write_console(handle, std::string_view(data, size))) {
    return;
  }
  DWORD written = 0;
  WriteFile(handle, data, static_cast<DWORD>(size), &written, nullptr);
}

}  // namespace quill::base
