#include "term/table.h"

#include <gtest/gtest.h>

namespace quill {
namespace {

TEST(DisplayWidth, AsATerminalShowsIt) {
  static const struct {
    const char* text;
    std::size_t width;
  } cases[] = {
      {"", 0},     {"abc", 3}, {"démo", 4}, {"e\xcc\x81", 1},  // e + combining acute
      {"集群", 4}, {"ｱ", 1},   {"🚀", 2},    {"\xff", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(display_width(c.text), c.width) << c.text;
}

TEST(RenderTable, HeaderOnly) {
  std::vector<std::string> expected = {
      "+----+------+",
      "| ID | NAME |",
      "+----+------+",
  };
  EXPECT_EQ(render_table({{"ID", "NAME"}}), expected);
}

TEST(RenderTable, ColumnsAsWideAsTheirWidestCell) {
  std::vector<std::string> expected = {
      "+--------+---+", "| ID     | N |", "+--------+---+", "| 集群-1 | x |",
      "+--------+---+", "| a      |   |", "+--------+---+",
  };
  EXPECT_EQ(render_table({{"ID", "N"}, {"集群-1", "x"}, {"a"}}), expected);
}

}  // namespace
}  // namespace quill
