// A clock that stands still, for tests that stamp files or judge expiry
// times. Test support: linked into the unit tests only, never into quillctl.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/clock.h"

namespace quill::base {

/// Shows the time it was set to.
class FixedClock : public Clock {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point time) : time_(time) {}
  /// A clock at `seconds` since 1970.
  explicit FixedClock(std::int64_t seconds)
      : time_(std::chrono::system_clock::time_point(std::chrono::seconds(seconds))) {}

  std::chrono::system_clock::time_point now() const override { return time_; }

 private:
  std::chrono::system_clock::time_point time_;
};

}  // namespace quill::base
