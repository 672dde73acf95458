// An environment of the test's own making, for tests that give code
// variables without changing the process's environment.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/env.h"

namespace quill::base {

/// Holds the variables set on it; every other one is unset.
class FakeEnvironment : public Environment {
 public:
  /// Sets `name` to `value`.
  void set(const std::string& name, std::string value) { values_[name] = std::move(value); }
  /// Unsets `name`.
  void unset(const std::string& name) { values_.erase(name); }

  std::optional<std::string> text(const char* name) const override {
    auto found = values_.find(name);
    if (found == values_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace quill::base
