#include "mart/client.h"

#include <gtest/gtest.h>

#include "test_http_server.h"

namespace norvalith::mart {
namespace {

using testing_support::TestHTTPServer;

TEST(MartClient, EnvelopeOutcomes) {
  TestHTTPServer srv;
  Client client(srv.BaseURL());
  struct Case {
    std::string name;
    int status;
    std::string body;
    RemoteKind kind;
    std::string text;
    bool prefix = false;
  };
  const std::string long_body(300, 'x');
  const Case cases[] = {
      {"success whatever the code", 200, R"({"code":500,"message":"MSG_00_0000","data":{"productCode":"agent_1"}})",
       RemoteKind::kNone, "agent_1"},
      {"success without data", 200, R"({"code":200,"message":"MSG_00_0000"})", RemoteKind::kNone, ""},
      {"business", 200, R"({"code":200,"message":"MSG_01_0002"})", RemoteKind::kBusiness,
       "mart business error: message=MSG_01_0002"},
      {"4xx", 404, "not found", RemoteKind::kProtocol, "mart protocol error: mart http 404 (body: not found)"},
      {"5xx", 502, "bad gateway", RemoteKind::kNetwork, "mart network error: mart http 502"},
      {"garbage", 200, long_body, RemoteKind::kProtocol, "mart protocol error: parse response: ", true},
      {"data of wrong type", 200, R"({"message":"MSG_00_0000","data":{"productCode":7}})", RemoteKind::kProtocol,
       "mart protocol error: parse data: ", true},
  };
  for (const auto& c : cases) {
    srv.Answer(c.status, c.body);
    auto got = client.AgentRegister({.Name = "n", .Remark = "r", .ApiUrl = "https://a"});
    if (c.kind == RemoteKind::kNone) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.text) << c.name;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind(), c.kind) << c.name;
    if (c.prefix) {
      EXPECT_EQ(got.error().message().rfind(c.text, 0), 0u) << c.name << ": " << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.text) << c.name;
    }
  }
  srv.Answer(200, long_body);
  auto cut = client.AgentRegister({});
  EXPECT_TRUE(cut.error().message().ends_with("(body: " + long_body.substr(0, 200) + ")"));
  EXPECT_EQ(BusinessError("MSG_X").remote_message(), "MSG_X");
}

TEST(MartClient, RequestBodiesOmitEmptyMembersAndPathsEscapeCodes) {
  TestHTTPServer srv;
  Client client(srv.BaseURL());
  srv.Answer(200, R"({"message":"MSG_00_0000"})");
  VpCredential cred{"vp", "04a", "04i", "nonce"};

  ASSERT_TRUE(client.AgentUpdate("agent_x/y?z", {.Credential = cred, .Remark = "", .Tags = "t", .EndpointHidden = 0}));
  auto seen = srv.last();
  EXPECT_EQ(seen.target, "/api/v1/openapi/agents/agent_x%2Fy%3Fz/update");
  EXPECT_EQ(seen.body,
            R"({"vpCredential":{"vpJwt":"vp","agentPubkey":"04a","issuerPubkey":"04i","expectedNonce":"nonce"},"tags":"t"})");
  EXPECT_EQ(seen.content_type, "application/json");

  ASSERT_TRUE(client.AgentRegister({.Name = "n", .Remark = "r", .ApiUrl = "u", .Category = 10}));
  EXPECT_EQ(srv.last().body, R"({"name":"n","remark":"r","apiUrl":"u","vpCredential":null,"category":10})");

  ASSERT_TRUE(client.AgentDelist("agent_1", {cred}));
  EXPECT_EQ(srv.last().path, "/api/v1/openapi/agents/agent_1/delist");
  ASSERT_TRUE(client.AgentList("agent_1", {cred}));
  EXPECT_EQ(srv.last().path, "/api/v1/openapi/agents/agent_1/list");

  ASSERT_TRUE(client.ProductDetail("mcp_1", {}));
  EXPECT_EQ(srv.last().path, "/api/v1/openapi/products/mcp_1/detail");
  EXPECT_EQ(srv.last().body, "{}");

  ASSERT_TRUE(client.SearchProducts({.Type = -1, .Keyword = "", .Verified = 0, .PageNo = 1, .PageSize = 10}));
  EXPECT_EQ(srv.last().body, R"({"data":{"type":-1},"page":{"pageNo":1,"pageSize":10}})");
}

TEST(MartClient, DecodesSearchAndDetail) {
  TestHTTPServer srv;
  Client client(srv.BaseURL());
  srv.Answer(200, R"({"message":"MSG_00_0000","data":{"list":[{"name":"A","productCode":"agent_1","category":10,
    "type":1,"verified":1,"apiUrl":"https://a","extra":"dropped"}],"total":1,"current":1,"size":10}})");
  auto found = client.SearchProducts({.PageNo = 1, .PageSize = 10});
  ASSERT_TRUE(found.has_value()) << found.error().message();
  ASSERT_EQ(found->List.size(), 1u);
  EXPECT_EQ(json::Encode(found->ToJSON()),
            R"({"list":[{"name":"A","remark":"","productCode":"agent_1","tags":"","category":10,"type":1,"verified":1,)"
            R"("apiUrl":"https://a"}],"total":1,"current":1,"size":10})");

  srv.Answer(200, R"({"message":"MSG_00_0000","data":"not an object"})");
  auto bad = client.SearchProducts({});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message().rfind("mart protocol error: parse data: ", 0), 0u);

  srv.Answer(200, R"({"message":"MSG_00_0000","data":{"productCode":"mcp_1","name":"M","endpointHidden":1,
    "detail":{"skills":[{"skill_name":"s","skill_desc":"d"}],"agentCard":{"b":1,"a":2},"tools":[{"tool_name":"t"}]}}})");
  auto detail = client.ProductDetail("mcp_1", {});
  ASSERT_TRUE(detail.has_value()) << detail.error().message();
  EXPECT_EQ(json::Encode(detail->ToJSON()),
            R"({"productCode":"mcp_1","name":"M","remark":"","tags":"","category":0,"type":0,"verified":0,)"
            R"("endpointHidden":1,"detail":{"skills":[{"skill_name":"s","skill_desc":"d"}],"agentCard":{"a":2,"b":1},)"
            R"("tools":[{"tool_name":"t","tool_desc":"","input_schema":"","output_schema":"","annotations":""}]}})");
}

TEST(MartClient, OversizedBodyIsCutAndRefused) {
  TestHTTPServer srv;
  Client client(srv.BaseURL());
  std::string huge = R"({"message":"MSG_00_0000","data":{"productCode":")" + std::string(11 * 1024 * 1024, 'a') + "\"}}";
  srv.Answer(200, huge);
  auto got = client.AgentRegister({});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), RemoteKind::kProtocol);
  EXPECT_EQ(got.error().message().rfind("mart protocol error: parse response: ", 0), 0u);
}

}  // namespace
}  // namespace norvalith::mart
