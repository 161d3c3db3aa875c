/*
 * Builds the JSON views that the tools show for a stored SD-JWT credential (an annotated view and
 * a raw view) and for a presentation. Header and payload segments are Base64url-decoded into JSON.
 * Members listed in the description tables are copied next to their "_desc" text. Disclosures are
 * decoded by vc::ParseDisclosuresForDisplay. A segment that fails to decode becomes null instead
 * of an error; only a structural problem, such as a missing header or payload or a wrong JWS part
 * count, makes a view fail.
 */
#include "tools/vc_display.h"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/encoding.h"
#include "storage/json_parse.h"
#include "vc/sdjwt.h"

namespace norvalith::tools {
namespace {

using Description = std::pair<std::string_view, std::string_view>;

// Top-level credential members, in the order they are looked up.
constexpr std::array<Description, 12> kVCClaimDescriptions = {{
    {"@context", "W3C 凭证上下文声明"},
    {"type", "凭证类型，VerifiableCredential 表示可验证凭证"},
    {"issuer", "签发者 DID 标识，指向 澜序数字凭证公共服务平台 Issuer"},
    {"id", "VC 唯一标识符（URI），用于吊销查询"},
    {"validFrom", "VC 生效时间（ISO8601）"},
    {"validUntil", "VC 过期时间（ISO8601）"},
    {"credentialSubject", "智能体，含智能体的公钥标识、名称和类型"},
    {"credentialStatus", "吊销状态信息"},
    {"credentialSchema", "凭证 Schema 引用"},
    {"_sd_alg", "选择性披露摘要算法（sha-256 或 SM3）"},
    {"_sd", "选择性披露字段的 hash 数组"},
    {"linkedPerson", "实名关联的DID"},
}};

// Presentation payload members, in the order they are looked up; others
// (the holder among them) are not shown.
constexpr std::array<Description, 10> kVPPayloadDescriptions = {{
    {"@context", "W3C 凭证上下文，声明 VP 遵循的语义标准"},
    {"type", "凭证类型，VerifiablePresentation 表示可验证证明"},
    {"aud", "目标接收方标识（audience），VP 绑定到此方，防止跨服务重放"},
    {"nonce", "防重放随机数，确保 VP 的一次性使用"},
    {"iat", "签发时间（Unix 秒），VP 的生成时刻"},
    {"exp", "过期时间（Unix 秒），VP 默认 5 分钟有效"},
    {"iss", "签发者标识，VP 的签发者（即智能体公钥）"},
    {"verifiableCredential", "内嵌的可验证凭证（VC），以 data:application/vc+sd-jwt, 格式引用"},
    {"_sd", "选择性披露摘要数组，disclosure hash 必须在此数组中"},
    {"_sd_alg", "摘要算法"},
}};

constexpr std::string_view kAlgDesc = "签名算法，SM2 表示使用国密 SM2 ASN.1 DER 签名";
constexpr std::string_view kVCTypDesc = "JWT 类型，vc+sd-jwt 表示 SD-JWT 格式的可验证凭证";
constexpr std::string_view kVPTypDesc = "JWT 类型，vp+sd-jwt 表示 SD-JWT 格式的可验证证明";
constexpr std::string_view kKidDesc = "密钥标识，通常为 Holder 的公钥 hex";
constexpr std::string_view kVCFormat = "SD-JWT (IETF Selective Disclosure JWT)";
constexpr std::string_view kVCDesc =
    "澜序数字凭证公共服务平台 Issuer 签发的可验证凭证，证明智能体公钥与个人标识存在法定实名关联。";
constexpr std::string_view kVCDisclosuresDesc =
    "VC 附带的全部 selective disclosure 数据项。每个 disclosure 的 SM3 hash 必须出现在 _sd 数组中。";
constexpr std::string_view kVPDisclosuresDesc =
    "选择性披露列表。每个 disclosure 的 SM3 hash 需与 VP payload 中 _sd 数组匹配。";
constexpr std::string_view kVPSdJwtDesc =
    "VP SD-JWT 格式：<VP JWT>~<disclosure1>~...。VP JWT 由 Holder SM2 私钥签署，包含 W3C VerifiablePresentation "
    "payload。";

// A Base64url JSON object, or null when either step fails.
json::Map decodeObject(std::string_view part) {
  // Returns JSON null when the Base64url step fails, when the JSON does not parse, or when it
  // parses to something other than an object, such as an array.
  auto raw = Base64URLDecode(part);
  if (!raw) return nullptr;
  auto doc = storage::ParseJSON(*raw);
  if (!doc || !doc->is_object()) return nullptr;
  return std::move(*doc);
}

// A member read as text: empty when absent or not a string.
std::string textMember(const json::Map& obj, const char* name) {
  // A null object, such as a failed decodeObject, also yields an empty string, so the header
  // fields stay present as "" even when the header is unreadable.
  if (!obj.is_object()) return "";
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Only members named in the table are copied; others are dropped. Each one found adds two keys,
// for example "exp" and "exp_desc". A non-object payload gives an empty object.
json::Map describedMembers(const json::Map& payload, const auto& table) {
  json::Map out = json::Map::object();
  if (!payload.is_object()) return out;
  for (const auto& [name, desc] : table) {
    auto it = payload.find(name);
    if (it == payload.end()) continue;
    out[std::string(name)] = *it;
    out[std::string(name) + "_desc"] = desc;
  }
  return out;
}

// The display entry of one disclosure text, or none when it does not decode.
std::optional<json::Map> displayEntry(const std::string& disclosure) {
  // Decodes one disclosure at a time so that callers can pair each decoded entry with its own raw
  // text.
  auto entries = vc::ParseDisclosuresForDisplay({disclosure});
  if (entries.empty()) return std::nullopt;
  return std::move(entries.front());
}

// Gives null both when the member is absent and when the payload is not an object, so callers can
// always assign the result.
json::Map memberOrNull(const json::Map& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? json::Map(nullptr) : *it;
}

}  // namespace

// Strings come out without quotes. Other values are dumped compactly with invalid UTF-8 replaced;
// for example, 42 becomes "42" and ["a","b"] becomes ["a","b"].
std::string plainClaimText(const json::Map& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, json::Map::error_handler_t::replace);
}

Result<json::Map> vcInfoView(std::string_view credential) {
  const vc::SplitParts parts = vc::SplitSDJWT(credential);
  // Only empty header or payload parts fail the view. Parts that are present but undecodable give
  // null header and payload objects, empty algorithm fields and an empty claims object.
  if (parts.header.empty() || parts.payload.empty()) return Fail("invalid VC JWT format");
  const json::Map header = decodeObject(parts.header);
  const json::Map payload = decodeObject(parts.payload);

  json::Map out = json::Map::object();
  out["vc_format"] = kVCFormat;
  out["vc_desc"] = kVCDesc;
  out["vc_id"] = memberOrNull(payload, "id");
  out["issuer"] = memberOrNull(payload, "issuer");
  out["jwt_header"] = {{"alg", textMember(header, "alg")},
                       {"alg_desc", kAlgDesc},
                       {"typ", textMember(header, "typ")},
                       {"typ_desc", kVCTypDesc}};
  out["claims"] = describedMembers(payload, kVCClaimDescriptions);
  // The disclosures keys are added only when the credential has disclosures, so a credential
  // without them has no "disclosures" member at all.
  if (!parts.disclosures.empty()) {
    json::Map entries = json::Map::array();
    for (auto& entry : vc::ParseDisclosuresForDisplay(parts.disclosures)) {
      // Only entries that carry a claim name get a "name: value" summary; entries without one are
      // kept as decoded.
      if (entry.contains("claim_name")) {
        entry["desc"] = entry["claim_name"].get<std::string>() + ": " + plainClaimText(entry["claim_value"]);
      }
      entries.push_back(std::move(entry));
    }
    out["disclosures"] = std::move(entries);
    out["disclosures_desc"] = kVCDisclosuresDesc;
  }
  return out;
}

Result<json::Map> vcRawView(std::string_view credential) {
  const vc::SplitParts parts = vc::SplitSDJWT(credential);
  if (parts.header.empty() || parts.payload.empty()) return Fail("invalid VC JWT format");
  // Stays null, not an empty array, when there are no disclosures or none of them decode.
  json::Map disclosures = nullptr;
  for (const auto& text : parts.disclosures) {
    auto entry = displayEntry(text);
    if (!entry) continue;
    (*entry)["raw"] = text;
    if (disclosures.is_null()) disclosures = json::Map::array();
    disclosures.push_back(std::move(*entry));
  }
  json::Map out = json::Map::object();
  out["vc_format"] = "SD-JWT";
  // The whole credential is echoed back unchanged, alongside its decoded parts and the signature
  // segment as text.
  out["raw_sd_jwt"] = std::string(credential);
  out["header"] = decodeObject(parts.header);
  out["payload"] = decodeObject(parts.payload);
  out["signature"] = parts.signature;
  out["disclosures"] = std::move(disclosures);
  return out;
}

Result<json::Map> vpParseView(std::string_view vp) {
  // The empty check runs first, before any splitting.
  if (vp.empty()) return Fail("vp_sd_jwt is required");
  const std::vector<std::string> components = vc::SplitAll(vp, '~');
  const std::vector<std::string> jws = vc::SplitAll(components.front(), '.');
  // The first "~" component must split into exactly three dot-separated parts. For example, "a.b"
  // or "a.b.c.d" fails.
  if (jws.size() != 3) return Fail("invalid VP JWT: expected 3 parts (header.payload.signature)");
  const json::Map header = decodeObject(jws[0]);
  const json::Map payload = decodeObject(jws[1]);

  json::Map out = json::Map::object();
  out["vp_jwt_header"] = {{"alg", textMember(header, "alg")}, {"alg_desc", kAlgDesc},
                          {"typ", textMember(header, "typ")}, {"typ_desc", kVPTypDesc},
                          {"kid", textMember(header, "kid")}, {"kid_desc", kKidDesc}};
  out["vp_payload"] = describedMembers(payload, kVPPayloadDescriptions);
  // Every component after the first is treated as a disclosure. Any that do not decode are
  // skipped, so the array can be shorter than the component count.
  if (components.size() > 1) {
    json::Map entries = json::Map::array();
    for (size_t i = 1; i < components.size(); ++i) {
      auto entry = displayEntry(components[i]);
      if (!entry) continue;
      (*entry)["raw"] = components[i];
      if (entry->contains("claim_name")) {
        (*entry)["claim_desc"] =
            "披露字段：" + (*entry)["claim_name"].get<std::string>() + " = " + plainClaimText((*entry)["claim_value"]);
      }
      entries.push_back(std::move(*entry));
    }
    out["disclosures"] = std::move(entries);
    out["disclosures_desc"] = kVPDisclosuresDesc;
  }
  // The format description is always added, even when the presentation has no disclosures.
  out["vp_sd_jwt_desc"] = kVPSdJwtDesc;
  return out;
}

}  // namespace norvalith::tools
