#include "commands/ps.h"

#include <gtest/gtest.h>

namespace quill {
namespace {

TEST(ClusterRows, CellsInServiceOrder) {
  provisioner::models::ClusterResponse a;
  a.identifier = "u-2";
  a.name = "b";
  a.cpu_limit = 2;
  a.ram_limit = 3.5;
  a.disk_space = -1;
  a.created_at = clients::Nullable<std::string>::null();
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

}  // namespace
}  // namespace quill
