/*
 * Collects each stream's text in its own string under one shared mutex; readers get a copy, so
 * later writes never alter what they hold.
 */
#include "base/testing/capturing_console.h"

namespace quill::base {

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

}  // namespace quill::base
