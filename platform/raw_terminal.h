// The terminal behind standard input, switched to raw mode for the length of
// one prompt: keys arrive byte by byte without echo, and Ctrl+C arrives as a
// byte instead of a signal. The previous mode comes back on every way out:
// the destructor (returns and exceptions alike) and fatal signals, whose
// handler restores the mode before letting the signal take its course.
// One implementation per platform: termios (raw_terminal_posix.cc), the
// console's input records (raw_terminal_windows.cc). Used from one thread at
// a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace quill::platform {

/// Why the terminal could not be opened.
struct TerminalOpenError {
  bool not_a_tty;       ///< Standard input is not a terminal.
  std::string message;  ///< Otherwise, the system's error text.
};

/// Why reading from or writing to the open terminal failed: the system's
/// error text, or what became of the terminal.
struct TerminalIoError {
  std::string message;
};

class RawTerminal {
 public:
  /// Puts the terminal of standard input in raw mode. Output goes to the
  /// same terminal device, so standard output stays free for the program's
  /// lines even when it is redirected.
  static base::Expected<std::unique_ptr<RawTerminal>, TerminalOpenError> open();

  ~RawTerminal();
  /// The platform's state of an open terminal.
  struct State;
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  /// Waits up to `timeout_ms` (-1: without limit) for input and returns what
  /// arrived (nothing on timeout). Fails when the terminal fails or closes.
  base::Expected<std::string, TerminalIoError> read(int timeout_ms);

  /// Writes `text` to the terminal.
  base::Expected<void, TerminalIoError> write(std::string_view text);

  /// The terminal's width in columns (80 when it does not say).
  int columns() const;

 private:
  explicit RawTerminal(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace quill::platform
