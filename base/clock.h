// The wall clock: what the program asks when it stamps a kept file or tells
// whether a cached credential is still good. Abstract so that tests can set
// the time; commands get it from the entry, never from the system themselves.
#pragma once

#include <chrono>
#include <cstdint>

namespace quill::base {

/// Tells the time. Implementations are thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  /// Returns the current time.
  virtual std::chrono::system_clock::time_point now() const = 0;
  /// Returns the current time in whole seconds since 1970 (UTC).
  std::int64_t seconds_since_epoch() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  }
};

/// Returns the system's clock.
const Clock& system_clock();

}  // namespace quill::base
