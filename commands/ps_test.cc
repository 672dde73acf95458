#include "commands/ps.h"

#include <gtest/gtest.h>

#include "base/exit.h"
#include "commands/testing/fake_context.h"

namespace quill::commands {
namespace {

TEST(ClusterRows, CellsInServiceOrder) {
  provisioner::models::ClusterResponse a;
  a.identifier = "u-2";
  a.name = "b";
  a.cpu_limit = 2;
  a.ram_limit = 3.5;
  a.disk_space = -1;
  a.created_at = net::Nullable<std::string>::null();
  provisioner::models::ClusterResponse b;
  b.identifier = "u-1";
  b.name = "a";
  b.state = std::string("running");
  b.cpu_limit = 0.1;
  b.ram_limit = 14;
  b.disk_space = 20;
  b.created_at = std::string("2024-01-01T00:00:00Z");

  std::vector<std::vector<std::string>> expected = {
      {"ID", "NAME", "STATE", "CPU", "RAM", "DISK", "CREATED"},
      {"u-2", "b", "-", "2", "3.5", "-1", "-"},
      {"u-1", "a", "running", "0.1", "14", "20", "2024-01-01T00:00:00Z"},
  };
  EXPECT_EQ(cluster_rows({a, b}), expected);
}

// A service that sends more than the 20 clusters asked for, one of them with
// a name far wider than a terminal: the table shows the first 20, and no
// cell wider than 256 columns.
TEST(ClusterRows, AtMostTwentyRowsOfBoundedCells) {
  std::vector<provisioner::models::ClusterResponse> clusters(500);
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    clusters[i].identifier = "u-" + std::to_string(i);
    clusters[i].name = "n";
  }
  clusters[3].name = std::string(200000, 'x');
  clusters[4].state = std::string(300, 's');
  clusters[5].created_at = std::string(256, 'c');
  clusters[6].name =
      "\xe2\x80\xae"
      "evil";  // a right-to-left override shows as U+FFFD

  const auto rows = cluster_rows(clusters);
  ASSERT_EQ(rows.size(), 21u);
  EXPECT_EQ(rows.back()[0], "u-19");
  EXPECT_EQ(rows[4][1], std::string(255, 'x') + "…");
  EXPECT_EQ(rows[5][2], std::string(255, 's') + "…");
  EXPECT_EQ(rows[6][6], std::string(256, 'c'));
  EXPECT_EQ(rows[7][1],
            "\xef\xbf\xbd"
            "evil");
}

constexpr const char* kListing =
    "GET https://provisioner.test/get-clusters-api-land"
    "?offset=0&limit=20&state_filter=running%2Cinit%2Cdeleting";

// One cluster as the service lists it, with a field of its own that the
// table leaves out and JSON keeps.
constexpr const char* kOneCluster =
    R"([{"id":7,"identifier":"c-1","name":"demo","description":"","cpu_limit":2.0,)"
    R"("ram_limit":3.5,"disk_space":20,"state":"running","ttl":3000,)"
    R"("created_at":"2024-03-01T11:00:00Z","updated_at":null,"usage":[],"ssl_terminals":[],)"
    R"("do_not_delete":false,"region":"ap_south_1"}])";

// The command as the entry runs it: the listing asked for once, shown as a
// table, or as JSON alone on standard output (the entry having sent the
// lines to standard error), or its failure said.
TEST(PsTest, ShowsTheListingOrWhyNot) {
  static const struct {
    const char* name;
    cli::OutputFormat output;
    std::uint16_t status;  // The service's; 0: no answer.
    const char* body;
    int ends;
    const char* out;  // How standard output starts.
    const char* err;  // How standard error starts.
  } cases[] = {
      {"table", cli::OutputFormat::kTable, 200, kOneCluster, base::kSuccessStatus,
       "Listing running Kubernetes clusters...\nFound 1 clusters\n", ""},
      {"json", cli::OutputFormat::kJson, 200, kOneCluster, base::kSuccessStatus,
       "[\n  {\n    \"id\": 7,", "Listing running Kubernetes clusters...\nFound 1 clusters\n"},
      {"empty", cli::OutputFormat::kTable, 200, "[]", base::kSuccessStatus,
       "Listing running Kubernetes clusters...\nFound 0 clusters\n", ""},
      {"refused", cli::OutputFormat::kTable, 500, R"({"message":"down"})", base::kFailureStatus,
       "Listing running Kubernetes clusters...\nError fetching clusters: ", ""},
      {"no answer", cli::OutputFormat::kJson, 0, "", base::kFailureStatus, "",
       "Listing running Kubernetes clusters...\nError fetching clusters: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeContext fake;
    if (c.output == cli::OutputFormat::kJson) fake.console.keep_lines_off_stdout();
    if (c.status != 0) fake.exchange->answer(kListing, c.status, c.body);
    EXPECT_EQ(c.ends, fake.run(execute(fake.context, cli::PsCommand{c.output}, Session{"t", {}})));
    EXPECT_EQ(std::vector<std::string>{kListing}, fake.exchange->requests());
    const std::string out = fake.console.out_text();
    const std::string err = fake.console.err_text();
    EXPECT_TRUE(out.starts_with(c.out)) << out;
    EXPECT_TRUE(err.starts_with(c.err)) << err;
    if (c.output == cli::OutputFormat::kTable) {
      EXPECT_EQ("", err);
    }
    if (std::string(c.name) == "table") {
      EXPECT_NE(std::string::npos, out.find("c-1")) << out;
      EXPECT_EQ(std::string::npos, out.find("ap_south_1")) << "the table has its own columns";
    }
    if (std::string(c.name) == "json") {
      EXPECT_NE(std::string::npos, out.find("\"region\": \"ap_south_1\"")) << "every field kept";
      EXPECT_EQ(std::string::npos, out.find("Found")) << "the JSON is alone";
    }
  }
}

}  // namespace
}  // namespace quill::commands
