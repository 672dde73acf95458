#include "commands/run.h"

#include <gtest/gtest.h>

namespace quill {
namespace {

TEST(RenewalDelayTest, FiveMinutesBeforeExpiryAtLeastHalfAMinuteAway) {
  // 2030-01-01T00:00:00Z
  const std::int64_t expires = 1893456000;
  static const struct {
    const char* expires_at;
    std::int64_t now;
    long seconds;  // -1: none
  } cases[] = {
      {"2030-01-01T00:00:00Z", expires - 3600, 3300},
      {"2030-01-01T01:00:00+01:00", expires - 3600, 3300},
      {"2030-01-01T00:00:00Z", expires - 301, 30},
      {"2030-01-01T00:00:00Z", expires + 10, 30},
      {"soon", expires, -1},
      {"", expires, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_at);
    auto delay = renewal_delay(c.expires_at, c.now);
    EXPECT_EQ(c.seconds, delay ? delay->count() : -1);
  }
}

}  // namespace
}  // namespace quill
