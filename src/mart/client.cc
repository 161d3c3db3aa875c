/*
 * Talks JSON over HTTP POST to the mart service. Request types serialise themselves with ToJSON,
 * leaving optional members out when they are empty or zero. Client::Do sends one request and sorts
 * failures into network, protocol and business errors. On success it returns the reply's data
 * member together with the raw body. DecodeData then fills a typed result through Reader chains,
 * which check member types and report only the first mismatch. Product codes enter URLs through
 * EscapeSegment, and each request and response body is logged at debug level.
 */
#include "mart/client.h"

#include "common/encoding.h"
#include "logger/logger.h"

namespace norvalith::mart {
namespace {

// kMaxBody is given to the HTTP client with truncation turned on. kBodyShown caps how much of a
// response body a protocol error quotes.
constexpr size_t kMaxBody = 10 * 1024 * 1024;
constexpr size_t kBodyShown = 200;
const std::string kAPIPrefix = "/api/v1/openapi";

using J = nlohmann::json;

// Reads members of a response object, failing on a member of the wrong type
// (absent and null members leave the target as it is).
class Reader {
 public:
  explicit Reader(const J& obj) : obj_(obj) {}
  // Each reader keeps only the first mismatch in error_ but carries on, so members read after a
  // failure may still be filled. Callers must check Done before trusting the target.
  Reader& Str(const char* name, std::string* out) {
    if (const J* v = Find(name)) {
      if (v->is_string()) *out = v->get<std::string>();
      else Bad(name, "string", *v);
    }
    return *this;
  }
  Reader& Int(const char* name, std::int64_t* out) {
    if (const J* v = Find(name)) {
      if (v->is_number_integer()) *out = v->get<std::int64_t>();
      else Bad(name, "int", *v);
    }
    return *this;
  }
  Reader& Obj(const char* name, std::optional<J>* out) {
    if (const J* v = Find(name)) {
      if (v->is_object()) *out = *v;
      else Bad(name, "object", *v);
    }
    return *this;
  }
  template <typename T, typename F>
  Reader& List(const char* name, std::vector<T>* out, F read_item) {
    // A null element appends a default T. A non-object element or a failing read_item stops the
    // list, keeping what was already appended. For example, [{...}, null, 3] appends two items and
    // then records an error for 3.
    if (const J* v = Find(name)) {
      if (!v->is_array()) {
        Bad(name, "array", *v);
        return *this;
      }
      for (const auto& item : *v) {
        T t{};
        if (!item.is_null()) {
          if (!item.is_object()) {
            Bad(name, "object", item);
            return *this;
          }
          if (auto s = read_item(item, &t); !s) {
            if (error_.empty()) error_ = s.error().message();
            return *this;
          }
        }
        out->push_back(std::move(t));
      }
    }
    return *this;
  }
  Status Done() const {
    if (!error_.empty()) return Fail("{}", error_);
    return {};
  }

