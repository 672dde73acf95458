#include "provisioner/models.h"

#include <gtest/gtest.h>

#include "base/testing/fake_environment.h"
#include "net/operation.h"
#include "provisioner/api.h"
#include "provisioner/models_json.h"

namespace quill::provisioner {
namespace {

using net::HttpResponse;
using net::json::decode;
using net::json::DecodeError;

const char kElement[] =
    R"({"id":1,"identifier":"u-1","name":"n","description":"d","cpu_limit":2,"ram_limit":3.5,)"
    R"("disk_space":20,"usage":[{"id":1,"consumed":0.5,"limitter_id":2,"created_at":"c",)"
    R"("updated_at":"u","resource_id":null}],"ssl_terminals":[{"id":1,"domain":"x.test",)"
    R"("cluster_id":1,"ssl_state":"ok","created_at":"c","updated_at":"u"}],"do_not_delete":false)";

std::string listing_error(const std::string& text) {
  try {
    decode<std::vector<models::ClusterResponse>>(text);
  } catch (const DecodeError& e) {
    return e.message;
  }
  return "decoded";
}

TEST(ClusterListing, NullableAndRequiredMembers) {
  auto list = decode<std::vector<models::ClusterResponse>>(
      std::string("[") + kElement + "}," + kElement + R"(,"state":null,"created_at":"t","x":1}])");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].state.is_absent());
  EXPECT_TRUE(list[1].state.is_null());
  EXPECT_EQ(*list[1].created_at, "t");
  EXPECT_EQ(list[0].cpu_limit, 2.0);
  EXPECT_EQ(list[0].usage[0].resource_id.is_null(), true);
  EXPECT_EQ(list[0].ssl_terminals[0].domain, "x.test");

  static const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {std::string("[") + kElement + "}]", "decoded"},
      {"[]", "decoded"},
      {R"([{"id":1,"identifier":"u","name":"n","description":"d","cpu_limit":1,"ram_limit":1,)"
       R"("disk_space":1,"ssl_terminals":[],"do_not_delete":false}])",
       "missing field `usage`"},
      {std::string("[") + kElement + R"(,"state":"a","state":"b"}])", "duplicate field `state`"},
      {std::string("[") + kElement + R"(,"ttl":4294967296}])",
       "invalid value: integer `4294967296`, expected i32"},
      {std::string("[") + kElement + "},{}]", "missing field `id`"},
      {R"({"clusters":[]})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(listing_error(c.text), c.message) << c.text;
}

TEST(ClusterListing, OneBadNestedElementFailsTheWhole) {
  std::string bad = kElement;
  bad.replace(bad.find("\"limitter_id\":2"), 15, "\"limitter_id\":\"2\"");
  EXPECT_EQ(listing_error("[" + bad + "}]"), "invalid type: string \"2\", expected i64");
}

TEST(Cluster, Decodes) {
  auto c = decode<models::Cluster>(
      R"({"identifier":"i","name":"n","group_id":"g","description":"d","cpu_limit":1.5,)"
      R"("ram_limit":2,"disk_space":10,"do_not_delete":true,"id":7,"ttl":null,)"
      R"("parent_server_fqdn":"cu-1.example","state":"running"})");
  EXPECT_EQ(*c.parent_server_fqdn, "cu-1.example");
  EXPECT_TRUE(c.ttl.is_null());
  EXPECT_TRUE(c.kubeconfig.is_absent());
  EXPECT_TRUE(c.do_not_delete);
  EXPECT_EQ(c.id, 7);
}

TEST(Requests, CompactInTableOrder) {
  models::CreateClusterRequest r{"demo", "d", 2, 3.5, 20, "eu", 3000, false};
  EXPECT_EQ(r.to_json(),
            R"({"name":"demo","description":"d","cpu_limit":2.0,"ram_limit":3.5,"disk_size":20,)"
            R"("region_code":"eu","ttl":3000,"do_not_delete":false})");
  r.ttl = net::Nullable<std::int32_t>::null();
  r.do_not_delete = true;
  EXPECT_EQ(r.to_json(),
            R"({"name":"demo","description":"d","cpu_limit":2.0,"ram_limit":3.5,"disk_size":20,)"
            R"("region_code":"eu","ttl":null,"do_not_delete":true})");
  r.ttl = {};
  EXPECT_EQ(r.to_json().find("ttl"), std::string::npos);

  EXPECT_EQ((models::EnsureWildcardRecordRequest{"c", "d.test"}).to_json(),
            R"({"cluster_id":"c","domain":"d.test"})");
  EXPECT_EQ((models::CreateSslRequest{"d.test", "c"}).to_json(),
            R"({"domain":"d.test","cluster_id":"c"})");
}

TEST(Responses, DebugForms) {
  EXPECT_EQ((models::CreateClusterResponse{"ok \"x\"\n", 42, "u-1"}).debug(),
            R"(CreateClusterResponse { message: "ok \"x\"\n", id: 42, identifier: "u-1" })");
  EXPECT_EQ((models::CreateSslResponse{"m", "i"}).debug(),
            R"(CreateSslResponse { message: "m", identifier: "i" })");
}

TEST(ListingQuery, OrderAndEncoding) {
  models::ProvisionerGetClustersApiLandParams p;
  EXPECT_EQ(listing_query(p), "");
  p.offset = 0;
  p.limit = 20;
  p.state_filter = "running,init,deleting";
  EXPECT_EQ(listing_query(p), "offset=0&limit=20&state_filter=running%2Cinit%2Cdeleting");
  p.search = "a b&c";
  p.do_not_delete = false;
  EXPECT_EQ(listing_query(p),
            "offset=0&limit=20&state_filter=running%2Cinit%2Cdeleting&search=a+b%26c"
            "&do_not_delete=false");
}

