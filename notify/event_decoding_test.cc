#include "notify/event_decoding.h"

#include <gtest/gtest.h>

namespace quill::notify {
namespace {

// The event decoder bounds nesting as the service clients do, so a hostile
// message cannot take the stack or unbounded time, wrapped or bare.
TEST(EventDecodingTest, NestingIsBounded) {
  auto event_with = [](int depth) {
    return R"({"resource_id":"c1","event":"x","extra":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(decode_event(event_with(100)));
  EXPECT_FALSE(decode_event(event_with(200)));
  EXPECT_FALSE(decode_event(event_with(100000)));
  const std::string deep_envelope = R"({"channel_id":"c","x":)" + std::string(200, '[') +
                                    std::string(200, ']') +
                                    R"(,"message":"{\"resource_id\":\"c1\",\"event\":\"x\"}"})";
  EXPECT_FALSE(decode_envelope(deep_envelope));
}

}  // namespace
}  // namespace quill::notify
