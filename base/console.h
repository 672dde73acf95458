// The program's two output streams. Every message is one line, written and
// flushed as it is printed, so scripts and logs see progress while the
// program still waits. Tests swap in a capturing console
// (base/testing/capturing_console.h) to run commands in-process and read
// both streams.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace quill::base {

/// Where the program's lines go. Implementations are thread-safe.
class Console {
 public:
  virtual ~Console() = default;
  /// Writes `text` followed by a line break on standard output (on standard
  /// error while lines are kept off standard output).
  void out(std::string_view text) {
    if (lines_to_err_) {
      write_err(std::string(text) + "\n");
    } else {
      write_out(std::string(text) + "\n");
    }
  }
  /// Sends the lines of out() to standard error from now on, so standard
  /// output carries only what write_out() writes (a machine-readable answer).
  void keep_lines_off_stdout() { lines_to_err_ = true; }
  /// Writes `text` followed by a line break on standard error.
  void err(std::string_view text) { write_err(std::string(text) + "\n"); }
  /// Writes `text` as it is on standard output (help screens).
  virtual void write_out(std::string_view text) = 0;
  /// Writes `text` as it is on standard error.
  virtual void write_err(std::string_view text) = 0;
  /// Shows `text` (one line, no line break) as the status line at the foot
  /// of a terminal on standard error, rewritten in place; empty text removes
  /// it. Other lines are written above it, never behind it. Does nothing
  /// where standard error is not a terminal.
  virtual void status(std::string_view text) { (void)text; }

 private:
  std::atomic<bool> lines_to_err_ = false;
};

/// Returns the console in use: the process's standard streams unless a test
/// installed another one with ScopedConsole.
Console& console();

/// Installs `console` as the process's console for its lifetime.
class ScopedConsole {
 public:
  explicit ScopedConsole(Console& console);
  ~ScopedConsole();
  ScopedConsole(const ScopedConsole&) = delete;
  ScopedConsole& operator=(const ScopedConsole&) = delete;

 private:
  Console* previous_;
};

}  // namespace quill::base
