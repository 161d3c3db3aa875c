// The tool layer of one served agent. A registry holds references to the
// shared services and the agent it serves, and keeps no state of its own, so
// many registries for one agent can exist side by side.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "crypto/sm2.h"
#include "identity/link.h"
#include "identity/notification.h"
#include "identity/state.h"
#include "identity/status.h"
#include "identity/vp_service.h"
#include "mart/client.h"
#include "mcp/server.h"
#include "relay/client.h"
#include "storage/agent_store.h"
#include "tools/args.h"
#include "update/checker.h"
#include "vc/sdjwt.h"

namespace norvalith::identity {
struct DiskProbeResult;
}

namespace norvalith::tools {

struct ToolRegistry {
  // Shared by every registry and outliving them.
  identity::StateManager* StateMgr = nullptr;
  std::string DataDir;
  std::string AgentID;
  const relay::Client* RelayCli = nullptr;
  const mart::Client* MartCli = nullptr;
  vc::IssuerKeyMap IssuerPubKeys;
  identity::NotificationStore* NotifStore = nullptr;
  update::Checker* UpdateChecker = nullptr;
  // Stateless services over the shared ones.
  identity::LinkService LinkSvc;
  identity::StatusService StatusSvc{nullptr};
  identity::VPService VPSvc{nullptr};

  // Builds the three services over StateMgr, RelayCli and IssuerPubKeys; call
  // once those are set.
  void InitServices() {
    LinkSvc = identity::LinkService(StateMgr, RelayCli, IssuerPubKeys);
    StatusSvc = identity::StatusService(StateMgr);
    VPSvc = identity::VPService(StateMgr);
  }

  // Publishes every tool on `server`, in the fixed order, then the prompt.
  void RegisterAll(mcp::Server& server);

  // ---- registration, one step per tool
  void registerIdentityLink(mcp::Server& server);
  void registerIdentityStatus(mcp::Server& server);
  void registerIdentityVP(mcp::Server& server);
  void registerIdentityVerifyVP(mcp::Server& server);
  void registerIdentityRevoke(mcp::Server& server);
  void registerKeyInfo(mcp::Server& server);
  void registerVPParse(mcp::Server& server);
  void registerVCInfo(mcp::Server& server);
  void registerVCRaw(mcp::Server& server);
  void registerCryptoSign(mcp::Server& server);
  void registerCryptoVerify(mcp::Server& server);
  void registerCryptoEncrypt(mcp::Server& server);
  void registerCryptoDecrypt(mcp::Server& server);
  void registerSystemUpdate(mcp::Server& server);
  void registerAgentsRegister(mcp::Server& server);
  void registerAgentsUpdate(mcp::Server& server);
  void registerAgentsDelist(mcp::Server& server);
  void registerAgentsRelist(mcp::Server& server);
  void registerAgentsList(mcp::Server& server);
  void registerProductSearch(mcp::Server& server);
  void registerProductDetail(mcp::Server& server);
  void registerPrompt(mcp::Server& server);

  // Publishes `spec` on `server` with `handler` bound to this registry.
  template <typename R>
  void bindTool(mcp::Server& server, const std::shared_ptr<const mcp::ToolSpec>& spec,
                mcp::CallToolResult (ToolRegistry::*handler)(const mcp::CallContext&, const R&)) {
    server.AddTool<R>(spec, [this, handler](const mcp::CallContext& ctx, const R& args) {
      return (this->*handler)(ctx, args);
    });
  }

