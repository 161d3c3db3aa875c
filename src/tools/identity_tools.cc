// identity_link, identity_status and identity_revoke: the agent's side of
// the link lifecycle.
#include <ctime>

#include "common/encoding.h"
#include "crypto/sealed.h"
#include "identity/qr_page.h"
#include "identity/tasks.h"
#include "logger/logger.h"
#include "tools/descriptions.h"
#include "tools/registry.h"
#include "tools/result.h"

namespace norvalith::tools {
namespace {

// Shared by the link page and the revocation page as the warning shown under the QR code.
constexpr std::string_view kScanWarning = "请勿将二维码发送给第三方";
// First step of both step lists, so the two pages open with the same instruction.
constexpr std::string_view kOpenMiniProgram = "使用微信扫描二维码，打开小程序「澜序数字凭证」";
// How long the user is told the revocation code stays valid, and how long
// the poller really waits for the confirmation.
constexpr std::int64_t kRevokeExpiresIn = 300;
// The poller's deadline runs 60 seconds past the 300 seconds reported in expires_in, so a
// confirmation made just after the advertised limit is still picked up.
constexpr std::int64_t kRevokeWait = 360;

// Five steps for the link page. The fingerprint is built into the fourth step so the page shows
// the same value the user must match in the mini program.
std::vector<std::string> LinkSteps(const std::string& fingerprint) {
  return {std::string(kOpenMiniProgram), "完成实名认证", "在小程序内录入智能体名称和域名",
          "核对公钥指纹是否与此一致：" + fingerprint, "确认无误后提交认证"};
}

// Four steps for the revocation page. No fingerprint is embedded here; the page receives it as a
// separate argument.
std::vector<std::string> RevokeSteps() {
  return {std::string(kOpenMiniProgram), "完成身份验证", "核对公钥指纹等信息", "确认无误，确认吊销"};
}

// Logs the fingerprint and the page path, then returns result.ToJSON(). QRHTMLPath is set on
// result only when the page was written.
mcp::CallToolResult linkResult(const identity::LinkResult& result) {
  logger::Info("identity_link ok: fp={} qr={}", result.Fingerprint, result.QRHTMLPath);
  return jsonResult("identity_link", result.ToJSON());
}

}  // namespace

// The spec is a function-local static, so it is built once even if registration runs again. The
// handler is bound by member pointer.
void ToolRegistry::registerIdentityLink(mcp::Server& server) {
  static const auto spec = mcp::MakeToolSpec<linkArgs>("identity_link", std::string(descriptions::kIdentityLink));
  bindTool<linkArgs>(server, spec, &ToolRegistry::handleIdentityLink);
}

void ToolRegistry::registerIdentityStatus(mcp::Server& server) {
  static const auto spec =
      mcp::MakeToolSpec<mcp::NoArgs>("identity_status", std::string(descriptions::kIdentityStatus));
  bindTool<mcp::NoArgs>(server, spec, &ToolRegistry::handleIdentityStatus);
}

void ToolRegistry::registerIdentityRevoke(mcp::Server& server) {
  static const auto spec =
      mcp::MakeToolSpec<mcp::NoArgs>("identity_revoke", std::string(descriptions::kIdentityRevoke));
  bindTool<mcp::NoArgs>(server, spec, &ToolRegistry::handleIdentityRevoke);
}

// Order matters: the state is checked or torn down, Link creates the key pair and the pending
// request, and the page is written. startPendingTask then reads the key and the pending request
// back from the store, so Link must have saved both first.
mcp::CallToolResult ToolRegistry::handleIdentityLink(const mcp::CallContext&, const linkArgs& args) {
  constexpr std::string_view tool = "identity_link";
  auto [agent_id, store] = prepareStore();
  logger::Info("identity_link enter: id={} force={}", agent_id, args.force);
  if (auto failed = loadAgent("identity_link", agent_id, store, tool)) return *failed;

  // With force, a pending link is cancelled and its stored request deleted. Any other state that
  // is not unlinked or revoked is forced to unlinked. Unlinked and revoked need no teardown.
  if (args.force) {
    const identity::State current = StateMgr->CurrentState(agent_id);
    // Whatever task runs for the agent belongs to the link being replaced;
    // a claim poller still finishing an earlier link must not move the new
    // one's state.
    const auto stop_task = [&] {
      if (auto task = StateMgr->GetTask(agent_id)) {
        task->Stop();
        // Passing the stopped task's pointer removes the entry only if it is still that same task,
        // so a task registered in between is not dropped.
        StateMgr->RemoveTaskIf(agent_id, task.get());
      }
    };
    if (current == identity::kPending) {
      logger::Info("identity_link force: cleaning up pending state id={}", agent_id);
      stop_task();
      (void)store.DeletePendingRequest();
      (void)StateMgr->Transition(agent_id, identity::kUserCancel);
    } else if (current != identity::kUnlinked && current != identity::kRevoked) {
      stop_task();
      StateMgr->ForceState(agent_id, identity::kUnlinked);
    }
  } else if (auto st = checkState(agent_id, {identity::kUnlinked, identity::kRevoked}); !st) {
    logger::Warn("identity_link state conflict: id={} err={}", agent_id, st.error());
    return errorResult(tool, st.error().message());
  }

  auto linked = LinkSvc.Link(agent_id, store, args.force);
  if (!linked) {
    logger::Error("identity_link failed: id={} err={}", agent_id, linked.error());
    return errorResult(tool, linked.error().message());
  }
  // Bound by reference, so the QRHTMLPath assignment below changes the result that is returned and
  // the callback can be moved into the task.
  auto& [result, callback] = *linked;

  auto page = identity::WriteQRHTMLFile(store, "link", "智能体实名关联", "请使用微信扫描二维码完成实名认证", result.QRPNG,
                                        result.Fingerprint, LinkSteps(result.Fingerprint), kScanWarning);
  // A page that fails to render only logs a warning; the reply still carries qr_url as the
  // fallback.
  if (page) {
    result.QRHTMLPath = *page;
  } else {
    logger::Warn("identity_link: render qr html failed: id={} err={}", agent_id, page.error());
  }

  // The callback is moved into the pending task, wrapped so that a completed link also triggers
  // marketplace registration and a notification.
  if (auto st = startPendingTask(agent_id, store, std::move(callback)); !st) {
    logger::Error("identity_link start task failed: id={} err={}", agent_id, st.error());
    return errorResult(tool, "start pending task: " + st.error().message());
  }
  logger::Info("identity_link ok: id={} fp={}", agent_id, result.Fingerprint);
  return linkResult(result);
}

mcp::CallToolResult ToolRegistry::handleIdentityStatus(const mcp::CallContext&, const mcp::NoArgs&) {
  constexpr std::string_view tool = "identity_status";
  auto [agent_id, store] = prepareStore();
  if (auto failed = loadAgent("identity_status", agent_id, store, tool)) return *failed;
  identity::StatusResult status = StatusSvc.Status(agent_id, store);

  // Version fields are filled only when the checker is present and reports an available update;
  // otherwise they keep their defaults.
  if (UpdateChecker) {
    if (auto info = UpdateChecker->Info(); info && info->available) {
      status.UpdateAvailable = true;
      status.CurrentVersion = info->current_version;
      status.LatestVersion = info->latest_version;
    }
  }
  if (NotifStore) {
    // PopAll consumes the queue, so each notification reaches the model once. An empty queue
    // leaves Notifications untouched.
    if (auto queued = NotifStore->PopAll(agent_id); queued && !queued->empty()) {
      status.Notifications = std::move(*queued);
    }
  }

  if (status.Status == identity::kLinked) {
    // A failed status check keeps the linked state, so a network error never unlinks the agent. A
    // revoked answer runs local cleanup, and linked is reported as revoked only when that cleanup
    // succeeds.
    auto revoked = checkVCStatus(store);
    if (!revoked) {
      logger::Warn("identity_status: vc status check failed, keeping linked state: agent={} err={}", agent_id,
                   revoked.error());
    } else if (*revoked) {
      if (auto st = identity::HandleRevocationDetected(*StateMgr, agent_id, store, "passive_status_check"); !st) {
        logger::Error("identity_status: cleanup after revoke detected failed: agent={} err={}", agent_id, st.error());
      } else {
        status.Status = identity::kRevoked;
        logger::Warn("identity_status: agent={} vc is revoked, cleaned up", agent_id);
      }
    }
  }
  logger::Debug("identity_status: id={} state={}", agent_id, status.Status);
  return jsonResult(tool, status.ToJSON());
}

mcp::CallToolResult ToolRegistry::handleIdentityRevoke(const mcp::CallContext&, const mcp::NoArgs&) {
  constexpr std::string_view tool = "identity_revoke";
  auto [agent_id, store] = prepareStore();
  logger::Info("identity_revoke enter: id={}", agent_id);
  if (auto failed = loadAgent("identity_revoke", agent_id, store, tool)) return *failed;
  if (auto failed = gateLinked("identity_revoke", agent_id, store, tool)) return *failed;
  // The serialized private key is the secret that unlocks the stored VC. It is wiped right after
  // the load, whether the load succeeded or not.
  auto key = loadPrivKey(store);
  if (!key) {
    logger::Error("identity_revoke load key failed: id={} err={}", agent_id, key.error());
    return errorResult(tool, "load key: " + key.error().message());
  }
  std::string serialized = crypto::SerializePrivateKey(*key);
  auto credential = store.LoadEncryptedVC(serialized);
  crypto::Wipe(serialized);
  if (!credential) {
    logger::Error("identity_revoke load vc failed: id={} err={}", agent_id, credential.error());
    return errorResult(tool, "load vc: " + credential.error().message());
  }
  const std::string vc_id = extractVCID(*credential);
  // Checked before any QR code or page is built, so a stored VC with no id produces no revocation
  // page.
  if (vc_id.empty()) return errorResult(tool, "vc id not found in stored vc");

  // The same hex public key goes into the QR content and into agent_pubkey in the reply.
  const std::string pubkey_text = crypto::PubkeyToHex(key->Public());
  auto qr = identity::BuildRevokeQR(pubkey_text, vc_id);
  if (!qr) {
    logger::Error("identity_revoke build qr failed: id={} err={}", agent_id, qr.error());
    return errorResult(tool, "build qr: " + qr.error().message());
  }
  std::string page_path;
  auto page = identity::WriteQRHTMLFile(store, "revoke", "智能体实名关联吊销", "请使用微信扫描二维码完成吊销确认",
                                        qr->QRPNG, qr->Fingerprint, RevokeSteps(), kScanWarning);
  if (page) {
    page_path = *page;
  } else {
    logger::Warn("identity_revoke: render qr html failed: id={} err={}", agent_id, page.error());
  }

  // The deadline is absolute: called at time T, the task polls until T + 360 seconds.
  auto task = identity::NewRevokeTask(agent_id, vc_id, store, RelayCli, StateMgr,
                                      static_cast<std::int64_t>(std::time(nullptr)) + kRevokeWait);
  // Registered with the state manager so that a later forced identity_link can find this task
  // through GetTask and stop it.
  StateMgr->SetTask(agent_id, task);
  task->Start();

  logger::Info("identity_revoke ok: id={} vcID={}", agent_id, identity::Shorten(vc_id, 16));
  // qr_url_base64 is only qr_url in Base64. qr_html_path is empty when the page could not be
  // written.
  json::Map out = {{"status", "pending"},
                   {"qr_url", qr->QRURL},
                   {"qr_url_base64", Base64Encode(qr->QRURL)},
                   {"qr_html_path", page_path},
                   {"agent_pubkey", pubkey_text},
                   {"vc_id", vc_id},
                   {"fingerprint", qr->Fingerprint},
                   {"fingerprint_display_instruction", std::string(identity::kFingerprintDisplayInstruction)},
                   {"expires_in", kRevokeExpiresIn}};
  return jsonMapResult(tool, out);
}

}  // namespace norvalith::tools
