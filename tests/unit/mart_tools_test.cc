#include <gtest/gtest.h>

#include "common/json.h"
#include "tools/mart_messages.h"

namespace norvalith::tools {
namespace {

TEST(MartToolsTest, RefusalCodesShowTheirMessagesWhereverTheyAppear) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"mart business error: message=MSG_01_0001", "注册失败，请检查参数完整性"},
      {"mart business error: message=MSG_01_0002", "VP 验证未通过，请检查身份关联状态"},
      {"mart business error: message=MSG_01_0003", "发证方不存在或已吊销，请确认身份凭证"},
      {"mart business error: message=MSG_01_0004", "名称或描述包含敏感内容，请修改后重试"},
      {"mart business error: message=MSG_01_0005", "product_code 对应商品不存在"},
      {"mart business error: message=MSG_01_0006", "公钥与注册时不匹配，无权操作此 Agent"},
      {"mart business error: message=MSG_01_0007", "商品不存在或已下架"},
      {"mart business error: message=MSG_02_0005", "当前状态不允许上架，仅已下架状态可上架"},
      {"mart business error: message=MSG_02_0006", "当前状态不允许下架，仅已上架状态可下架"},
      // Inside a protocol error's quoted body.
      {R"(mart protocol error: mart http 409 (body: {"message":"MSG_02_0006"}))",
       "当前状态不允许下架，仅已上架状态可下架"},
      // Unknown codes and failures before the marketplace keep their own text.
      {"mart business error: message=MSG_09_9999", "mart business error: message=MSG_09_9999"},
      {"mart business error: message=MSG_01_000", "mart business error: message=MSG_01_000"},
      {"mart network error: POST /agents/register: connection refused",
       "mart network error: POST /agents/register: connection refused"},
      {"generate vp: issuer pubkey not found", "generate vp: issuer pubkey not found"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(martErrorMessage(c.text), c.want) << c.text;
}

TEST(MartToolsTest, OnlyTheAgentPrefixMarksAnAgentProduct) {
  struct Case {
    std::string code;
    bool agent;
  };
  const Case cases[] = {
      {"agent_", true},        {"agent_0123456789abcdef0123456789abcdef", true}, {"agent_/x", true},
      {"agent", false},        {"mcp_0123456789abcdef0123456789abcdef", false},  {"Agent_x", false},
      {" agent_x", false},     {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAgentProductCode(c.code), c.agent) << c.code;
}

TEST(MartToolsTest, SearchPagesStayWithinBoundsAndEmptyFiltersAreNotSent) {
  struct Case {
    std::int64_t page_no, page_size;
    std::int64_t want_no, want_size;
  };
  const Case cases[] = {
      {0, 0, 1, 10},   {-1, -5, 1, 10}, {1, 1, 1, 1},   {3, 100, 3, 100},
      {2, 101, 2, 10}, {7, 50, 7, 50},
  };
  for (const auto& c : cases) {
    productSearchArgs args;
    args.page_no = c.page_no;
    args.page_size = c.page_size;
    const auto request = buildSearchRequest(args);
    EXPECT_EQ(json::Encode(request.ToJSON()),
              fmt::format(R"({{"data":{{}},"page":{{"pageNo":{},"pageSize":{}}}}})", c.want_no, c.want_size))
        << c.page_no << " " << c.page_size;
  }
  productSearchArgs filtered;
  filtered.keyword = "weather";
  filtered.type = 2;
  filtered.verified = 1;
  EXPECT_EQ(json::Encode(buildSearchRequest(filtered).ToJSON()),
            R"({"data":{"type":2,"keyword":"weather","verified":1},"page":{"pageNo":1,"pageSize":10}})");
}

TEST(MartToolsTest, UpdateSendsOnlyTheFieldsGiven) {
  mart::VpCredential credential{"vp", "04ab", "04cd", "n"};
  agentsUpdateArgs none;
  none.product_code = "agent_x";
  EXPECT_EQ(json::Encode(buildUpdateRequest(none, credential).ToJSON()),
            R"({"vpCredential":{"vpJwt":"vp","agentPubkey":"04ab","issuerPubkey":"04cd","expectedNonce":"n"}})");

  agentsUpdateArgs all = none;
  all.remark = "r";
  all.tags = "t";
  all.category = 4;
  all.api_url = "https://api";
  all.download_url = "https://dl";
  all.website_url = "https://web";
  all.agent_card_url = "https://card";
  all.endpoint_hidden = 1;
  const auto body = buildUpdateRequest(all, credential).ToJSON();
  std::vector<std::string> names;
  for (const auto& [name, value] : body.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"vpCredential", "remark", "tags", "category", "apiUrl", "downloadUrl",
                                             "websiteUrl", "agentCardUrl", "endpointHidden"}));
  EXPECT_EQ(body["apiUrl"], "https://api");
  EXPECT_EQ(body["endpointHidden"], 1);
}

}  // namespace
}  // namespace norvalith::tools
