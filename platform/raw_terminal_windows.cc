#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "base/env.h"
#include "base/win32.h"
#include "platform/raw_terminal.h"

namespace quill::platform {

// Keys come from the console's input records, read on a thread of their
// own and turned into the bytes a terminal would send (arrows as escape
// sequences, text as UTF-8), so the prompts read the same on every platform.
struct RawTerminal::State {
  HANDLE input = INVALID_HANDLE_VALUE;
  HANDLE output = INVALID_HANDLE_VALUE;  // CONOUT$, ours to close
  DWORD saved_input_mode = 0;
  DWORD saved_output_mode = 0;
  bool output_mode_saved = false;
  HANDLE stop = nullptr;  // event: the reader thread ends
  std::thread reader;

  std::mutex mutex;
  std::condition_variable arrived;
  std::string bytes;
  std::string error;  // set when reading failed; the reader has ended
  wchar_t high_surrogate = 0;

  void push(std::string_view more) {
    {
      std::lock_guard lock(mutex);
      bytes += more;
    }
    arrived.notify_all();
  }
  void fail(std::string text) {
    {
      std::lock_guard lock(mutex);
      error = std::move(text);
    }
    arrived.notify_all();
  }
  void read_keys();
  std::string translate(const KEY_EVENT_RECORD& key);
};

namespace {

// The open terminal, for the console's Ctrl+C handler, which runs on a
// thread of its own: the terminal is closed (and its state freed) only once
// no handler can be using it, under g_active_mutex.
std::mutex g_active_mutex;
RawTerminal::State* g_active = nullptr;  // under g_active_mutex

// Ctrl+C arrives as a console event rather than a key (with processed input
// off, Windows sends it as a key too; Wine never does): while a prompt is
// open it is the prompt's interrupt key, byte 0x03 as on a terminal.
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  std::lock_guard lock(g_active_mutex);
  if (g_active == nullptr) return FALSE;
  g_active->push("\x03");
  return TRUE;
}

}  // namespace

std::string RawTerminal::State::translate(const KEY_EVENT_RECORD& key) {
  if (!key.bKeyDown) return {};
  std::string one;
  switch (key.wVirtualKeyCode) {
    case VK_UP:
      one = "\x1b[A";
      break;
    case VK_DOWN:
      one = "\x1b[B";
      break;
    case VK_RETURN:
      one = "\r";
      break;
    case VK_ESCAPE:
      one = "\x1b";
      break;
    case VK_BACK:
      one = "\x7f";
      break;
    default: {
      wchar_t c = key.uChar.UnicodeChar;
      if (c == 0) return {};
      if (c >= 0xD800 && c <= 0xDBFF) {
        high_surrogate = c;
        return {};
      }
      if (c >= 0xDC00 && c <= 0xDFFF) {
        if (high_surrogate == 0) return {};
        wchar_t pair[2] = {high_surrogate, c};
        high_surrogate = 0;
        one = base::narrow(std::wstring_view(pair, 2));
      } else {
        one = base::narrow(std::wstring_view(&c, 1));
      }
    }
  }
  std::string out;
  for (WORD i = 0; i < (key.wRepeatCount == 0 ? 1 : key.wRepeatCount); ++i)
    out += one;
  return out;
}

void RawTerminal::State::read_keys() {
  HANDLE waits[2] = {stop, input};
  for (;;) {
    DWORD woke = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (woke == WAIT_OBJECT_0) return;
    if (woke != WAIT_OBJECT_0 + 1) {
      fail(base::os_error_text(base::last_error_number()));
      return;
    }
    INPUT_RECORD records[64];
    DWORD count = 0;
    if (!ReadConsoleInputW(input, records, 64, &count)) {
      fail(base::os_error_text(base::last_error_number()));
      return;
    }
    std::string keys;
    for (DWORD i = 0; i < count; ++i) {
      if (records[i].EventType == KEY_EVENT) keys += translate(records[i].Event.KeyEvent);
    }
    if (!keys.empty()) push(keys);
  }
}

base::Expected<std::unique_ptr<RawTerminal>, TerminalOpenError> RawTerminal::open() {
  auto state = std::make_unique<State>();
  state->input = GetStdHandle(STD_INPUT_HANDLE);
  if (!GetConsoleMode(state->input, &state->saved_input_mode)) return TerminalOpenError{true, {}};

  // Draw on the console itself, so standard output stays the program's.
  state->output =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (state->output == INVALID_HANDLE_VALUE) {
    return TerminalOpenError{false, base::os_error_text(base::last_error_number())};
  }
  if (GetConsoleMode(state->output, &state->saved_output_mode)) {
    state->output_mode_saved = true;
    SetConsoleMode(state->output, state->saved_output_mode | ENABLE_PROCESSED_OUTPUT |
                                      ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }

  // Keys one by one, without echo; Ctrl+C stays a console event.
  DWORD raw = ENABLE_PROCESSED_INPUT | ENABLE_EXTENDED_FLAGS;
  if (!SetConsoleMode(state->input, raw)) {
    int error = base::last_error_number();
    if (state->output_mode_saved) SetConsoleMode(state->output, state->saved_output_mode);
    CloseHandle(state->output);
    return TerminalOpenError{false, base::os_error_text(error)};
  }
  state->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  State* raw_state = state.get();
  {
    std::lock_guard lock(g_active_mutex);
    g_active = raw_state;
  }
  SetConsoleCtrlHandler(on_console_event, TRUE);
  state->reader = std::thread([raw_state] { raw_state->read_keys(); });
  return std::unique_ptr<RawTerminal>(new RawTerminal(std::move(state)));
}

RawTerminal::RawTerminal(std::unique_ptr<State> state) : state_(std::move(state)) {}

RawTerminal::~RawTerminal() {
  SetEvent(state_->stop);
  state_->reader.join();
  SetConsoleCtrlHandler(on_console_event, FALSE);
  {
    // A handler already called may still be running: it is done with the
    // state once this lock is ours.
    std::lock_guard lock(g_active_mutex);
    g_active = nullptr;
  }
  SetConsoleMode(state_->input, state_->saved_input_mode);
  if (state_->output_mode_saved) SetConsoleMode(state_->output, state_->saved_output_mode);
  CloseHandle(state_->output);
  CloseHandle(state_->stop);
}

base::Expected<std::string, TerminalIoError> RawTerminal::read(int timeout_ms) {
  std::unique_lock lock(state_->mutex);
  auto ready = [this] { return !state_->bytes.empty() || !state_->error.empty(); };
  if (timeout_ms < 0) {
    state_->arrived.wait(lock, ready);
  } else {
    state_->arrived.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
  }
  if (!state_->bytes.empty()) return std::exchange(state_->bytes, std::string());
  if (!state_->error.empty()) return TerminalIoError{state_->error};
  return std::string();
}

base::Expected<void, TerminalIoError> RawTerminal::write(std::string_view text) {
  if (base::write_console(state_->output, text)) return {};
  DWORD code = GetLastError();
  return TerminalIoError{code == 0 ? "the terminal accepts no output"
                                   : base::os_error_text(base::error_number(code))};
}

int RawTerminal::columns() const {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(state_->output, &info)) {
    int width = info.srWindow.Right - info.srWindow.Left + 1;
    if (width > 0) return width;
  }
  return 80;
}

}  // namespace quill::platform
