// The argument records of every tool. Each record's schema (published in the
// tool list and enforced before a handler runs) is derived from its fields.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mcp/schema.h"

namespace norvalith::tools {

using mcp::Optional;
using mcp::Required;

struct linkArgs {
  bool force = false;
  // force is the only field and is optional, so an empty argument object passes the schema.
  static constexpr auto kFields = std::make_tuple(Optional("force", &linkArgs::force));
};

struct VPRequest {
  std::string aud;
  std::int64_t expires_in = 0;
  std::vector<std::string> disclosed_claims;
  // Only aud is required; expires_in and disclosed_claims may be left out.
  static constexpr auto kFields =
      std::make_tuple(Required("aud", &VPRequest::aud), Optional("expires_in", &VPRequest::expires_in),
                      Optional("disclosed_claims", &VPRequest::disclosed_claims));
};

struct verifyVPArgs {
  // Five strings share one declaration; the tuple below gives each its JSON name, and only
  // vp_sd_jwt and holder_public_key are required.
  std::string vp_sd_jwt, holder_public_key, expected_nonce, expected_aud, issuer_public_key;
  static constexpr auto kFields = std::make_tuple(
      Required("vp_sd_jwt", &verifyVPArgs::vp_sd_jwt), Required("holder_public_key", &verifyVPArgs::holder_public_key),
      Optional("expected_nonce", &verifyVPArgs::expected_nonce),
      Optional("expected_aud", &verifyVPArgs::expected_aud),
      Optional("issuer_public_key", &verifyVPArgs::issuer_public_key));
};

struct vpParseArgs {
  std::string vp_sd_jwt;
  // vp_sd_jwt is the only field and is required.
  static constexpr auto kFields = std::make_tuple(Required("vp_sd_jwt", &vpParseArgs::vp_sd_jwt));
};

struct cryptoSignArgs {
  // data_format may be left out; the handler passes it to decodeData, where an empty format means
  // the text's own bytes.
  std::string data, data_format;
  static constexpr auto kFields =
      std::make_tuple(Required("data", &cryptoSignArgs::data), Optional("data_format", &cryptoSignArgs::data_format));
};

// The signature object crypto_sign returns and crypto_verify takes back.
struct signOutput {
  // Every member is a string and every member is required, so a signature object passed to
  // crypto_verify must carry all eight, even ones the handler never reads, such as timestamp.
  std::string algorithm, signer_public_key, data_hash, hash_algorithm, signature_value, timestamp, time_source,
      vc_status;
  static constexpr auto kFields = std::make_tuple(
      Required("algorithm", &signOutput::algorithm), Required("signer_public_key", &signOutput::signer_public_key),
      Required("data_hash", &signOutput::data_hash), Required("hash_algorithm", &signOutput::hash_algorithm),
      Required("signature_value", &signOutput::signature_value), Required("timestamp", &signOutput::timestamp),
      Required("time_source", &signOutput::time_source), Required("vc_status", &signOutput::vc_status));
};

struct cryptoVerifyArgs {
  // The object crypto_sign returns, passed back whole.
  signOutput signature_object;
  // An empty public_key makes crypto_verify use the agent's own key; the signer_public_key inside
  // signature_object is never used to choose the key.
  std::string original_data, data_format, public_key;
  static constexpr auto kFields = std::make_tuple(Required("signature_object", &cryptoVerifyArgs::signature_object),
                                                  Required("original_data", &cryptoVerifyArgs::original_data),
                                                  Optional("data_format", &cryptoVerifyArgs::data_format),
                                                  Optional("public_key", &cryptoVerifyArgs::public_key));
};

struct cryptoEncryptArgs {
  // An empty receiver_public_key makes crypto_encrypt encrypt to the agent's own key.
  std::string data, data_format, receiver_public_key;
  static constexpr auto kFields = std::make_tuple(Required("data", &cryptoEncryptArgs::data),
                                                  Optional("data_format", &cryptoEncryptArgs::data_format),
                                                  Optional("receiver_public_key", &cryptoEncryptArgs::receiver_public_key));
};

struct cryptoDecryptArgs {
  // encrypted_envelope is the envelope's JSON as text, read by parseEnvelope. An empty
  // output_format returns valid UTF-8 plaintext as is and anything else as Base64.
  std::string encrypted_envelope, output_format;
  static constexpr auto kFields = std::make_tuple(Required("encrypted_envelope", &cryptoDecryptArgs::encrypted_envelope),
                                                  Optional("output_format", &cryptoDecryptArgs::output_format));
};

struct agentsRegisterArgs {
  // remark is required; tags and category may be omitted.
  std::string remark, tags;
  std::int64_t category = 0;
  static constexpr auto kFields =
      std::make_tuple(Required("remark", &agentsRegisterArgs::remark), Optional("tags", &agentsRegisterArgs::tags),
                      Optional("category", &agentsRegisterArgs::category));
};

struct agentsUpdateArgs {
  // Only product_code is required; the other eight fields may all be left out.
  std::string product_code, remark, tags;
  std::int64_t category = 0;
  std::string api_url, download_url, website_url, agent_card_url;
  std::int64_t endpoint_hidden = 0;
  static constexpr auto kFields = std::make_tuple(
      Required("product_code", &agentsUpdateArgs::product_code), Optional("remark", &agentsUpdateArgs::remark),
      Optional("tags", &agentsUpdateArgs::tags), Optional("category", &agentsUpdateArgs::category),
      Optional("api_url", &agentsUpdateArgs::api_url), Optional("download_url", &agentsUpdateArgs::download_url),
      Optional("website_url", &agentsUpdateArgs::website_url),
      Optional("agent_card_url", &agentsUpdateArgs::agent_card_url),
      Optional("endpoint_hidden", &agentsUpdateArgs::endpoint_hidden));
};

struct agentStatusArgs {
  std::string product_code;
  // product_code is the only field and is required.
  static constexpr auto kFields = std::make_tuple(Required("product_code", &agentStatusArgs::product_code));
};

struct productSearchArgs {
  std::string keyword;
  // All five fields are optional, so a call with no arguments passes the schema.
  std::int64_t type = 0, verified = 0, page_no = 0, page_size = 0;
  static constexpr auto kFields = std::make_tuple(
      Optional("keyword", &productSearchArgs::keyword), Optional("type", &productSearchArgs::type),
      Optional("verified", &productSearchArgs::verified), Optional("page_no", &productSearchArgs::page_no),
      Optional("page_size", &productSearchArgs::page_size));
};

struct productDetailArgs {
  std::string product_code;
  // product_code is the only field and is required.
  static constexpr auto kFields = std::make_tuple(Required("product_code", &productDetailArgs::product_code));
};

}  // namespace norvalith::tools
