#include "term/table.h"

#include <gtest/gtest.h>

namespace quill::term {
namespace {

// The pieces the table is written in, as they came.
std::vector<std::string> pieces_of(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::string> pieces;
  write_table(rows, [&](std::string_view piece) { pieces.emplace_back(piece); });
  return pieces;
}

std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i)
    out += text;
  return out;
}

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

TEST(CutToWidth, LongTextsEndWithAnEllipsisExactlyAsWideAsTheLimit) {
  const std::string acute = "\xcc\x81";  // combining, zero columns
  static const struct {
    std::string text;
    std::size_t columns;
    std::string expected;
  } cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abc…"},
      {"集群", 4, "集群"},
      {"集群x", 4, "集 …"},  // the second wide character leaves one column over
      {"a集群", 4, "a集…"},
      {"ab集群", 4, "ab …"},
      // Marks stay with the character they follow, and go with the one cut off.
      {"abe" + acute + "d", 4, "abe" + acute + "d"},
      {"abe" + acute + "de", 4, "abe" + acute + "…"},
      {"abce" + acute + acute + "x", 4, "abc…"},
      {"🚀🚀🚀", 5, "🚀🚀…"},
      {"🚀🚀🚀", 6, "🚀🚀🚀"},
      {"ab\xff\xff", 3, "ab…"},  // a byte that is not UTF-8 counts one column
      {repeat("x", 300), 256, repeat("x", 255) + "…"},
      {repeat("x", 257), 256, repeat("x", 255) + "…"},
      {repeat("x", 256), 256, repeat("x", 256)},
      {repeat("集", 200), 256, repeat("集", 127) + " …"},
      {"x" + repeat("集", 200), 256, "x" + repeat("集", 127) + "…"},
  };
  for (const auto& c : cases) {
    const std::string cut = cut_to_width(c.text, c.columns);
    EXPECT_EQ(cut, c.expected) << c.text;
    if (cut != c.text) {
      EXPECT_EQ(display_width(cut), c.columns) << c.text;
    }
  }
}

TEST(WriteTable, HeaderOnly) {
  std::vector<std::string> expected = {
      "+----+------+\n",
      "| ID | NAME |\n+----+------+\n",
  };
  EXPECT_EQ(pieces_of({{"ID", "NAME"}}), expected);
}

// Each row is handed on as soon as it is drawn, with the rule below it.
TEST(WriteTable, ColumnsAsWideAsTheirWidestCellWrittenRowByRow) {
  std::vector<std::string> expected = {
      "+--------+---+\n",
      "| ID     | N |\n+--------+---+\n",
      "| 集群-1 | x |\n+--------+---+\n",
      "| a      |   |\n+--------+---+\n",
  };
  EXPECT_EQ(pieces_of({{"ID", "N"}, {"集群-1", "x"}, {"a"}}), expected);
}

}  // namespace
}  // namespace quill::term
