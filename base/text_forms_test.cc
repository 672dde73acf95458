#include "base/text_forms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quill::base {
namespace {

TEST(QuotedTest, EscapesLikeTheDebugFormOfText) {
  static const struct {
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\Users\\me", "\"C:\\\\Users\\\\me\""},
      {"/home/me/.kube/config", "\"/home/me/.kube/config\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {std::string_view("nul\0x", 5), "\"nul\\0x\""},
      {"esc\x1b[0m", "\"esc\\u{1b}[0m\""},
      {"del\x7f", "\"del\\u{7f}\""},
      {"caf\xc3\xa9 \xe2\x9c\x85", "\"caf\xc3\xa9 \xe2\x9c\x85\""},
      {"c1\xc2\x85", "\"c1\\u{85}\""},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
      {"", "\"\""},
      // Invisible format characters: each shows as its escape, so a quoted
      // value can neither reorder nor hide what it holds.
      {"abc\xe2\x80\xaegpj.exe", "\"abc\\u{202e}gpj.exe\""},
      {"\xe2\x81\xa6x\xe2\x81\xa9", "\"\\u{2066}x\\u{2069}\""},
      {"\xe2\x80\x8b\xe2\x80\x8c\xe2\x80\x8d\xe2\x80\x8e\xe2\x80\x8f",
       "\"\\u{200b}\\u{200c}\\u{200d}\\u{200e}\\u{200f}\""},
      {"\xe2\x80\xaa\xe2\x80\xac", "\"\\u{202a}\\u{202c}\""},
      {"\xe2\x81\xa0\xe2\x81\xa4", "\"\\u{2060}\\u{2064}\""},
      {"l\xe2\x80\xa8p\xe2\x80\xa9", "\"l\\u{2028}p\\u{2029}\""},
      {"\xef\xbb\xbf"
       "bom \xd8\x9c",
       "\"\\u{feff}bom \\u{61c}\""},
      // Their neighbours stay as they are.
      {"\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\x9f\xe2\x81\xaa\xef\xbb\xbe",
       "\"\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\x9f\xe2\x81\xaa\xef\xbb\xbe\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quoted(c.input), c.expected) << c.input;
}

TEST(DisplayableTest, ControlsAndBrokenBytesBecomeReplacementCharacters) {
  static const struct {
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      {"node-1 caf\xc3\xa9 \xe2\x9c\x85 \xe4\xb8\xad",
       "node-1 caf\xc3\xa9 \xe2\x9c\x85 \xe4\xb8\xad"},
      {"\x1b[2K\r\xe2\x9c\x85 ready", "\xef\xbf\xbd[2K\xef\xbf\xbd\xe2\x9c\x85 ready"},
      {"\x1b]0;title\x07", "\xef\xbf\xbd]0;title\xef\xbf\xbd"},
      {"tab\tnl\n", "tab\xef\xbf\xbdnl\xef\xbf\xbd"},
      {std::string_view("nul\0", 4), "nul\xef\xbf\xbd"},
      {"del\x7f c1\xc2\x9b", "del\xef\xbf\xbd c1\xef\xbf\xbd"},
      {"bad\xff\xfe", "bad\xef\xbf\xbd\xef\xbf\xbd"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(displayable(c.input), c.expected) << quoted(c.input);
}

// Characters that reorder or split what follows them on screen are shown as
// U+FFFD, so one row cannot pass for another; their neighbours in the
// tables, the joiners among them, are kept.
TEST(DisplayableTest, InvisibleReorderingCharactersBecomeReplacementCharacters) {
  static const struct {
    char32_t cp;
    bool replaced;
    const char* what;
  } cases[] = {
      {U'\u061c', true, "Arabic letter mark"},
      {U'\u200b', true, "zero width space"},
      {U'\u200c', false, "zero width non-joiner"},
      {U'\u200d', false, "zero width joiner"},
      {U'\u200e', true, "left-to-right mark"},
      {U'\u200f', true, "right-to-left mark"},
      {U'\u2027', false, "hyphenation point"},
      {U'\u2028', true, "line separator"},
      {U'\u2029', true, "paragraph separator"},
      {U'\u202a', true, "left-to-right embedding"},
      {U'\u202b', true, "right-to-left embedding"},
      {U'\u202c', true, "pop directional formatting"},
      {U'\u202d', true, "left-to-right override"},
      {U'\u202e', true, "right-to-left override"},
      {U'\u202f', false, "narrow no-break space"},
      {U'\u2060', false, "word joiner"},
      {U'\u2066', true, "left-to-right isolate"},
      {U'\u2067', true, "right-to-left isolate"},
      {U'\u2068', true, "first strong isolate"},
      {U'\u2069', true, "pop directional isolate"},
      {U'\ufeff', true, "byte order mark"},
      {U'\ufefe', false, "unassigned neighbour of the byte order mark"},
  };
  for (const auto& c : cases) {
    std::string input = "a";
    append_utf8(input, c.cp);
    input += "b";
    EXPECT_EQ(displayable(input), c.replaced ? "a\xef\xbf\xbd"
                                               "b"
                                             : input)
        << c.what;
  }
  // An override cannot make one cluster's name read as another's.
  EXPECT_EQ(displayable("pr-1\xe2\x80\xae"
                        "2-rp"),
            "pr-1\xef\xbf\xbd"
            "2-rp");
  // Joined emoji stay joined: family = man ZWJ woman.
  EXPECT_EQ(displayable("\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9"),
            "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9");
}

TEST(DebugStructTest, RendersFieldsInOrder) {
  EXPECT_EQ(DebugStruct("CreateClusterResponse")
                .field("message", quoted("ok \"x\""))
                .field("id", "42")
                .field("identifier", quoted("abc"))
                .finish(),
            "CreateClusterResponse { message: \"ok \\\"x\\\"\", id: 42, identifier: \"abc\" }");
  EXPECT_EQ(debug_optional(std::nullopt), "None");
  EXPECT_EQ(debug_optional(std::string("a")), "Some(\"a\")");
}

TEST(FloatFormsTest, JsonAndTableForms) {
  static const struct {
    double value;
    std::string_view json;
    std::string_view table;
  } cases[] = {
      {2.0, "2.0", "2"},
      {3.5, "3.5", "3.5"},
      {0.1, "0.1", "0.1"},
      {14.0, "14.0", "14"},
      {1e21, "1e21", "1000000000000000000000"},
      {1e-7, "1e-7", "0.0000001"},
      {1e15, "1000000000000000.0", "1000000000000000"},
      {1e16, "1e16", "10000000000000000"},
      {0.0001, "0.0001", "0.0001"},
      {123456.789, "123456.789", "123456.789"},
      {-2.5, "-2.5", "-2.5"},
      {0.0, "0.0", "0"},
      {1.5e300, "1.5e300", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_float(c.value), c.json) << c.value;
    if (!c.table.empty()) {
      EXPECT_EQ(table_float(c.value), c.table) << c.value;
    }
  }
  EXPECT_EQ(json_float(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(json_float(std::nan("")), "null");
  EXPECT_EQ(table_float(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(table_float(std::nan("")), "NaN");
}

TEST(Utf8Test, ValidationAndUnicodeTrimming) {
  EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_EQ(trim_unicode_whitespace("  id-1\n"), "id-1");
  EXPECT_EQ(trim_unicode_whitespace("\xe3\x80\x80id\xc2\xa0"), "id");  // U+3000, U+00A0
  EXPECT_EQ(trim_unicode_whitespace(" \t\r\n "), "");
  EXPECT_EQ(trim_unicode_whitespace("a b"), "a b");
}

}  // namespace
}  // namespace quill::base
