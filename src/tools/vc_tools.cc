// vc_info, vc_raw and vp_parse: the agent's stored credential and any
// presentation shown field by field, with descriptions. Nothing is verified.

#include <expected>

#include "crypto/sealed.h"
#include "logger/logger.h"
#include "tools/descriptions.h"
#include "tools/registry.h"
#include "tools/result.h"
#include "tools/vc_display.h"

namespace norvalith::tools {
namespace {

// The steps vc_info and vc_raw share: the agent loaded and linked, its
// credential decrypted. Answers the credential text or the error result.
std::expected<std::string, mcp::CallToolResult> loadLinkedCredential(const ToolRegistry& reg, std::string_view tool) {
  auto [agent_id, store] = reg.prepareStore();
  logger::Info("{} enter: id={}", tool, agent_id);
  if (auto failed = reg.loadAgent(tool, agent_id, store, tool)) return std::unexpected(*failed);
  if (auto failed = reg.gateLinked(tool, agent_id, store, tool)) return std::unexpected(*failed);
  auto key = reg.loadPrivKey(store);
  if (!key) {
    logger::Error("{} load key failed: id={} err={}", tool, agent_id, key.error());
    return std::unexpected(errorResult(tool, fmt::format("load key: {}", key.error())));
  }
  std::string material = crypto::SerializePrivateKey(*key);
  auto credential = store.LoadEncryptedVC(material);
  crypto::Wipe(material);
  if (!credential) {
    logger::Error("{} load vc failed: id={} err={}", tool, agent_id, credential.error());
    return std::unexpected(errorResult(tool, fmt::format("load vc: {}", credential.error())));
  }
  return std::move(*credential);
}

// jsonResult for a view of the stored credential. The credential is
// decrypted data, so the debug line gives only the size of the result.
mcp::CallToolResult credentialResult(std::string_view tool, const json::Map& view) {
  std::string text = json::Encode(view);
  logger::Debug("{} ok: <{} bytes, not logged>", tool, text.size());
  return mcp::CallToolResult{{{std::move(text)}}, false};
}

}  // namespace

void ToolRegistry::registerVPParse(mcp::Server& server) {
  static const auto spec = mcp::MakeToolSpec<vpParseArgs>("vp_parse", std::string(descriptions::kVPParse));
  bindTool<vpParseArgs>(server, spec, &ToolRegistry::handleVPParse);
}

void ToolRegistry::registerVCInfo(mcp::Server& server) {
  static const auto spec = mcp::MakeToolSpec<mcp::NoArgs>("vc_info", std::string(descriptions::kVCInfo));
  bindTool<mcp::NoArgs>(server, spec, &ToolRegistry::handleVCInfo);
}

void ToolRegistry::registerVCRaw(mcp::Server& server) {
  static const auto spec = mcp::MakeToolSpec<mcp::NoArgs>("vc_raw", std::string(descriptions::kVCRaw));
  bindTool<mcp::NoArgs>(server, spec, &ToolRegistry::handleVCRaw);
}

mcp::CallToolResult ToolRegistry::handleVCInfo(const mcp::CallContext&, const mcp::NoArgs&) {
  auto credential = loadLinkedCredential(*this, "vc_info");
  if (!credential) return std::move(credential.error());
  auto view = vcInfoView(*credential);
  if (!view) return errorResult("vc_info", view.error().message());
  logger::Info("vc_info ok: id={}", AgentID);
  return credentialResult("vc_info", *view);
}

mcp::CallToolResult ToolRegistry::handleVCRaw(const mcp::CallContext&, const mcp::NoArgs&) {
  auto credential = loadLinkedCredential(*this, "vc_raw");
  if (!credential) return std::move(credential.error());
  auto view = vcRawView(*credential);
  if (!view) return errorResult("vc_raw", view.error().message());
  logger::Info("vc_raw ok: id={}", AgentID);
  return credentialResult("vc_raw", *view);
}

mcp::CallToolResult ToolRegistry::handleVPParse(const mcp::CallContext&, const vpParseArgs& args) {
  logger::Info("vp_parse enter");
  auto view = vpParseView(args.vp_sd_jwt);
  if (!view) return errorResult("vp_parse", view.error().message());
  logger::Info("vp_parse ok");
  return jsonMapResult("vp_parse", *view);
}

}  // namespace norvalith::tools
