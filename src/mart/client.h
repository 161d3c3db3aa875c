// Client of the agent marketplace's open API. Failures come back as errors of
// three kinds (network, business, protocol); a business error carries the
// marketplace's message code.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/http_client.h"
#include "common/json.h"

namespace norvalith::mart {

// The marketplace message code that marks a successful call.
inline constexpr std::string_view kSuccessMessage = "MSG_00_0000";

// Presentation credential sent with register, update, status and detail requests; those requests
// hold it as std::optional, so it may be left out.
struct VpCredential {
  std::string VpJwt;
  std::string AgentPubkey;
  std::string IssuerPubkey;
  std::string ExpectedNonce;
  json::Record ToJSON() const;
};

struct SkillItem {
  std::string SkillName;
  std::string SkillDesc;
};

struct ToolItem {
  std::string ToolName, ToolDesc, InputSchema, OutputSchema, Annotations;
};

// Register request: Category and EndpointHidden default to 0, and AgentCard is an optional JSON
// document alongside the AgentCardUrl string.
struct AgentRegisterRequest {
  std::string Name;
  std::string Remark;
  std::string ApiUrl;
  std::optional<VpCredential> Credential;
  std::int64_t Category = 0;
  std::string Tags, DownloadUrl, WebsiteUrl, AgentCardUrl;
  std::int64_t EndpointHidden = 0;
  std::vector<SkillItem> Skills;
  std::optional<nlohmann::json> AgentCard;
  json::Record ToJSON() const;
};

// Same fields as registration without Name; the product being changed is named by the product_code
// argument of AgentUpdate.
struct AgentUpdateRequest {
  std::optional<VpCredential> Credential;
  std::string Remark, Tags;
  std::int64_t Category = 0;
  std::string ApiUrl, DownloadUrl, WebsiteUrl, AgentCardUrl;
  std::int64_t EndpointHidden = 0;
  std::vector<SkillItem> Skills;
  std::optional<nlohmann::json> AgentCard;
  json::Record ToJSON() const;
};

// Shared by AgentDelist and AgentList, which take the product code separately; it carries nothing
// but the optional credential.
struct AgentStatusRequest {
  std::optional<VpCredential> Credential;
  json::Record ToJSON() const;
};

// Search filters and paging; every number defaults to 0 and Keyword to empty.
struct ProductSearchRequest {
  std::int64_t Type = 0;
  std::string Keyword;
  std::int64_t Verified = 0;
  std::int64_t PageNo = 0;
  std::int64_t PageSize = 0;
  json::Record ToJSON() const;
};

struct ProductSearchItem {
  std::string Name, Remark, ProductCode, Tags;
  std::int64_t Category = 0, Type = 0, Verified = 0;
  std::string ApiUrl;
  json::Record ToJSON() const;
};

// One page of search hits in List, with the total and paging numbers as separate integers.
struct ProductSearchResult {
  std::vector<ProductSearchItem> List;
  std::int64_t Total = 0, Current = 0, Size = 0;
  json::Record ToJSON() const;
};

struct ProductDetailRequest {
  std::optional<VpCredential> Credential;
  json::Record ToJSON() const;
};

struct DetailObject {
  std::vector<SkillItem> Skills;
  std::optional<nlohmann::json> AgentCard;
  std::vector<ToolItem> Tools;
  // True only when skills, agent card and tools are all absent; for example, a detail with one
  // tool and nothing else is not empty.
  bool empty() const { return Skills.empty() && !AgentCard && Tools.empty(); }
  json::Record ToJSON() const;
};

struct ProductDetailResponse {
  std::string ProductCode, Name, Remark, Tags;
  std::int64_t Category = 0, Type = 0, Verified = 0;
  std::string DownloadUrl, WebsiteUrl, ApiUrl, AgentCardUrl;
  std::int64_t EndpointHidden = 0;
  std::int64_t CreatedTime = 0;
  // Detail is optional, so a response may carry no detail object at all.
  std::optional<DetailObject> Detail;
  json::Record ToJSON() const;
};

// Constructors for the three error kinds; ProtocolError also takes the raw response body.
Error NetworkError(const Error& cause);
Error ProtocolError(const Error& cause, std::string_view body);
Error BusinessError(const std::string& message);

// RFC 3986 percent-encoding of one path segment.
std::string EscapeSegment(std::string_view code);

// Request structs turn into json::Record through ToJSON, which is the body type Do accepts.
class Client {
 public:
  // The timeout defaults to 30 seconds.
  explicit Client(std::string base_url, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  Result<std::string> AgentRegister(const AgentRegisterRequest& request) const;  // the product code
  Status AgentUpdate(const std::string& product_code, const AgentUpdateRequest& request) const;
  Status AgentDelist(const std::string& product_code, const AgentStatusRequest& request) const;
  Status AgentList(const std::string& product_code, const AgentStatusRequest& request) const;
  Result<ProductSearchResult> SearchProducts(const ProductSearchRequest& request) const;
  Result<ProductDetailResponse> ProductDetail(const std::string& product_code, const ProductDetailRequest& request) const;

 private:
  struct Reply {
    std::optional<nlohmann::json> data;  // absent member: none
    std::string body;
  };
  // One request; on success returns the envelope's "data" and the raw body.
  Result<Reply> Do(const std::string& path, const json::Record& body) const;

  std::string base_url_;
  http::Client http_;
};

}  // namespace norvalith::mart