TEST(ErrorDetail, FromBody) {
  EXPECT_EQ(OperationError::from_body(R"("quota exceeded")")->debug(),
            R"(DefaultResponse("quota exceeded"))");
  EXPECT_EQ(OperationError::from_body(R"({"ok": true})")->debug(), R"(UnknownValue({"ok":true}))");
  EXPECT_EQ(OperationError::from_body("42")->debug(), "UnknownValue(42)");
  EXPECT_FALSE(OperationError::from_body("<html>oops</html>"));
  EXPECT_FALSE(OperationError::from_body(""));
}

// The answer of a sent request, as the transport hands it over.
base::Expected<HttpResponse, net::TransportError> answer(std::uint16_t status,
                                                         std::string content_type,
                                                         std::string body) {
  return HttpResponse{status, std::move(content_type), std::move(body)};
}

template <class T>
net::OperationResult<T, OperationError> interpret(std::uint16_t status, std::string content_type,
                                                  std::string body, std::string_view model,
                                                  bool text_result = false) {
  net::Operation op{"GET", "/x", true, std::nullopt, model, text_result};
  return net::interpret<T, OperationError>(answer(status, std::move(content_type), std::move(body)),
                                           op, net::decode_json<T>);
}

TEST(Interpret, StatusAndContentType) {
  const char* cluster_model = "models::Cluster";
  const char* cluster_json =
      R"({"identifier":"i","name":"n","group_id":"g","description":"d","cpu_limit":1,)"
      R"("ram_limit":2,"disk_space":10,"do_not_delete":true,"id":7})";
  EXPECT_TRUE(
      interpret<models::Cluster>(200, "application/problem+json", cluster_json, cluster_model)
          .ok());
  // Any status outside 400-599 goes by content type.
  EXPECT_TRUE(
      interpret<models::Cluster>(302, "application/json", cluster_json, cluster_model).ok());

  static const struct {
    std::uint16_t status;
    const char* content_type;
    const char* body;
    const char* debug;
  } cases[] = {
      {200, "text/plain; charset=utf-8", "x",
       "Json(Error(\"Received `text/plain` content type response that cannot be converted to "
       "`Vec&lt;models::ClusterResponse&gt;`\"))"},
      {200, "application/octet-stream", "x",
       "Json(Error(\"Received `application/octet-stream` content type response that cannot be "
       "converted to `Vec&lt;models::ClusterResponse&gt;`\"))"},
      {200, "Application/JSON", "[]",
       "Json(Error(\"Received `Application/JSON` content type response that cannot be converted "
       "to `Vec&lt;models::ClusterResponse&gt;`\"))"},
      {200, "application/json", "{}", "Json(Error(\"invalid type: map, expected a sequence\"))"},
      {404, "text/html", R"("not found")",
       R"(ResponseError(ResponseContent { status: 404, content: "\"not found\"", entity: Some(DefaultResponse("not found")) }))"},
      {500, "application/json", "<h1>down</h1>",
       R"(ResponseError(ResponseContent { status: 500, content: "<h1>down</h1>", entity: None }))"},
      {599, "", "[1]",
       R"(ResponseError(ResponseContent { status: 599, content: "[1]", entity: Some(UnknownValue([1])) }))"},
  };
  for (const auto& c : cases) {
    auto r = interpret<std::vector<models::ClusterResponse>>(c.status, c.content_type, c.body,
                                                             "Vec&lt;models::ClusterResponse&gt;");
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().debug(), c.debug);
  }
  auto r = interpret<models::Cluster>(500, "text/html", "<h1>", cluster_model);
  EXPECT_EQ(r.error().display(), "error in response: status code 500 Internal Server Error");
}

TEST(Interpret, TextResultOfDelete) {
  auto json = interpret<std::string>(200, "application/json", R"("deleted")", "String", true);
  EXPECT_EQ(json.value(), "deleted");
  auto text = interpret<std::string>(200, "text/plain", "deleted", "String", true);
  EXPECT_EQ(text.value(), "deleted");
  auto object = interpret<std::string>(200, "application/json", R"({"ok":true})", "String", true);
  EXPECT_EQ(object.error().debug(), R"(Json(Error("invalid type: map, expected a string")))");
  auto other = interpret<std::string>(200, "image/png", "x", "String", true);
  EXPECT_EQ(other.error().display(),
            "error in json: Received `image/png` content type response that cannot be converted "
            "to `String`");
}

TEST(Interpret, TransportFailurePassesThrough) {
  net::Operation op{"GET", "/x", true, std::nullopt, "String"};
  auto r = net::interpret<std::string, OperationError>(net::TransportError{"Connection refused"},
                                                       op, net::decode_json<std::string>);
  EXPECT_EQ(r.error().debug(), R"(Transport(Error("Connection refused")))");
}

TEST(Configuration, DefaultBaseUrl) {
  base::FakeEnvironment environment;
  auto c = get_configuration(environment, "tok");
  EXPECT_EQ(c.base_path.size(), 37u);
  EXPECT_TRUE(c.base_path.starts_with("https://"));
  EXPECT_TRUE(c.base_path.ends_with("/provisioner/"));
  EXPECT_TRUE(c.user_agent->starts_with("OpenAPI-Generator/0.2.0-nightly.0/"));
  EXPECT_EQ(c.api_key->header_value(), " tok");
}

}  // namespace
}  // namespace quill::provisioner
