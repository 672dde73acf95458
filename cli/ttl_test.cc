#include "cli/ttl.h"

#include <gtest/gtest.h>

namespace quill::cli {
namespace {

TEST(ParseTtlTest, AcceptsDurations) {
  static const struct {
    std::string_view input;
    std::int32_t seconds;
  } cases[] = {
      {"50m", 3000},
      {"20m", 1200},
      {"4h", 14400},
      {"1d", 86400},
      {"1.5d", 129600},
      {"1w", 604800},
      {"1mon", 2592000},
      {"3600", 3600},
      {"90s", 90},
      {" 2H ", 7200},
      {"5 h", 18000},
      {"1MON", 2592000},
      {"1.5", 2},
      {"0.5", 1},
      {"0.4", 0},
      {"35791394m", 2147483640},
      {"24855d", 2147472000},
      {"828mon", 2146176000},
      {"3550w", 2147040000},
      {"2147483647.4", 2147483647},
      {"1e3", 1000},
      {"+2m", 120},
      {".5m", 30},
      {"2.m", 120},
  };
  for (const auto& c : cases) {
    auto r = parse_ttl(c.input);
    ASSERT_TRUE(r) << c.input << ": " << r.error().message;
    EXPECT_EQ(*r, c.seconds) << c.input;
  }
}

TEST(ParseTtlTest, RejectsWithTheFourMessages) {
  const std::string invalid_tail =
      "' is not a valid TTL — use a number followed by a unit: m (minutes), h (hours), d (days), "
      "w (weeks), or mon (months), e.g. 20m, 4h, 1d, 1.5d, 1w, 1mon";
  static const struct {
    std::string_view input;
    std::string_view kind;  // empty, invalid, positive, large
  } cases[] = {
      {"", "empty"},       {"   ", "empty"},       {"abc", "invalid"},        {"h", "invalid"},
      {"mon", "invalid"},  {"1min", "invalid"},    {"1y", "invalid"},         {" 1y ", "invalid"},
      {"1e", "invalid"},   {"0", "positive"},      {"-5m", "positive"},       {"0h", "positive"},
      {"nan", "positive"}, {"35791395m", "large"}, {"24856d", "large"},       {"829mon", "large"},
      {"3551w", "large"},  {"inf", "large"},       {"2147483647.5", "large"},
  };
  for (const auto& c : cases) {
    auto r = parse_ttl(c.input);
    ASSERT_FALSE(r) << c.input;
    const std::string in(c.input);
    std::string expected;
    if (c.kind == "empty") expected = "TTL value cannot be empty";
    if (c.kind == "invalid") expected = "'" + in + invalid_tail;
    if (c.kind == "positive") expected = "TTL must be a positive value, got '" + in + "'";
    if (c.kind == "large") expected = "TTL '" + in + "' is too large";
    EXPECT_EQ(r.error().message, expected) << c.input;
  }
}

TEST(ParseFloatLiteralTest, StrictSyntax) {
  for (std::string_view ok :
       {"1", "1.5", "-1.5", "+2", ".5", "5.", "1e5", "1E-5", "inf", "Infinity", "-INF", "NaN"}) {
    EXPECT_TRUE(parse_float_literal(ok)) << ok;
  }
  for (std::string_view bad :
       {"", ".", "e5", "1e", "1.5.2", " 1", "1 ", "0x10", "1_0", "infx", "++1"}) {
    EXPECT_FALSE(parse_float_literal(bad)) << bad;
  }
}

}  // namespace
}  // namespace quill::cli