  // ---- handlers
  mcp::CallToolResult handleIdentityLink(const mcp::CallContext& ctx, const linkArgs& args);
  mcp::CallToolResult handleIdentityStatus(const mcp::CallContext& ctx, const mcp::NoArgs& args);
  mcp::CallToolResult handleIdentityRevoke(const mcp::CallContext& ctx, const mcp::NoArgs& args);
  mcp::CallToolResult handleIdentityVP(const mcp::CallContext& ctx, const VPRequest& args);
  mcp::CallToolResult handleIdentityVerifyVP(const mcp::CallContext& ctx, const verifyVPArgs& args);
  mcp::CallToolResult handleKeyInfo(const mcp::CallContext& ctx, const mcp::NoArgs& args);
  mcp::CallToolResult handleVPParse(const mcp::CallContext& ctx, const vpParseArgs& args);
  mcp::CallToolResult handleVCInfo(const mcp::CallContext& ctx, const mcp::NoArgs& args);
  mcp::CallToolResult handleVCRaw(const mcp::CallContext& ctx, const mcp::NoArgs& args);
  mcp::CallToolResult handleCryptoSign(const mcp::CallContext& ctx, const cryptoSignArgs& args);
  mcp::CallToolResult handleCryptoVerify(const mcp::CallContext& ctx, const cryptoVerifyArgs& args);
  mcp::CallToolResult handleCryptoEncrypt(const mcp::CallContext& ctx, const cryptoEncryptArgs& args);
  mcp::CallToolResult handleCryptoDecrypt(const mcp::CallContext& ctx, const cryptoDecryptArgs& args);
  mcp::CallToolResult handleSystemUpdate(const mcp::CallContext& ctx, const mcp::NoArgs& args);
  mcp::CallToolResult handleAgentsRegister(const mcp::CallContext& ctx, const agentsRegisterArgs& args);
  mcp::CallToolResult handleAgentsUpdate(const mcp::CallContext& ctx, const agentsUpdateArgs& args);
  mcp::CallToolResult handleAgentsDelist(const mcp::CallContext& ctx, const agentStatusArgs& args);
  mcp::CallToolResult handleAgentsRelist(const mcp::CallContext& ctx, const agentStatusArgs& args);
  mcp::CallToolResult handleAgentsList(const mcp::CallContext& ctx, const mcp::NoArgs& args);
  mcp::CallToolResult handleProductSearch(const mcp::CallContext& ctx, const productSearchArgs& args);
  mcp::CallToolResult handleProductDetail(const mcp::CallContext& ctx, const productDetailArgs& args);

  // ---- access to the served agent
  // The agent ID and a fresh store; the agent's directory is created if missing.
  std::pair<std::string, storage::AgentStore> prepareStore() const;
  storage::AgentStore storeForAgent(const std::string& agent_id) const;
  // The stored key, parsed; the errors of loading and parsing unchanged.
  Result<crypto::PrivateKey> loadPrivKey(const storage::AgentStore& store) const;
  std::pair<std::string, std::string> agentIdentity(const storage::AgentStore& store) const;
  // Never absent: no codes is an empty list.
  std::vector<std::string> listStoredAgentCodes(const std::string& agent_id) const;
  static std::string extractVCID(std::string_view credential);

  // ---- gates
  Status checkState(const std::string& agent_id, std::initializer_list<std::string_view> allowed) const;
  // "linked" and not revoked at the relay (60-second cache, three attempts;
  // proceeds only when the relay cannot be reached at all).
  Status requireLinked(const std::string& agent_id, const storage::AgentStore& store,
                       std::string_view tool_name) const;
  Result<bool> checkVCStatus(const storage::AgentStore& store) const;

  // ---- the handler preamble: each answers the error result (after its log
  // line) when its step fails; `label` names the result, `tool` the log lines.
  std::optional<mcp::CallToolResult> loadAgent(std::string_view tool, const std::string& agent_id,
                                               const storage::AgentStore& store, std::string_view label) const;
  std::optional<mcp::CallToolResult> gateLinked(std::string_view tool, const std::string& agent_id,
                                                const storage::AgentStore& store, std::string_view label) const;
  std::optional<mcp::CallToolResult> gateState(std::string_view tool, const std::string& agent_id,
                                               std::initializer_list<std::string_view> allowed,
                                               std::string_view label) const;

  // ---- loading and recovery
  Status ensureAgentLoaded(const std::string& agent_id, const storage::AgentStore& store) const;
  void reconcileExpiredPending(const std::string& agent_id, const storage::AgentStore& store,
                               const identity::DiskProbeResult& probe) const;
  void cleanupExpiredPending(const std::string& agent_id, const storage::AgentStore& store) const;
  Status startPendingTask(const std::string& agent_id, const storage::AgentStore& store,
                          identity::CompletionCallback callback) const;
  identity::CompletionCallback wrapMartAutoRegister(identity::CompletionCallback callback,
                                                    const std::string& agent_id,
                                                    const storage::AgentStore& store) const;

  // ---- marketplace proof and registration
  Result<mart::VpCredential> generateMartVP(const std::string& agent_id, const storage::AgentStore& store) const;
  // The product code; the error is "generate vp: ..." or the marketplace's own.
  Result<std::string> doMartRegister(const std::string& agent_id, const storage::AgentStore& store,
                                     mart::AgentRegisterRequest request) const;
  std::string resolveIssuerKey(std::string_view credential) const;
  static std::string extractVPNonce(std::string_view vp);
};

}  // namespace norvalith::tools
