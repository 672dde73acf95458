// The program's two output streams. Every message is one line, written and
// flushed as it is printed, so scripts and logs see progress while the
// program still waits. Tests swap in a capturing console to run commands
// in-process and read both streams.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quill {

/// Where the program's lines go. Implementations are thread-safe.
class Console {
 public:
  virtual ~Console() = default;
  /// Writes `text` followed by a line break on standard output.
  void out(std::string_view text) { write_out(std::string(text) + "\n"); }
  /// Writes `text` followed by a line break on standard error.
  void err(std::string_view text) { write_err(std::string(text) + "\n"); }
  /// Writes `text` as it is on standard output (help screens).
  virtual void write_out(std::string_view text) = 0;
  /// Writes `text` as it is on standard error.
  virtual void write_err(std::string_view text) = 0;
};

/// Returns the console in use: the process's standard streams unless a test
/// installed another one with ScopedConsole.
Console& console();

/// A console that keeps everything written to it, for tests.
class CapturingConsole : public Console {
 public:
  void write_out(std::string_view text) override;
  void write_err(std::string_view text) override;
  /// Returns everything written to standard output so far.
  std::string out_text() const;
  /// Returns everything written to standard error so far.
  std::string err_text() const;

 private:
  mutable std::mutex mutex_;
  std::string out_;
  std::string err_;
};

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

}  // namespace quill
