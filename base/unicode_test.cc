#include "base/unicode.h"

#include <gtest/gtest.h>

namespace quill::base {
namespace {

TEST(UnicodeWidthTest, ColumnsAsATerminalGivesThem) {
  static const struct {
    char32_t cp;
    int width;
    const char* what;
  } cases[] = {
      {U'a', 1, "ASCII letter"},
      {U'\u00e9', 1, "precomposed e acute"},
      {U'\u4e2d', 2, "CJK ideograph"},
      {U'\uac00', 2, "Hangul syllable"},
      {U'\uff21', 2, "fullwidth A"},
      {U'\uff71', 1, "halfwidth katakana"},
      {U'\U00020000', 2, "CJK extension B"},
      {U'\U000323B0', 2, "unassigned in plane 3 (wide by default)"},
      {U'\U0001F680', 2, "rocket emoji"},
      {U'\U0001F600', 2, "grinning face"},
      {U'\u2705', 2, "check mark button"},
      {U'\u2764', 1, "heart, text presentation by default"},
      {U'\U0001F1E6', 1, "regional indicator (half a flag)"},
      {U'\u0301', 0, "combining acute"},
      {U'\u20dd', 0, "enclosing circle"},
      {U'\u093e', 0, "Devanagari spacing vowel sign"},
      {U'\ufe0f', 0, "variation selector 16"},
      {U'\u200b', 0, "zero width space"},
      {U'\u200d', 0, "zero width joiner"},
      {U'\ufeff', 0, "byte order mark"},
      {U'\u1161', 0, "Hangul medial vowel"},
      {U'\u00ad', 1, "soft hyphen"},
      {U'\u00b1', 1, "ambiguous: plus-minus"},
      {U'\u03b1', 1, "ambiguous: Greek alpha"},
      {U'\ue000', 1, "private use"},
      {U'\0', 0, "NUL"},
      {U'\x1b', 0, "escape"},
      {U'\x7f', 0, "delete"},
      {U'\u0085', 0, "C1 next line"},
      {U'\u2028', 0, "line separator"},
      {U'\u0378', 1, "unassigned"},
      {U'\U0010FFFF', 1, "last code point"},
      {char32_t{0x110000}, 1, "past the last code point"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(display_width(c.cp), c.width) << c.what;
}

TEST(UnicodeCaseTest, SimpleLowercaseMapping) {
  static const struct {
    char32_t from, to;
  } cases[] = {
      {U'A', U'a'},
      {U'z', U'z'},
      {U'1', U'1'},
      {U'\u00c4', U'\u00e4'},  // Ä
      {U'\u03a3', U'\u03c3'},  // Σ: no final-sigma context in a simple mapping
      {U'\u0130', U'i'},       // İ: the one-code-point mapping
      {U'\u2126', U'\u03c9'},  // Ohm sign
      {U'\u1e9e', U'\u00df'},  // capital sharp s
      {U'\u00df', U'\u00df'},
      {U'\u4e2d', U'\u4e2d'},
      {U'\U00010400', U'\U00010428'},  // Deseret
      {char32_t{0x110000}, char32_t{0x110000}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(simple_lowercase(c.from), c.to) << std::hex << static_cast<unsigned>(c.from);
}

}  // namespace
}  // namespace quill::base