 private:
  const J* Find(const char* name) const {
    auto it = obj_.find(name);
    // A member present as null is treated as absent, so "tags": null leaves the target unchanged
    // instead of failing.
    return it == obj_.end() || it->is_null() ? nullptr : &*it;
  }
  void Bad(const char* name, const char* want, const J& got) {
    if (error_.empty()) error_ = fmt::format("json: cannot unmarshal {} into field {} of type {}", got.type_name(), name, want);
  }
  const J& obj_;
  std::string error_;
};

Status ReadSkill(const J& j, SkillItem* s) {
  return Reader(j).Str("skill_name", &s->SkillName).Str("skill_desc", &s->SkillDesc).Done();
}

Status ReadTool(const J& j, ToolItem* t) {
  return Reader(j)
      .Str("tool_name", &t->ToolName)
      .Str("tool_desc", &t->ToolDesc)
      .Str("input_schema", &t->InputSchema)
      .Str("output_schema", &t->OutputSchema)
      .Str("annotations", &t->Annotations)
      .Done();
}

Status ReadSearchItem(const J& j, ProductSearchItem* p) {
  return Reader(j)
      .Str("name", &p->Name)
      .Str("remark", &p->Remark)
      .Str("productCode", &p->ProductCode)
      .Str("tags", &p->Tags)
      .Int("category", &p->Category)
      .Int("type", &p->Type)
      .Int("verified", &p->Verified)
      .Str("apiUrl", &p->ApiUrl)
      .Done();
}

// A JSON null counts as an acceptable object, so callers can treat it as "no data".
Status RequireObject(const J& j) {
  if (j.is_object() || j.is_null()) return {};
  return Fail("json: cannot unmarshal {} into an object", j.type_name());
}

json::Record SkillsJSON(const std::vector<SkillItem>& skills) {
  json::Record out = json::Record::array();
  for (const auto& s : skills) out.push_back({{"skill_name", s.SkillName}, {"skill_desc", s.SkillDesc}});
  return out;
}

// Empty strings and zero integers are left out, so a request can never carry an explicit "" or 0
// for these members.
void PutString(json::Record& r, const char* name, const std::string& v) {
  if (!v.empty()) r[name] = v;
}
void PutInt(json::Record& r, const char* name, std::int64_t v) {
  if (v != 0) r[name] = v;
}

}  // namespace

json::Record VpCredential::ToJSON() const {
  return {{"vpJwt", VpJwt}, {"agentPubkey", AgentPubkey}, {"issuerPubkey", IssuerPubkey}, {"expectedNonce", ExpectedNonce}};
}

// The optional members both listing requests end with, in wire order.
static void PutListingTail(json::Record& r, const std::string& download_url, const std::string& website_url,
                    const std::string& agent_card_url, std::int64_t endpoint_hidden,
                    const std::vector<SkillItem>& skills, const std::optional<nlohmann::json>& agent_card) {
  PutString(r, "downloadUrl", download_url);
  PutString(r, "websiteUrl", website_url);
  PutString(r, "agentCardUrl", agent_card_url);
  PutInt(r, "endpointHidden", endpoint_hidden);
  if (!skills.empty()) r["skills"] = SkillsJSON(skills);
  if (agent_card && !agent_card->empty()) r["agentCard"] = *agent_card;
}

// name, remark and apiUrl are always sent, even when empty. vpCredential is sent as null rather
// than dropped when there is none.
json::Record AgentRegisterRequest::ToJSON() const {
  json::Record r = {{"name", Name}, {"remark", Remark}, {"apiUrl", ApiUrl}};
  r["vpCredential"] = Credential ? Credential->ToJSON() : json::Record(nullptr);
  PutInt(r, "category", Category);
  PutString(r, "tags", Tags);
  PutListingTail(r, DownloadUrl, WebsiteUrl, AgentCardUrl, EndpointHidden, Skills, AgentCard);
  return r;
}

// Only vpCredential is always present here; every other member is omitted when empty or zero.
json::Record AgentUpdateRequest::ToJSON() const {
  json::Record r;
  r["vpCredential"] = Credential ? Credential->ToJSON() : json::Record(nullptr);
  PutString(r, "remark", Remark);
  PutString(r, "tags", Tags);
  PutInt(r, "category", Category);
  PutString(r, "apiUrl", ApiUrl);
  PutListingTail(r, DownloadUrl, WebsiteUrl, AgentCardUrl, EndpointHidden, Skills, AgentCard);
  return r;
}

json::Record AgentStatusRequest::ToJSON() const {
  return {{"vpCredential", Credential ? Credential->ToJSON() : json::Record(nullptr)}};
}

// data is always an object, possibly {}. The paging members are always sent, including zero
// values.
json::Record ProductSearchRequest::ToJSON() const {
  json::Record data = json::Record::object();
  PutInt(data, "type", Type);
  PutString(data, "keyword", Keyword);
  PutInt(data, "verified", Verified);
  return {{"data", data}, {"page", {{"pageNo", PageNo}, {"pageSize", PageSize}}}};
}

json::Record ProductSearchItem::ToJSON() const {
  json::Record r = {{"name", Name},         {"remark", Remark}, {"productCode", ProductCode}, {"tags", Tags},
                    {"category", Category}, {"type", Type},     {"verified", Verified}};
  PutString(r, "apiUrl", ApiUrl);
  return r;
}

json::Record ProductSearchResult::ToJSON() const {
  json::Record list = json::Record::array();
  for (const auto& i : List) list.push_back(i.ToJSON());
  return {{"list", list}, {"total", Total}, {"current", Current}, {"size", Size}};
}

// Unlike the listing requests, a missing credential leaves vpCredential out entirely, giving {}.
json::Record ProductDetailRequest::ToJSON() const {
  json::Record r = json::Record::object();
  if (Credential) r["vpCredential"] = Credential->ToJSON();
  return r;
}

// Each part appears only when non-empty, so a detail with nothing set serialises as {}.
json::Record DetailObject::ToJSON() const {
  json::Record r = json::Record::object();
  if (!Skills.empty()) r["skills"] = SkillsJSON(Skills);
  if (AgentCard && !AgentCard->empty()) r["agentCard"] = *AgentCard;
  if (!Tools.empty()) {
    json::Record tools = json::Record::array();
    for (const auto& t : Tools) {
      tools.push_back({{"tool_name", t.ToolName},
                       {"tool_desc", t.ToolDesc},
                       {"input_schema", t.InputSchema},
                       {"output_schema", t.OutputSchema},
                       {"annotations", t.Annotations}});
    }
    r["tools"] = tools;
  }
  return r;
}

json::Record ProductDetailResponse::ToJSON() const {
  json::Record r = {{"productCode", ProductCode}, {"name", Name},         {"remark", Remark},     {"tags", Tags},
                    {"category", Category},       {"type", Type},         {"verified", Verified}};
  PutString(r, "downloadUrl", DownloadUrl);
  PutString(r, "websiteUrl", WebsiteUrl);
  PutString(r, "apiUrl", ApiUrl);
  PutString(r, "agentCardUrl", AgentCardUrl);
  PutInt(r, "endpointHidden", EndpointHidden);
  PutInt(r, "createdTime", CreatedTime);
  if (Detail) r["detail"] = Detail->ToJSON();
  return r;
}

// These builders tag errors with a RemoteKind so callers can tell transport failures, malformed
// replies and rejections apart. BusinessError records remote code 0 alongside the server's
// message.
Error NetworkError(const Error& cause) {
  Error e(fmt::format("mart network error: {}", cause.message()));
  return e.WithKind(RemoteKind::kNetwork).WithCause(cause);
}

Error ProtocolError(const Error& cause, std::string_view body) {
  Error e(fmt::format("mart protocol error: {} (body: {})", cause.message(), body.substr(0, kBodyShown)));
  return e.WithKind(RemoteKind::kProtocol).WithCause(cause);
}

Error BusinessError(const std::string& message) {
  Error e(fmt::format("mart business error: message={}", message));
  return e.WithKind(RemoteKind::kBusiness).WithRemote(0, message);
}

// RFC 3986 unreserved characters and sub-delimiters stay as they are.
std::string EscapeSegment(std::string_view code) { return PercentEncode(code, "-._~!$&'()*+,;=:@"); }

Client::Client(std::string base_url, std::chrono::milliseconds timeout)
    : base_url_(std::move(base_url)), http_(http::ClientOptions{timeout, kMaxBody, /*truncate_body=*/true}) {}

// Posts body_record as JSON to base_url_ + kAPIPrefix + path and sorts the outcome. A transport
// failure or status 500 and above is a network error. A status from 400 to 499 is a protocol error
// that quotes the body. So is a body that is neither a JSON object nor null, or whose code or
// message has the wrong type. A parsed reply whose message differs from kSuccessMessage is a
// business error. Otherwise the data member, if any, is returned with the raw body for later error
// reports.
Result<Client::Reply> Client::Do(const std::string& path, const json::Record& body_record) const {
  const std::string url = base_url_ + kAPIPrefix + path;
  const std::string body = json::Encode(body_record);
  logger::Debug("mart request: POST {} body={}", url, body);
  auto resp = http_.Do(http::Request{.method = "POST", .url = url, .headers = {{"Content-Type", "application/json"}}, .body = body});
  if (!resp) {
    logger::Error("mart request failed: POST {} err={}", url, resp.error());
    return std::unexpected(NetworkError(Error::Wrap(fmt::format("POST {}", path), resp.error())));
  }
  logger::Debug("mart response: POST {} status={} body={}", url, resp->status, resp->body);
  if (resp->status >= 500) return std::unexpected(NetworkError(Error(fmt::format("mart http {}", resp->status))));
  if (resp->status >= 400) return std::unexpected(ProtocolError(Error(fmt::format("mart http {}", resp->status)), resp->body));
  J doc;
  std::string message;
  try {
    doc = J::parse(resp->body);
    if (auto s = RequireObject(doc); !s) throw std::runtime_error(s.error().message());
    std::int64_t code = 0;
    // A top-level null skips the reader, leaving message empty for the comparison below.
    if (doc.is_object()) {
      if (auto s = Reader(doc).Int("code", &code).Str("message", &message).Done(); !s) {
        throw std::runtime_error(s.error().message());
      }
    }
  } catch (const std::exception& e) {
    return std::unexpected(ProtocolError(Error(fmt::format("parse response: {}", e.what())), resp->body));
  }
  if (message != kSuccessMessage) {
    logger::Warn("mart api error: POST {} message={}", url, message);
    return std::unexpected(BusinessError(message));
  }
  Reply reply{std::nullopt, std::move(resp->body)};
  // data is copied as raw JSON. A null data member is kept here and turned into an empty result by
  // DecodeData.
  if (doc.is_object()) {
    if (auto data = doc.find("data"); data != doc.end()) reply.data = *data;
  }
  return reply;
}

namespace {

// Passes Do's error through unchanged. Absent or null data yields a default T, so callers get
// empty fields rather than an error. Data that is not an object, or that read rejects, becomes a
// protocol error wrapped with "parse data" and quoting the body.
template <typename T, typename Reply>
Result<T> DecodeData(const Result<Reply>& got, const std::function<Status(const J&, T*)>& read) {
  if (!got) return std::unexpected(got.error());
  T out{};
  if (!got->data || got->data->is_null()) return out;
  Status s = RequireObject(*got->data);
  if (s) s = read(*got->data, &out);
  if (!s) return std::unexpected(ProtocolError(Error::Wrap("parse data", s.error()), got->body));
  return out;
}

}  // namespace

// Returns productCode from data. Absent data or an absent productCode gives an empty string, not
// an error.
Result<std::string> Client::AgentRegister(const AgentRegisterRequest& request) const {
  auto got = Do("/agents/register", request.ToJSON());
  return DecodeData<std::string>(got, std::function<Status(const J&, std::string*)>([](const J& j, std::string* code) {
    return Reader(j).Str("productCode", code).Done();
  }));
}

// The update, delist and list calls send the product code as one escaped path segment. They report
// only success or Do's error and ignore any data in the reply.
Status Client::AgentUpdate(const std::string& product_code, const AgentUpdateRequest& request) const {
  auto got = Do("/agents/" + EscapeSegment(product_code) + "/update", request.ToJSON());
  if (!got) return std::unexpected(got.error());
  return {};
}

Status Client::AgentDelist(const std::string& product_code, const AgentStatusRequest& request) const {
  auto got = Do("/agents/" + EscapeSegment(product_code) + "/delist", request.ToJSON());
  if (!got) return std::unexpected(got.error());
  return {};
}

Status Client::AgentList(const std::string& product_code, const AgentStatusRequest& request) const {
  auto got = Do("/agents/" + EscapeSegment(product_code) + "/list", request.ToJSON());
  if (!got) return std::unexpected(got.error());
  return {};
}

// List items go through ReadSearchItem; total, current and size stay 0 when absent.
Result<ProductSearchResult> Client::SearchProducts(const ProductSearchRequest& request) const {
  auto got = Do("/products/search", request.ToJSON());
  return DecodeData<ProductSearchResult>(got, std::function<Status(const J&, ProductSearchResult*)>([](const J& j, ProductSearchResult* r) {
    return Reader(j)
        .List("list", &r->List, ReadSearchItem)
        .Int("total", &r->Total)
        .Int("current", &r->Current)
        .Int("size", &r->Size)
        .Done();
  }));
}

Result<ProductDetailResponse> Client::ProductDetail(const std::string& product_code,
                                                    const ProductDetailRequest& request) const {
  auto got = Do("/products/" + EscapeSegment(product_code) + "/detail", request.ToJSON());
  return DecodeData<ProductDetailResponse>(got, std::function<Status(const J&, ProductDetailResponse*)>([](const J& j, ProductDetailResponse* r) {
    Reader reader(j);
    reader.Str("productCode", &r->ProductCode)
        .Str("name", &r->Name)
        .Str("remark", &r->Remark)
        .Str("tags", &r->Tags)
        .Int("category", &r->Category)
        .Int("type", &r->Type)
        .Int("verified", &r->Verified)
        .Str("downloadUrl", &r->DownloadUrl)
        .Str("websiteUrl", &r->WebsiteUrl)
        .Str("apiUrl", &r->ApiUrl)
        .Str("agentCardUrl", &r->AgentCardUrl)
        .Int("endpointHidden", &r->EndpointHidden)
        .Int("createdTime", &r->CreatedTime);
    // A top-level member error returns before detail is examined. When present and not null,
    // detail must be an object. Its skills, agentCard and tools follow the same Reader rules, and
    // r->Detail is set only if all of them pass, so it stays empty when detail is absent or null.
    if (auto s = reader.Done(); !s) return s;
    auto d = j.find("detail");
    if (d == j.end() || d->is_null()) return Status{};
    if (!d->is_object()) return Status(Fail("json: cannot unmarshal {} into field detail of type object", d->type_name()));
    DetailObject detail;
    if (auto s = Reader(*d).List("skills", &detail.Skills, ReadSkill).Obj("agentCard", &detail.AgentCard)
                     .List("tools", &detail.Tools, ReadTool).Done(); !s) {
      return s;
    }
    r->Detail = std::move(detail);
    return Status{};
  }));
}

}  // namespace norvalith::mart
