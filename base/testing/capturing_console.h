// A console that keeps what is written to it, so a test can run code
// in-process and read both streams. Test support: linked into the unit
// tests and the fuzz targets, never into quillctl.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/console.h"

namespace quill::base {

/// Keeps everything written to it. Thread-safe.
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

}  // namespace quill::base
