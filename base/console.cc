#include "base/console.h"

#include <cstdio>
#include <mutex>

#include "base/std_streams.h"

namespace quill::base {
namespace {

// Erases the terminal line the cursor is on and returns to its start.
constexpr std::string_view kEraseLine = "\r\x1b[K";

class StdConsole : public Console {
 public:
  StdConsole() { prepare_standard_streams(); }

  void write_out(std::string_view text) override { write(stdout, text); }
  void write_err(std::string_view text) override { write(stderr, text); }

  void status(std::string_view text) override {
    std::lock_guard lock(mutex_);
    if (!status_possible()) return;
    status_ = fit_line(text);
    std::string frame(kEraseLine);
    frame += status_;
    put(stderr, frame);
  }

 private:
  bool status_possible() {
    if (!tty_checked_) {
      err_is_tty_ = stderr_is_terminal();
      tty_checked_ = true;
    }
    return err_is_tty_;
  }

  // A status line that wrapped could not be rewritten in place: it is cut
  // to the terminal's width, a character short of it.
  static std::string fit_line(std::string_view text) {
    std::size_t columns = stderr_columns();
    if (columns == 0) columns = 80;
    std::string out;
    std::size_t shown = 0;
    for (std::size_t i = 0; i < text.size();) {
      std::size_t length = 1;
      auto lead = static_cast<unsigned char>(text[i]);
      if (lead >= 0xF0) {
        length = 4;
      } else if (lead >= 0xE0) {
        length = 3;
      } else if (lead >= 0xC0) {
        length = 2;
      }
      // Wide characters may take two columns: count them so.
      std::size_t width = length > 2 ? 2 : 1;
      if (shown + width + 1 > columns) break;
      out.append(text.substr(i, length));
      shown += width;
      i += length;
    }
    return out;
  }

  static void put(std::FILE* stream, std::string_view text) { write_standard(stream, text); }

  void write(std::FILE* stream, std::string_view text) {
    std::lock_guard lock(mutex_);
    if (status_.empty()) {
      put(stream, text);
      return;
    }
    // The status line gives way to the line, then comes back below it.
    put(stderr, kEraseLine);
    put(stream, text);
    std::string frame(kEraseLine);
    frame += status_;
    put(stderr, frame);
  }

  std::mutex mutex_;
  std::string status_;
  bool tty_checked_ = false;
  bool err_is_tty_ = false;
};

StdConsole std_console;
Console* current = &std_console;

}  // namespace

Console& console() {
  return *current;
}

ScopedConsole::ScopedConsole(Console& console) : previous_(current) {
  current = &console;
}
ScopedConsole::~ScopedConsole() {
  current = previous_;
}

}  // namespace quill::base
