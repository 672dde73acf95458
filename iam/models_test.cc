#include "iam/models.h"

#include <gtest/gtest.h>

#include "base/testing/fake_environment.h"
#include "iam/api.h"
#include "iam/models_json.h"

namespace quill::iam {
namespace {

using net::json::decode;
using net::json::DecodeError;

std::string validation_error(const char* text) {
  try {
    decode<models::ValidateApiTokenResponse>(text);
  } catch (const DecodeError& e) {
    return e.message;
  }
  return "decoded";
}

TEST(ValidateApiTokenResponse, Decoding) {
  static const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"sub":"u","exp":2000000000,"scopes":[],"group_id":1})", "decoded"},
      {R"({"sub":"u","exp":1,"scopes":["a"],"group_id":9223372036854775807,"x":{}})", "decoded"},
      {R"({"sub":"u","exp":1,"group_id":1})", "missing field `scopes`"},
      {R"({"sub":"u","exp":1,"scopes":null,"group_id":1})",
       "invalid type: null, expected a sequence"},
      {R"({"sub":"u","exp":2147483648,"scopes":[],"group_id":1})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"sub":"u","exp":1,"scopes":[1],"group_id":1})",
       "invalid type: integer `1`, expected a string"},
      {R"({"sub":"u","sub":"v","exp":1,"scopes":[],"group_id":1})", "duplicate field `sub`"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validation_error(c.text), c.message) << c.text;
}

TEST(CreateSessionTokenRequest, DaysToExpireThreeStates) {
  EXPECT_EQ((models::CreateSessionTokenRequest{"a\"b", 3}).to_json(),
            R"({"api_token":"a\"b","days_to_expire":3})");
  EXPECT_EQ((models::CreateSessionTokenRequest{"t", net::Nullable<std::int64_t>::null()}).to_json(),
            R"({"api_token":"t","days_to_expire":null})");
  EXPECT_EQ((models::CreateSessionTokenRequest{"t", {}}).to_json(), R"({"api_token":"t"})");
}

TEST(ErrorDetail, ChosenFromTheBodyAlone) {
  static const struct {
    const char* body;
    const char* create_debug;
    const char* validate_debug;
  } cases[] = {
      {R"({"error":"unauthorized","message":"bad token"})",
       R"(Status400(ApiError { error: "unauthorized", message: "bad token" }))",
       R"(UnknownValue({"error":"unauthorized","message":"bad token"}))"},
      {R"({"error":"e","message":"m","extra":1})",
       R"(Status400(ApiError { error: "e", message: "m" }))",
       R"(UnknownValue({"error":"e","extra":1,"message":"m"}))"},
      {R"("oops")", R"(UnknownValue("oops"))", R"(UnknownValue("oops"))"},
      {R"({"error":"e"})", R"(UnknownValue({"error":"e"}))", R"(UnknownValue({"error":"e"}))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IdentityCreateApiSessionTokenError::from_body(c.body)->debug(), c.create_debug);
    EXPECT_EQ(IdentityValidateApiTokenError::from_body(c.body)->debug(), c.validate_debug);
  }
  EXPECT_FALSE(IdentityCreateApiSessionTokenError::from_body("<html>"));
  EXPECT_FALSE(IdentityValidateApiTokenError::from_body("oops"));
}

TEST(Configuration, WithAndWithoutKey) {
  base::FakeEnvironment environment;
  auto keyed = get_configuration(environment, "tok");
  EXPECT_EQ(keyed.base_path.size(), 33u);
  EXPECT_TRUE(keyed.base_path.starts_with("https://"));
  EXPECT_TRUE(keyed.base_path.ends_with("/iam"));
  EXPECT_TRUE(keyed.user_agent->starts_with("OpenAPI-Generator/0.5.2-nightly.0/"));
  EXPECT_EQ(keyed.api_key->header_value(), " tok");
  auto open = get_configuration_without_auth(environment);
  EXPECT_FALSE(open.api_key);
  EXPECT_EQ(open.base_path, keyed.base_path);
}

}  // namespace
}  // namespace quill::iam
