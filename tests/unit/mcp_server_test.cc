#include "mcp/server.h"

#include <gtest/gtest.h>

#include <atomic>

namespace norvalith::mcp {
namespace {

struct EchoArgs {
  std::string text;
  std::int64_t times = 1;
  static constexpr auto kFields =
      std::make_tuple(Required("text", &EchoArgs::text), Optional("times", &EchoArgs::times));
};

class ServerTest : public testing::Test {
 protected:
  ServerTest() : server_({"norvalith-mcp-server", "v1.2.8"}) {
    server_.AddTool<EchoArgs>(MakeToolSpec<EchoArgs>("echo", "Echoes."),
                              [this](const CallContext&, const EchoArgs& a) {
                                ++handler_calls_;
                                std::string out;
                                for (int i = 0; i < a.times; ++i) out += a.text;
                                return CallToolResult{{{out}}, false};
                              });
    server_.AddPrompt({"guide", "How to."}, [](const CallContext&, const nlohmann::json&) {
      return GetPromptResult{"Guide", {{"user", "# 角色"}}};
    });
  }

  nlohmann::json Call(const std::string& raw) {
    auto out = server_.HandleMessage(raw, CallContext{});
    if (!out) return nullptr;
    return nlohmann::json::parse(*out);
  }

  Server server_;
  std::atomic<int> handler_calls_{0};
};

TEST_F(ServerTest, JSONRPCErrors) {
  struct Case {
    std::string raw;
    int code;
    nlohmann::json id;
  };
  const Case cases[] = {
      {"not json", kParseError, nullptr},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping")", kParseError, nullptr},
      {std::string(300, '[') + std::string(300, ']'), kParseError, nullptr},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", kInvalidRequest, nullptr},
      {R"("ping")", kInvalidRequest, nullptr},
      {R"({"id":1,"method":"ping"})", kInvalidRequest, 1},
      {R"({"jsonrpc":"1.0","id":"a","method":"ping"})", kInvalidRequest, "a"},
      {R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})", kInvalidRequest, nullptr},
      {R"({"jsonrpc":"2.0","id":2,"method":7})", kInvalidRequest, 2},
      {R"({"jsonrpc":"2.0","id":3})", kInvalidRequest, 3},
      {R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})", kMethodNotFound, 4},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"nope"}})", kInvalidParams, 5},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{}})", kInvalidParams, 6},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":[1]})", kInvalidParams, 7},
      {R"({"jsonrpc":"2.0","id":8,"method":"prompts/get","params":{"name":"nope"}})", kInvalidParams, 8},
  };
  for (const auto& c : cases) {
    auto r = Call(c.raw);
    ASSERT_TRUE(r.is_object()) << c.raw;
    EXPECT_EQ(r["jsonrpc"], "2.0");
    EXPECT_EQ(r["error"]["code"], c.code) << c.raw;
    EXPECT_TRUE(r["error"]["message"].is_string());
    EXPECT_EQ(r["id"], c.id) << c.raw;
  }
  EXPECT_EQ(handler_calls_, 0);
}

TEST_F(ServerTest, NotificationsAndResponsesGetNoAnswer) {
  EXPECT_TRUE(Call(R"({"jsonrpc":"2.0","method":"notifications/initialized"})").is_null());
  EXPECT_TRUE(Call(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})").is_null());
  EXPECT_TRUE(Call(R"({"jsonrpc":"2.0","id":9,"result":{}})").is_null());
  EXPECT_EQ(handler_calls_, 0);  // a notification never runs a tool
}

