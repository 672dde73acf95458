#include <gtest/gtest.h>

#include "platform/interruptions.h"

namespace quill::platform {
namespace {

TEST(InterruptionGraceTest, FiveSecondsWhateverTheInterruption) {
  // The deletion must leave before a CI runner's next step (GitHub
  // Actions: SIGTERM 7.5 s after SIGINT).
  for (Interruption kind : {Interruption::kInterrupt, Interruption::kTerminate,
                            Interruption::kHangup, Interruption::kParentEnded}) {
    EXPECT_EQ(std::chrono::seconds(5), interruption_grace(kind)) << interruption_name(kind);
  }
}

}  // namespace
}  // namespace quill::platform
