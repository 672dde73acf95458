#include "net/frame.h"

#include "base/testing/fake_environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "net/operation.h"

namespace quill::net {
namespace {

TEST(Urlencode, ByteRules) {
  static const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"abcXYZ019", "abcXYZ019"},         {"*-._", "*-._"},
      {"my cluster/1", "my+cluster%2F1"}, {"a b&c", "a+b%26c"},
      {"~!'()", "%7E%21%27%28%29"},       {"é", "%C3%A9"},
      {"%+=?#", "%25%2B%3D%3F%23"},       {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(urlencode(c.in), c.out) << c.in;
}

TEST(ContentType, Classification) {
  static const struct {
    const char* in;
    ContentType::Kind kind;
  } cases[] = {
      {"application/json", ContentType::kJson},
      {"application/json; charset=utf-8", ContentType::kJson},
      {"application/problem+json", ContentType::kJson},
      {"applicationxjson", ContentType::kJson},
      {"text/plain", ContentType::kText},
      {"text/plain; charset=utf-8", ContentType::kText},
      {"Application/JSON", ContentType::kUnsupported},
      {"text/json", ContentType::kUnsupported},
      {"TEXT/PLAIN", ContentType::kUnsupported},
      {"application/octet-stream", ContentType::kUnsupported},
      {"", ContentType::kUnsupported},
  };
  for (const auto& c : cases) {
    ContentType t = classify_content_type(c.in);
    EXPECT_EQ(t.kind, c.kind) << c.in;
    EXPECT_EQ(t.text, c.in);
  }
}

struct Detail {
  std::string text;
  std::string debug() const { return "Detail(" + text + ")"; }
};

TEST(ErrorForms, DisplayAndDebug) {
  using E = ServiceError<Detail>;
  static const struct {
    E error;
    const char* display;
    const char* debug;
  } cases[] = {
      {E{ResponseContent<Detail>{404, "\"not found\"", Detail{"x"}}},
       "error in response: status code 404 Not Found",
       R"(ResponseError(ResponseContent { status: 404, content: "\"not found\"", entity: Some(Detail(x)) }))"},
      {E{ResponseContent<Detail>{500, "<h1>oops</h1>\n", std::nullopt}},
       "error in response: status code 500 Internal Server Error",
       R"(ResponseError(ResponseContent { status: 500, content: "<h1>oops</h1>\n", entity: None }))"},
      {E{ResponseContent<Detail>{599, "", std::nullopt}},
       "error in response: status code 599 <unknown status code>",
       R"(ResponseError(ResponseContent { status: 599, content: "", entity: None }))"},
      {E{TransportError{"Could not resolve host: x"}},
       "error in transport: Could not resolve host: x",
       R"(Transport(Error("Could not resolve host: x")))"},
      {E{JsonError{"missing field `usage`"}}, "error in json: missing field `usage`",
       R"(Json(Error("missing field `usage`")))"},
      {E{IoError{"disk"}}, "error in IO: disk", R"(Io(Error("disk")))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(ApiKey, HeaderValue) {
  EXPECT_EQ((ApiKey{"tok", std::string()}).header_value(), " tok");
  EXPECT_EQ((ApiKey{"tok", std::string("Bearer")}).header_value(), "Bearer tok");
  EXPECT_EQ((ApiKey{"tok", std::nullopt}).header_value(), "tok");
  EXPECT_EQ((ApiKey{"", std::string()}).header_value(), " ");
}

TEST(Configuration, BasePathFromEnvironmentOrDefault) {
  base::FakeEnvironment environment;
  Configuration c = make_configuration(environment, "QUILL_TEST_URL", "https://d/x/", "UA", "tok");
  EXPECT_EQ(c.base_path, "https://d/x/");
  EXPECT_EQ(c.user_agent, "UA");
  ASSERT_TRUE(c.api_key);
  EXPECT_EQ(c.api_key->header_value(), " tok");
  EXPECT_NE(c.client, nullptr);

  environment.set("QUILL_TEST_URL", "http://127.0.0.1:1");
  EXPECT_EQ(
      make_configuration(environment, "QUILL_TEST_URL", "https://d/", "UA", std::nullopt).base_path,
      "http://127.0.0.1:1");
}

TEST(BuildRequest, JoinsWithoutSlashHandlingAndSendsKeyOnlyWhereDue) {
  Configuration c{"https://h/provisioner/", "UA", nullptr, ApiKey{"tok", std::string()}};
  HttpRequest keyed =
      build_request(c, Operation{"GET", "/cluster/a%2Fb", true, std::nullopt, "String"});
  EXPECT_EQ(keyed.url, "https://h/provisioner//cluster/a%2Fb");
  ASSERT_EQ(keyed.headers.size(), 2u);
  EXPECT_EQ(keyed.headers[0].name, "User-Agent");
  EXPECT_EQ(keyed.headers[1].name, "X-API-Authorization");
  EXPECT_EQ(keyed.headers[1].value, " tok");
  EXPECT_TRUE(keyed.headers[1].sensitive);

  HttpRequest unkeyed =
      build_request(c, Operation{"POST", "/x", false, std::string("{}"), "String"});
  ASSERT_EQ(unkeyed.headers.size(), 2u);
  EXPECT_EQ(unkeyed.headers[1].name, "Content-Type");
  EXPECT_EQ(unkeyed.headers[1].value, "application/json");
  EXPECT_EQ(unkeyed.body, "{}");

  c.api_key.reset();
  EXPECT_EQ(build_request(c, Operation{"GET", "/x", true, std::nullopt, "String"}).headers.size(),
            1u);
}

}  // namespace
}  // namespace quill::net
