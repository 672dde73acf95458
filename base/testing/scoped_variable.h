// A variable of the process's own environment changed for one scope, for
// the few tests whose code reads the real environment (its reader, a real
// child process, the real network stack): it is put back as it was when the
// scope ends, so no test leaks a setting into the next one.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace quill::base {

/// Sets variable `name` of the process to a value, or unsets it (nothing),
/// until destroyed; then it is as it was before.
class ScopedVariable {
 public:
  ScopedVariable(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    put(value);
  }
  ~ScopedVariable() { put(old_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

  /// Changes the variable again; it is still put back at the end.
  void set(const std::optional<std::string>& value) { put(value); }

 private:
  void put(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace quill::base
