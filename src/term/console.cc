/*
 * Sends the program's text to the standard streams or to memory, through whichever console the
 * shared `current` pointer names. ScopedConsole redirects that pointer and puts the old one back.
 */
#include "term/console.h"

#include <cstdio>

namespace quill {
namespace {

class StdConsole : public Console {
 public:
  void write_out(std::string_view text) override { write(stdout, text); }
  void write_err(std::string_view text) override { write(stderr, text); }

 private:
  void write(std::FILE* stream, std::string_view text) {
    // One lock spans both streams and the flush, so text from two threads cannot mix within a
    // call.
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
  }
  std::mutex mutex_;
};

StdConsole std_console;
Console* current = &std_console;

}  // namespace

Console& console() { return *current; }

void CapturingConsole::write_out(std::string_view text) {
  std::lock_guard lock(mutex_);
  out_ += text;
}

void CapturingConsole::write_err(std::string_view text) {
  std::lock_guard lock(mutex_);
  err_ += text;
}

std::string CapturingConsole::out_text() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string CapturingConsole::err_text() const {
  std::lock_guard lock(mutex_);
  return err_;
}

// Nested scopes must end in reverse order, or a stale pointer is restored.
ScopedConsole::ScopedConsole(Console& console) : previous_(current) { current = &console; }
ScopedConsole::~ScopedConsole() { current = previous_; }

}  // namespace quill
