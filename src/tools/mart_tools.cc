// The marketplace tools: the agent's own listing (register, update, delist,
// relist), the codes registered from this machine, and the public product
// search and detail.
#include <algorithm>
#include <array>
#include <functional>
#include <utility>

#include "logger/logger.h"
#include "logger/quote.h"
#include "tools/descriptions.h"
#include "tools/mart_messages.h"
#include "tools/registry.h"
#include "tools/result.h"

namespace norvalith::tools {
namespace {

// Pairs one marketplace refusal code with the text shown to the user, so that martErrorMessage can
// look it up.
struct CodeMessage {
  std::string_view code;
  std::string_view message;
};

// The marketplace's refusal codes and what the user is told for each.
constexpr std::array<CodeMessage, 9> kMartMessages{{
    {"MSG_01_0001", "注册失败，请检查参数完整性"},
    {"MSG_01_0002", "VP 验证未通过，请检查身份关联状态"},
    {"MSG_01_0003", "发证方不存在或已吊销，请确认身份凭证"},
    {"MSG_01_0004", "名称或描述包含敏感内容，请修改后重试"},
    {"MSG_01_0005", "product_code 对应商品不存在"},
    {"MSG_01_0006", "公钥与注册时不匹配，无权操作此 Agent"},
    {"MSG_01_0007", "商品不存在或已下架"},
    {"MSG_02_0005", "当前状态不允许上架，仅已下架状态可上架"},
    {"MSG_02_0006", "当前状态不允许下架，仅已上架状态可下架"},
}};

// Both product_search and product_detail use this one label for their results and failure log
// lines, so neither is labelled by its own tool name.
constexpr std::string_view kProductsLabel = "mart_products";
constexpr std::string_view kCodeRequired = "product_code is required";
constexpr std::string_view kNoMartClient = "marketplace client not configured";

}  // namespace

// Scans the table in order and returns the message of the first code that appears anywhere in the
// error text. Text with no known code comes back unchanged. For example, "call failed:
// MSG_01_0007" maps to the product-missing-or-delisted message. If a text holds two codes, the one
// earlier in the table wins.
std::string martErrorMessage(std::string_view error_text) {
  for (const auto& entry : kMartMessages) {
    if (error_text.find(entry.code) != std::string_view::npos) return std::string(entry.message);
  }
  return std::string(error_text);
}

// A case-sensitive prefix test. product_detail uses it to decide whether the request must carry a
// marketplace proof.
bool isAgentProductCode(std::string_view code) { return code.starts_with("agent_"); }

// Out-of-range paging falls back to defaults instead of being clamped to a limit. For example,
// page_no 0 and page_size 250 become PageNo 1 and PageSize 10, not 100. A page_size from 1 to 100
// passes through unchanged.
mart::ProductSearchRequest buildSearchRequest(const productSearchArgs& args) {
  mart::ProductSearchRequest request;
  request.Type = args.type;
  request.Keyword = args.keyword;
  request.Verified = args.verified;
  request.PageNo = args.page_no > 0 ? args.page_no : 1;
  request.PageSize = args.page_size >= 1 && args.page_size <= 100 ? args.page_size : 10;
  return request;
}

// Copies every optional update field from the arguments and moves in the proof. The product code
// is not part of the body; the caller passes it to AgentUpdate separately.
mart::AgentUpdateRequest buildUpdateRequest(const agentsUpdateArgs& args, mart::VpCredential credential) {
  mart::AgentUpdateRequest request;
  request.Credential = std::move(credential);
  request.Remark = args.remark;
  request.Tags = args.tags;
  request.Category = args.category;
  request.ApiUrl = args.api_url;
  request.DownloadUrl = args.download_url;
  request.WebsiteUrl = args.website_url;
  request.AgentCardUrl = args.agent_card_url;
  request.EndpointHidden = args.endpoint_hidden;
  return request;
}

namespace {

// One call on the agent's own listing: argument check, loading, the linked
// gate, the marketplace proof, then `call` with that proof.
mcp::CallToolResult listingCall(const ToolRegistry& reg, std::string_view tool, const std::string& product_code,
                                const json::Record& success,
                                const std::function<Status(const mart::VpCredential&)>& call) {
  // An empty code is rejected before any store is opened or anything is logged. Each later step
  // returns an error result that the step has already logged.
  if (product_code.empty()) return errorResult(tool, kCodeRequired);
  auto [agent_id, store] = reg.prepareStore();
  logger::Info("{} enter: id={} productCode={}", tool, agent_id, product_code);
  // Loading runs before the linked gate because the gate reads the agent's loaded state. `tool`
  // serves as both the log name and the result label.
  if (auto failed = reg.loadAgent(tool, agent_id, store, tool)) return *failed;
  if (auto failed = reg.gateLinked(tool, agent_id, store, tool)) return *failed;
  // The client is checked only after loading and gating, so an unlinked agent sees the gate's
  // error even when no client is configured.
  if (reg.MartCli == nullptr) return errorResult(tool, kNoMartClient);
  // A fresh proof is made on every call and only once a client exists, so no proof is generated
  // when there is nothing to send it to.
  auto credential = reg.generateMartVP(agent_id, store);
  if (!credential) {
    logger::Error("{} vp failed: id={} err={}", tool, agent_id, credential.error());
    // Proof failures are reported as "generate vp: ..." without going through the refusal-code
    // table. Only marketplace errors from `call` are translated.
    return errorResult(tool, fmt::format("generate vp: {}", credential.error()));
  }
  if (auto done = call(*credential); !done) {
    logger::Error("{} failed: id={} err={}", tool, agent_id, done.error());
    return errorResult(tool, martErrorMessage(done.error().message()));
  }
  logger::Info("{} ok: id={} productCode={}", tool, agent_id, product_code);
  // The answer is the fixed record the caller supplied, such as {"delisted": true}; no marketplace
  // response body is returned.
  return jsonResult(tool, success);
}

}  // namespace

// ---------------------------------------------------------------- registration

void ToolRegistry::registerAgentsRegister(mcp::Server& server) {
  // The static spec is built on the first registration and reused by every later registry.
  // bindTool then binds the handler to this registry instance.
  static const auto spec =
      mcp::MakeToolSpec<agentsRegisterArgs>("agents_register", std::string(descriptions::kAgentsRegister));
  bindTool<agentsRegisterArgs>(server, spec, &ToolRegistry::handleAgentsRegister);
}

void ToolRegistry::registerAgentsUpdate(mcp::Server& server) {
  static const auto spec =
      mcp::MakeToolSpec<agentsUpdateArgs>("agents_update", std::string(descriptions::kAgentsUpdate));
  bindTool<agentsUpdateArgs>(server, spec, &ToolRegistry::handleAgentsUpdate);
}

void ToolRegistry::registerAgentsDelist(mcp::Server& server) {
  static const auto spec =
      mcp::MakeToolSpec<agentStatusArgs>("agents_delist", std::string(descriptions::kAgentsDelist));
  bindTool<agentStatusArgs>(server, spec, &ToolRegistry::handleAgentsDelist);
}

void ToolRegistry::registerAgentsRelist(mcp::Server& server) {
  static const auto spec =
      mcp::MakeToolSpec<agentStatusArgs>("agents_relist", std::string(descriptions::kAgentsRelist));
  bindTool<agentStatusArgs>(server, spec, &ToolRegistry::handleAgentsRelist);
}

void ToolRegistry::registerAgentsList(mcp::Server& server) {
  // agents_list takes no arguments, so its schema comes from mcp::NoArgs.
  static const auto spec = mcp::MakeToolSpec<mcp::NoArgs>("agents_list", std::string(descriptions::kAgentsList));
  bindTool<mcp::NoArgs>(server, spec, &ToolRegistry::handleAgentsList);
}

void ToolRegistry::registerProductSearch(mcp::Server& server) {
  static const auto spec =
      mcp::MakeToolSpec<productSearchArgs>("product_search", std::string(descriptions::kProductSearch));
  bindTool<productSearchArgs>(server, spec, &ToolRegistry::handleProductSearch);
}

void ToolRegistry::registerProductDetail(mcp::Server& server) {
  static const auto spec =
      mcp::MakeToolSpec<productDetailArgs>("product_detail", std::string(descriptions::kProductDetail));
  bindTool<productDetailArgs>(server, spec, &ToolRegistry::handleProductDetail);
}

// ---------------------------------------------------------------- handlers

mcp::CallToolResult ToolRegistry::handleAgentsRegister(const mcp::CallContext&, const agentsRegisterArgs& args) {
  constexpr std::string_view tool = "agents_register";
  // The register path repeats listingCall's preamble itself because it has no product code yet and
  // must read the name and domain from the stored credential.
  auto [agent_id, store] = prepareStore();
  logger::Info("agents_register enter: id={}", agent_id);
  if (auto failed = loadAgent("agents_register", agent_id, store, tool)) return *failed;
  if (auto failed = gateLinked("agents_register", agent_id, store, tool)) return *failed;
  // The name and domain come from the agent's stored credential, not from the tool arguments, so
  // the user cannot choose them.
  auto [agent_name, agent_domain] = agentIdentity(store);
  if (agent_name.empty()) return errorResult(tool, "VC 中缺少 agentName，无法注册");
  if (agent_domain.empty()) return errorResult(tool, "VC 中缺少 agentDomain，无法注册");
  // This client check comes after the identity checks, so a credential without a name is reported
  // even when no client exists.
  if (MartCli == nullptr) return errorResult(tool, kNoMartClient);

  mart::AgentRegisterRequest request;
  request.Name = agent_name;
  // The listing's API URL is the agent domain taken from the credential. Only remark, tags and
  // category come from the caller.
  request.ApiUrl = agent_domain;
  request.Remark = args.remark;
  request.Tags = args.tags;
  request.Category = args.category;
  // doMartRegister makes its own proof. Its "generate vp: ..." errors contain no refusal code, so
  // martErrorMessage returns them unchanged.
  auto code = doMartRegister(agent_id, store, std::move(request));
  if (!code) {
    logger::Error("agents_register failed: id={} err={}", agent_id, code.error());
    return errorResult(tool, martErrorMessage(code.error().message()));
  }
  // A success answer without a code leaves nothing to manage the listing by.
  if (code->empty()) {
    logger::Error("agents_register failed: id={} err=no product code in answer", agent_id);
    return errorResult(tool, "mart register: no product code in answer");
  }
  // Saving the code is best effort; say whether it really is on disk.
  const auto saved = listStoredAgentCodes(agent_id);
  const bool stored = std::find(saved.begin(), saved.end(), *code) != saved.end();
  logger::Info("agents_register ok: id={} productCode={}", agent_id, *code);
  return jsonResult(tool, {{"product_code", *code}, {"stored", stored}});
}

mcp::CallToolResult ToolRegistry::handleAgentsUpdate(const mcp::CallContext&, const agentsUpdateArgs& args) {
  // The lambda captures `args` and `this` by reference. This holds because listingCall invokes it
  // synchronously. MartCli is dereferenced only inside the lambda, after listingCall's null check.
  return listingCall(*this, "agents_update", args.product_code, {{"updated", true}},
                     [&](const mart::VpCredential& credential) {
                       return MartCli->AgentUpdate(args.product_code, buildUpdateRequest(args, credential));
                     });
}

mcp::CallToolResult ToolRegistry::handleAgentsDelist(const mcp::CallContext&, const agentStatusArgs& args) {
  return listingCall(*this, "agents_delist", args.product_code, {{"delisted", true}},
                     [&](const mart::VpCredential& credential) {
                       // Delisting and relisting send the same body, which holds only the proof.
                       // The marketplace decides from the listing's current state whether the
                       // change is allowed.
                       return MartCli->AgentDelist(args.product_code, mart::AgentStatusRequest{credential});
                     });
}

mcp::CallToolResult ToolRegistry::handleAgentsRelist(const mcp::CallContext&, const agentStatusArgs& args) {
  return listingCall(*this, "agents_relist", args.product_code, {{"listed", true}},
                     [&](const mart::VpCredential& credential) {
                       // Relisting calls the marketplace's AgentList operation; the result key
                       // "listed" reflects that.
                       return MartCli->AgentList(args.product_code, mart::AgentStatusRequest{credential});
                     });
}

mcp::CallToolResult ToolRegistry::handleAgentsList(const mcp::CallContext&, const mcp::NoArgs&) {
  // Only reads what this machine saved: no loading, no gate, no marketplace.
  logger::Info("agents_list enter: id={}", AgentID);
  // This handler reads the AgentID field directly rather than calling prepareStore. An agent with
  // no saved codes gets count 0 and an empty array.
  const auto codes = listStoredAgentCodes(AgentID);
  logger::Info("agents_list ok: id={} count={}", AgentID, codes.size());
  return jsonResult("agents_list", {{"count", codes.size()}, {"product_codes", codes}});
}

mcp::CallToolResult ToolRegistry::handleProductSearch(const mcp::CallContext&, const productSearchArgs& args) {
  // The request is built before the client check so that the log line shows the normalized paging
  // values. The keyword is logged quoted.
  const auto request = buildSearchRequest(args);
  logger::Info("product_search enter: keyword={} type={} verified={} pageNo={} pageSize={}",
               logger::QuoteGo(request.Keyword), request.Type, request.Verified, request.PageNo, request.PageSize);
  if (MartCli == nullptr) return errorResult(kProductsLabel, kNoMartClient);
  auto found = MartCli->SearchProducts(request);
  if (!found) {
    logger::Error("product_search failed: {}", found.error());
    return errorResult(kProductsLabel, martErrorMessage(found.error().message()));
  }
  // The marketplace's search answer is returned as its own JSON, not reshaped.
  return jsonResult(kProductsLabel, found->ToJSON());
}

mcp::CallToolResult ToolRegistry::handleProductDetail(const mcp::CallContext&, const productDetailArgs& args) {
  // A missing code is rejected before anything is logged or loaded.
  if (args.product_code.empty()) return errorResult(kProductsLabel, kCodeRequired);
  logger::Info("product_detail enter: productCode={}", logger::QuoteGo(args.product_code));
  // Starts without a proof, which is how public products are requested.
  mart::ProductDetailRequest request;
  // Agent products are shown only to a linked agent that proves who it is;
  // anything else is public.
  if (isAgentProductCode(args.product_code)) {
    // Unlike listingCall, the proof is made here before the client check. A missing client is
    // therefore reported only after loading, gating and proof generation succeed.
    auto [agent_id, store] = prepareStore();
    if (auto failed = loadAgent("product_detail", agent_id, store, kProductsLabel)) return *failed;
    if (auto failed = gateLinked("product_detail", agent_id, store, kProductsLabel)) return *failed;
    auto credential = generateMartVP(agent_id, store);
    if (!credential) {
      logger::Error("product_detail vp failed: id={} err={}", agent_id, credential.error());
      return errorResult(kProductsLabel, fmt::format("generate vp: {}", credential.error()));
    }
    // The proof is moved into the request; it is not used again after this point.
    request.Credential = std::move(*credential);
  }
  if (MartCli == nullptr) return errorResult(kProductsLabel, kNoMartClient);
  // Marketplace refusals here pass through the same refusal-code table as the listing tools.
  auto detail = MartCli->ProductDetail(args.product_code, request);
  if (!detail) {
    logger::Error("product_detail failed: {}", detail.error());
    return errorResult(kProductsLabel, martErrorMessage(detail.error().message()));
  }
  return jsonResult(kProductsLabel, detail->ToJSON());
}

}  // namespace norvalith::tools
