#include "commands/wait.h"

#include <gtest/gtest.h>

namespace quill {
namespace {

using notify::EventKind;
using notify::WaitError;

enum Verdict { kWaitOn, kCreated, kFailed, kGone };

TEST(LookupVerdictTest, MapsTheStatesOfALookedUpCluster) {
  static const struct {
    const char* state;  // nullptr: null
    Verdict verdict;
  } cases[] = {
      {"running", kCreated}, {"failed", kFailed}, {"deleting", kGone}, {"deleted", kGone},
      {"init", kWaitOn},     {nullptr, kWaitOn},  {"", kWaitOn},       {"Running", kWaitOn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state ? c.state : "null");
    provisioner::models::Cluster cluster;
    cluster.identifier = "c-1";
    cluster.state =
        c.state ? clients::Nullable<std::string>(c.state) : clients::Nullable<std::string>::null();
    auto verdict = lookup_verdict(cluster);
    if (c.verdict == kWaitOn) {
      EXPECT_FALSE(verdict);
      continue;
    }
    ASSERT_TRUE(verdict);
    if (c.verdict == kGone) {
      ASSERT_FALSE(verdict->ok());
      EXPECT_EQ(WaitError::kLookupFailed, verdict->error().kind);
      EXPECT_EQ(std::string("❌ Cluster c-1 is ") + c.state + "; it will not become ready",
                verdict->error().message);
      continue;
    }
    ASSERT_TRUE(verdict->ok());
    EXPECT_EQ(
        c.verdict == kCreated ? EventKind::kClusterCreated : EventKind::kClusterCreationFailed,
        (*verdict)->kind);
    EXPECT_EQ("c-1", (*verdict)->event.resource_id);
    EXPECT_FALSE((*verdict)->event.reason);
  }
}

}  // namespace
}  // namespace quill
