/*
 * Provides the system's clock as one shared object, built on the first call and used by every
 * caller.
 */
#include "base/clock.h"

namespace quill::base {
namespace {

class SystemClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
};

}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace quill::base
