/*
 * Answers the system_update tool by comparing the running version with the latest release that the
 * checker fetches. When no checker is configured, the call fails just as if the release server
 * could not be reached. On success it reports, in user-facing text, whether a newer release is
 * available; it does not install anything.
 */
#include "tools/descriptions.h"
#include "logger/logger.h"
#include "tools/registry.h"
#include "tools/result.h"

namespace norvalith::tools {

void ToolRegistry::registerSystemUpdate(mcp::Server& server) {
  // Schemas are derived and compiled once per process and shared by every
  // registry.
  static const auto spec = mcp::MakeToolSpec<mcp::NoArgs>("system_update", std::string(descriptions::kSystemUpdate));
  bindTool<mcp::NoArgs>(server, spec, &ToolRegistry::handleSystemUpdate);
}

mcp::CallToolResult ToolRegistry::handleSystemUpdate(const mcp::CallContext&, const mcp::NoArgs&) {
  logger::Info("system_update enter");
  // CurrentVersion receives the checker pointer even when that pointer is null.
  const std::string current = update::CurrentVersion(UpdateChecker);
  // Every call asks the server afresh; the start-up cache is not used here.
  Result<update::VersionResponse> latest = Fail("no release checker");
  if (UpdateChecker) latest = UpdateChecker->FetchLatest();
  if (!latest) {
    logger::Error("system_update fetch failed: {}", latest.error());
    return errorResult("system_update", fmt::format("无法连接更新服务器，请检查网络后重试: {}", latest.error()));
  }
  // A true comparison means the latest release is newer than the running one. "updated": true
  // therefore signals that an update is available, not that one was performed.
  if (update::CompareVersions(current, latest->version)) {
    logger::Info("system_update: update available: {} → {}", current, latest->version);
    return jsonResult("system_update",
                      {{"updated", true},
                       {"message", fmt::format("新版本 {} 可用（当前 {}），请运行 npm update norvalith 或 npm i "
                                               "norvalith@latest 升级，升级后重启 MCP 客户端即可自动完成更新",
                                               latest->version, current)}});
  }
  // The up-to-date message names the latest release's version string rather than the current one.
  return jsonResult("system_update",
                    {{"updated", false}, {"message", fmt::format("当前已是最新版本 {}", latest->version)}});
}

}  // namespace norvalith::tools
