#include "net/json.h"

#include <gtest/gtest.h>

namespace quill::net::json {
namespace {

struct Pair {
  std::int32_t a = 0;
  Nullable<std::string> b;
};

void read(Value& value, Pair& out) {
  Object o(value, "Pair");
  o.required("a", out.a);
  o.nullable("b", out.b);
  o.finish();
}

std::string decode_error(std::string_view text) {
  try {
    decode<Pair>(text);
  } catch (const DecodeError& e) {
    return e.message;
  }
  return "decoded";
}

TEST(StrictDecoding, Errors) {
  static const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"a":1})", "decoded"},
      {R"({"a":1,"b":null,"zzz":[1,{"q":2}]})", "decoded"},
      {R"({"b":"x"})", "missing field `a`"},
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"a":1,"b":"x","b":"y"})", "duplicate field `b`"},
      {R"({"a":2.5})", "invalid type: floating point `2.5`, expected i32"},
      {R"({"a":2.0})", "invalid type: floating point `2.0`, expected i32"},
      {R"({"a":"1"})", "invalid type: string \"1\", expected i32"},
      {R"({"a":null})", "invalid type: null, expected i32"},
      {R"({"a":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"a":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {R"({"a":1,"b":5})", "invalid type: integer `5`, expected a string"},
      {R"({"a":1,"b":[]})", "invalid type: sequence, expected a string"},
      {R"([{"a":1}])", "invalid type: sequence, expected struct Pair"},
      {R"("x")", "invalid type: string \"x\", expected struct Pair"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode_error(c.text), c.message) << c.text;
}

TEST(StrictDecoding, NullableKeepsThreeStates) {
  EXPECT_TRUE(decode<Pair>(R"({"a":1})").b.is_absent());
  EXPECT_TRUE(decode<Pair>(R"({"a":1,"b":null})").b.is_null());
  EXPECT_EQ(*decode<Pair>(R"({"a":1,"b":"x"})").b, "x");
  EXPECT_EQ(decode<Pair>(R"({"a":-2147483648})").a, INT32_MIN);
}

TEST(StrictDecoding, DuplicatesOfUndeclaredMembersAreIgnored) {
  EXPECT_EQ(decode<Pair>(R"({"a":1,"x":1,"x":2})").a, 1);
}

// Member names that once spelled an internal marker, and duplicates whose
// values are containers: none may reach freed memory (run under ASan).
TEST(StrictDecoding, NoMemberNameOrDuplicateReachesTheParser) {
  static const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"a":1,"\u0001duplicates":["a"]})", "decoded"},
      {R"({"a":1,"\u001duplicates":["a"]})", "decoded"},
      {R"({"\u001duplicates":[{"\u001duplicates":1,"a":1}],"a":1})", "decoded"},
      {R"({"\u001duplicates":[{"\u001duplicates":1,"a":1}]})", "missing field `a`"},
      {R"({"x":{"y":[1]},"x":{"y":[{"z":1},{"z":1,"z":2}]},"a":3})", "decoded"},
      {R"({"a":1,"b":{"c":[]},"b":[{"b":1,"b":2}]})", "duplicate field `b`"},
      {R"({"a":[1],"a":{"a":{"a":1,"a":2}}})", "duplicate field `a`"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode_error(c.text), c.message) << c.text;
  EXPECT_EQ(parse_any(R"({"\u001duplicates":[{"\u001duplicates":1,"a":1}]})")->text,
            R"({"\u001duplicates":[{"\u001duplicates":1,"a":1}]})");
}

TEST(StrictDecoding, NotJson) {
  for (const char* text : {"", "{", "{\"a\":1} x", "nul", "<html>", "{\"a\":1,}"}) {
    EXPECT_NE(decode_error(text), "decoded") << text;
    EXPECT_FALSE(parse_any(text)) << text;
  }
}

TEST(StrictDecoding, DeepNestingIsRefusedNotOverflowed) {
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  EXPECT_FALSE(parse_any(deep));
  EXPECT_EQ(decode_error(deep), "recursion limit exceeded");
  std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(parse_any(ok));
}

TEST(Numbers, WideIntegersAndFloats) {
  std::int64_t i = 0;
  Value max = Value::parse("9223372036854775807");
  Value beyond = Value::parse("9223372036854775808");
  Value fourteen = Value::parse("14");
  Value minus_three = Value::parse("-3");
  net::json::read(max, i);
  EXPECT_EQ(i, INT64_MAX);
  try {
    net::json::read(beyond, i);
    FAIL();
  } catch (const DecodeError& e) {
    EXPECT_EQ(e.message, "invalid value: integer `9223372036854775808`, expected i64");
  }
  double d = 0;
  net::json::read(fourteen, d);
  EXPECT_EQ(d, 14.0);
  net::json::read(minus_three, d);
  EXPECT_EQ(d, -3.0);
}

TEST(ParseAny, CompactText) {
  EXPECT_EQ(parse_any(" { \"b\" : [1, 2.0, null], \"a\": \"é\\n\" } ")->text,
            R"({"a":"é\n","b":[1,2.0,null]})");
  EXPECT_EQ(parse_any(R"({"a":1,"a":2})")->text, R"({"a":2})");
  EXPECT_EQ(parse_any(R"("oops")")->text, R"("oops")");
}

TEST(Writer, CompactInCallOrder) {
  EXPECT_EQ(Writer()
                .text("z", "a\"b\\\n\x01")
                .number("f", 2)
                .number("g", 0.1)
                .integer("i", -5)
                .boolean("t", true)
                .integer("absent", Nullable<std::int32_t>())
                .integer("nul", Nullable<std::int32_t>::null())
                .integer("v", Nullable<std::int64_t>(3))
                .finish(),
            R"({"z":"a\"b\\\n\u0001","f":2.0,"g":0.1,"i":-5,"t":true,"nul":null,"v":3})");
  EXPECT_EQ(Writer().finish(), "{}");
}

}  // namespace
}  // namespace quill::net::json
