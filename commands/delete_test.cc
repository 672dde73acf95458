#include "commands/delete.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/exit.h"
#include "commands/testing/fake_context.h"

namespace quill::commands {
namespace {

const std::string kLookUp = "GET https://provisioner.test/cluster/c-1";
const std::string kDelete = "DELETE https://provisioner.test/cluster/c-1";

// A cluster marked do_not_delete is deleted only after the user said yes;
// their "no" is an answer (status 0), a prompt without an answer is not.
TEST(DeleteTest, AProtectedClusterGoesOnlyAfterAYes) {
  static const struct {
    term::ScriptedPrompter::Answer answer;
    bool deleted;
    int status;
  } cases[] = {
      {true, true, base::kSuccessStatus},
      {false, false, base::kSuccessStatus},
      {term::PromptError{"The input device is not a TTY"}, false, base::kFailureStatus},
  };
  for (const auto& c : cases) {
    FakeContext fake;
    fake.exchange->answer(kLookUp, 200,
                          R"({"identifier":"c-1","name":"web","group_id":"g","description":"",)"
                          R"("cpu_limit":2.0,"ram_limit":3.5,"disk_space":20,)"
                          R"("do_not_delete":true,"id":7})");
    fake.exchange->answer(kDelete, 200, R"("deleted")");
    fake.prompter.add(c.answer);
    cli::DeleteOptions options;
    options.uuid = "c-1";
    std::string token = "session-token";
    iam::models::ValidateApiTokenResponse validation;
    EXPECT_EQ(c.status, fake.run(delete_command(fake.context, options, token, validation)));

    EXPECT_EQ((std::vector<std::pair<std::string, bool>>{
                  {"Are you sure you want to delete cluster 'c-1'?", false}}),
              fake.prompter.confirms());
    std::vector<std::string> requests{kLookUp};
    std::string out = "⚠️  Cluster 'c-1' is marked as `do_not_delete`.\n";
    if (c.deleted) {
      requests.push_back(kDelete);
      out += "✅ Cluster with UUID 'c-1' has been deleted successfully. \"deleted\"\n";
    } else {
      out += "❌ Deletion cancelled.\n";
    }
    EXPECT_EQ(requests, fake.exchange->requests());
    EXPECT_EQ(out, fake.console.out_text());
  }
}

// --ignore-not-found turns the service's 404 (at the lookup, or at the
// deletion when the cluster went in between) into one line and status 0;
// any other failure stays one.
TEST(DeleteTest, IgnoreNotFoundForgivesOnlyA404) {
  const std::string kByName = "GET https://provisioner.test/cluster-by-name/pr-1";
  const std::string kCluster =
      R"({"identifier":"c-1","name":"pr-1","group_id":"g","description":"","cpu_limit":2.0,)"
      R"("ram_limit":3.5,"disk_space":20,"do_not_delete":false,"id":7})";
  static const struct {
    bool by_name;
    int lookup_status;
    int delete_status;
    bool ignore;
    int status;
  } cases[] = {
      {true, 404, 0, true, base::kSuccessStatus},    {false, 404, 0, true, base::kSuccessStatus},
      {false, 200, 404, true, base::kSuccessStatus}, {true, 404, 0, false, base::kFailureStatus},
      {false, 404, 0, false, base::kFailureStatus},  {false, 500, 0, true, base::kFailureStatus},
      {false, 200, 500, true, base::kFailureStatus}, {false, 200, 404, false, base::kFailureStatus},
      {true, 401, 0, true, base::kFailureStatus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.by_name << c.lookup_status << c.delete_status << c.ignore);
    FakeContext fake;
    fake.exchange->answer(c.by_name ? kByName : kLookUp, c.lookup_status,
                          c.lookup_status == 200 ? kCluster : R"("Cluster not found")");
    if (c.by_name && c.lookup_status == 200) fake.exchange->answer(kLookUp, 200, kCluster);
    if (c.delete_status != 0) fake.exchange->answer(kDelete, c.delete_status, R"("gone")");
    cli::DeleteOptions options;
    if (c.by_name) {
      options.name = "pr-1";
    } else {
      options.uuid = "c-1";
    }
    options.ignore_not_found = c.ignore;
    std::string token = "session-token";
    iam::models::ValidateApiTokenResponse validation;
    EXPECT_EQ(c.status, fake.run(delete_command(fake.context, options, token, validation)));
    if (c.status == base::kSuccessStatus) {
      EXPECT_EQ("", fake.console.out_text());
      const std::string err = fake.console.err_text();
      EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
      EXPECT_NE(err.find("nothing to delete"), std::string::npos) << err;
    }
  }
}

}  // namespace
}  // namespace quill::commands
