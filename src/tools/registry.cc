/*
 * Publishes the whole tool set of one registry on a server in a single fixed sequence, with the
 * usage prompt added last.
 */
#include "tools/registry.h"

namespace norvalith::tools {

// The call order here is the order in which tools are added to the server. Each call builds its
// shared spec on first use.
void ToolRegistry::RegisterAll(mcp::Server& server) {
  registerIdentityLink(server);
  registerIdentityStatus(server);
  registerIdentityVP(server);
  registerIdentityVerifyVP(server);
  registerIdentityRevoke(server);
  registerKeyInfo(server);
  registerVPParse(server);
  registerVCInfo(server);
  registerVCRaw(server);
  registerCryptoSign(server);
  registerCryptoVerify(server);
  registerCryptoEncrypt(server);
  registerCryptoDecrypt(server);
  registerSystemUpdate(server);
  registerAgentsRegister(server);
  registerAgentsUpdate(server);
  registerAgentsDelist(server);
  registerAgentsRelist(server);
  registerAgentsList(server);
  registerProductSearch(server);
  registerProductDetail(server);
  registerPrompt(server);
}

}  // namespace norvalith::tools
