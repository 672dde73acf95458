/*
 * Checks the two pure decisions behind prune, with no listing fetched and nothing deleted: whether
 * a name fits a pattern, and which verdict a cluster gets under given filters. Both tests walk a
 * table of cases and name the failing inputs in the message. The verdicts are computed against a
 * fixed clock, so the ages in the table do not drift with the day the tests run.
 */
#include "commands/prune.h"

#include <gtest/gtest.h>

#include "base/exit.h"
#include "commands/testing/fake_context.h"

namespace quill::commands {
namespace {

// The pattern has to cover the whole name, so `pr-?` takes `pr-1` but not `pr-12`. The name ending
// in \xC3\xA9 is two bytes yet one UTF-8 character, and a single `?` must take both. `a*b*c` on
// `abcabc` holds only if a star may stretch past the first `c` to reach the last one.
TEST(PruneTest, GlobMatchesWholeNames) {
  static const struct {
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {
      {"pr-*", "pr-123", true},  {"pr-*", "pr-", true},         {"pr-*", "xpr-1", false},
      {"pr-?", "pr-1", true},    {"pr-?", "pr-12", false},      {"*-1", "a-b-1", true},
      {"*a*b*", "xxaybz", true}, {"*a*b", "xxaybz", false},     {"*", "", true},
      {"?", "", false},          {"pr-?", "pr-\xC3\xA9", true}, {"a*b*c", "abcabc", true},
      {"PR-*", "pr-1", false},   {"web", "web", true},          {"web", "web2", false},
      {"**x", "x", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(glob_match(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
}

TEST(PruneTest, VerdictsOfTheFilters) {
  // With a limit of 6 hours the cut falls at 06:00:00Z: created at 05:00 matches, at exactly 06:00
  // does not. 07:00+02:00 is 05:00Z, so the offset has to be applied for it to match.
  const std::int64_t now = FakeContext::kNow;  // 2024-03-01T12:00:00Z
  auto cluster = [](std::string name, net::Nullable<std::string> created, bool protect) {
    provisioner::models::ClusterResponse c;
    // Built before the next line moves `name` away.
    c.identifier = "id-" + name;
    c.name = std::move(name);
    c.created_at = std::move(created);
    c.do_not_delete = protect;
    return c;
  };
  cli::PruneOptions by_age;
  by_age.older_than = cli::Duration{6 * 3600, "6h"};
  cli::PruneOptions by_name;
  by_name.name = "pr-*";
  cli::PruneOptions both = by_age;
  both.name = "pr-*";
  using V = PruneVerdict;
  const struct {
    provisioner::models::ClusterResponse cluster;
    // A reference to one of the locals above, which therefore have to outlive the table.
    const cli::PruneOptions& options;
    PruneVerdict verdict;
  } cases[] = {
      {cluster("pr-1", std::string("2024-03-01T05:00:00Z"), false), by_age, V::kDelete},
      {cluster("pr-1", std::string("2024-03-01T06:00:00Z"), false), by_age, V::kNoMatch},
      {cluster("pr-1", std::string("2024-03-01T07:00:00+02:00"), false), by_age, V::kDelete},
      {cluster("pr-1", std::string("yesterday"), false), by_age, V::kAgeUnknown},
      {cluster("pr-1", net::Nullable<std::string>::null(), false), by_age, V::kAgeUnknown},
      {cluster("pr-1", {}, false), by_name, V::kDelete},
      {cluster("main", {}, false), by_name, V::kNoMatch},
      {cluster("pr-1", {}, true), by_name, V::kProtected},
      {cluster("main", std::string("2020-01-01T00:00:00Z"), true), both, V::kNoMatch},
      {cluster("pr-2", std::string("2020-01-01T00:00:00Z"), true), both, V::kProtected},
      {cluster("pr-2", std::string("2024-03-01T11:59:00Z"), false), both, V::kNoMatch},
  };
  // The order of the checks shows in the protected clusters: `main` fails the name pattern and is
  // kNoMatch although it is marked, while `pr-2` passes both filters and only then is kProtected.
  // A missing creation time matters only with an age filter: by name alone, `pr-1` without one is
  // still kDelete.
  for (const auto& c : cases) {
    EXPECT_EQ(prune_verdict(c.cluster, c.options, now), c.verdict)
        << c.cluster.name << " " << c.cluster.created_at.value_or("-");
  }
}

}  // namespace
}  // namespace quill::commands