TEST_F(ServerTest, TheInitializedHookRunsOnceOnTheClientsConfirmation) {
  int fired = 0;
  server_.OnInitialized([&fired] { ++fired; });
  Call(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  Call(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})");
  Call(R"({"jsonrpc":"2.0","id":2,"method":"notifications/initialized"})");  // a request, not the notification
  EXPECT_EQ(fired, 0);
  Call(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  Call(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(fired, 1);
}

TEST_F(ServerTest, InitializeNegotiatesVersion) {
  struct Case {
    nlohmann::json asked;
    std::string answered;
  };
  const Case cases[] = {{"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
                        {"2025-11-25", "2025-11-25"}, {"2099-01-01", "2025-11-25"}, {42, "2025-11-25"}};
  for (const auto& c : cases) {
    nlohmann::json req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                          {"params", {{"protocolVersion", c.asked}, {"capabilities", nlohmann::json::object()}}}};
    auto r = Call(req.dump());
    EXPECT_EQ(r["result"]["protocolVersion"], c.answered) << c.asked;
    EXPECT_EQ(server_.protocol_version(), c.answered);
    EXPECT_EQ(r["result"]["serverInfo"], (nlohmann::json{{"name", "norvalith-mcp-server"}, {"version", "v1.2.8"}}));
    EXPECT_TRUE(r["result"]["capabilities"].contains("tools"));
    EXPECT_TRUE(r["result"]["capabilities"].contains("prompts"));
    EXPECT_FALSE(r["result"].contains("instructions"));
  }
}

TEST_F(ServerTest, ListsToolsAndPrompts) {
  auto tools = Call(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")["result"]["tools"];
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]["name"], "echo");
  EXPECT_EQ(tools[0]["description"], "Echoes.");
  EXPECT_EQ(tools[0]["inputSchema"]["required"], nlohmann::json::array({"text"}));

  auto prompts = Call(R"({"jsonrpc":"2.0","id":2,"method":"prompts/list"})")["result"]["prompts"];
  EXPECT_EQ(prompts, nlohmann::json::parse(R"([{"name":"guide","description":"How to."}])"));
  for (const char* params : {R"({"name":"guide"})", R"({"name":"guide","arguments":{"x":"y"}})"}) {
    auto got = Call(std::string(R"({"jsonrpc":"2.0","id":3,"method":"prompts/get","params":)") + params + "}");
    EXPECT_EQ(got["result"], nlohmann::json::parse(
                                 R"({"description":"Guide","messages":[{"role":"user","content":{"type":"text","text":"# 角色"}}]})"));
  }
  EXPECT_EQ(Call(R"({"jsonrpc":"2.0","id":"p","method":"ping"})")["result"], nlohmann::json::object());
}

TEST_F(ServerTest, ToolCallValidatesBeforeTheHandler) {
  struct Case {
    const char* arguments;  // nullptr: member absent
    bool is_error;
    std::string text_prefix;
  };
  const Case cases[] = {
      {R"({"text":"ab","times":2})", false, "abab"},
      {R"({"text":"a"})", false, "a"},
      {R"({})", true, "validating \"arguments\": "},
      {R"({"text":1})", true, "validating \"arguments\": "},
      {R"({"text":"a","times":"2"})", true, "validating \"arguments\": "},
      {R"({"text":"a","unknown":true})", true, "validating \"arguments\": "},
      {R"([1])", true, "validating \"arguments\": "},
      {nullptr, true, "validating \"arguments\": "},
  };
  int want_calls = 0;
  for (const auto& c : cases) {
    std::string raw = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo")";
    if (c.arguments) raw += std::string(R"(,"arguments":)") + c.arguments;
    raw += "}}";
    auto r = Call(raw);
    ASSERT_TRUE(r.contains("result")) << raw;
    EXPECT_EQ(r["result"].value("isError", false), c.is_error) << raw;
    const std::string text = r["result"]["content"][0]["text"];
    EXPECT_EQ(r["result"]["content"][0]["type"], "text");
    EXPECT_EQ(text.rfind(c.text_prefix, 0), 0u) << raw << " -> " << text;
    if (!c.is_error) ++want_calls;
  }
  EXPECT_EQ(handler_calls_, want_calls);
}

TEST_F(ServerTest, SlowWorkIsHandedBackNotRun) {
  Dispatch d = server_.Accept(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})",
                              CallContext{});
  EXPECT_FALSE(d.reply.has_value());
  ASSERT_TRUE(static_cast<bool>(d.deferred));
  EXPECT_EQ(handler_calls_, 0);
  auto r = nlohmann::json::parse(d.deferred());
  EXPECT_EQ(r["result"]["content"][0]["text"], "x");
  EXPECT_EQ(handler_calls_, 1);
}

TEST(ServerEmptyTools, AnEmptyRecordAcceptsAbsentArguments) {
  Server server({"n", "v"});
  int calls = 0;
  server.AddTool<NoArgs>(MakeToolSpec<NoArgs>("status", "S"), [&](const CallContext&, const NoArgs&) {
    ++calls;
    return CallToolResult{{{"{}"}}, false};
  });
  for (const char* params : {R"({"name":"status"})", R"({"name":"status","arguments":null})",
                             R"({"name":"status","arguments":{}})"}) {
    auto out = server.HandleMessage(std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)") + params + "}",
                                    CallContext{});
    auto r = nlohmann::json::parse(*out);
    EXPECT_FALSE(r["result"].contains("isError")) << params;
  }
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace norvalith::mcp
