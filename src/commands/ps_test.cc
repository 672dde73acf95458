/*
 * Checks that `cluster_rows` puts the header first and keeps the order given, "u-2" before "u-1".
 * A state left unset and a null creation time both become "-", 2 and 14 print without decimals,
 * and a disk size of -1 passes through unchanged.
 */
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

}  // namespace
}  // namespace quill
