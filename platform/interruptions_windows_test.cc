#include <gtest/gtest.h>

#include "platform/interruptions.h"

namespace quill::platform {
namespace {

TEST(InterruptionGraceTest, FiveSecondsButTwoOnceTheConsoleWasClosed) {
  // Windows ends the programs of a closed console 5 s after telling them.
  EXPECT_EQ(std::chrono::seconds(2), interruption_grace(Interruption::kHangup));
  for (Interruption kind :
       {Interruption::kInterrupt, Interruption::kTerminate, Interruption::kParentEnded}) {
    EXPECT_EQ(std::chrono::seconds(5), interruption_grace(kind)) << interruption_name(kind);
  }
}

}  // namespace
}  // namespace quill::platform
