/*
 * Tests the schema layer. Structs list their JSON fields in a static kFields tuple of Required and
 * Optional entries. DeriveSchema turns that tuple into a closed JSON Schema object,
 * SchemaValidator::Compile builds a validator from the schema, and DecodeArguments fills the
 * struct from JSON. The tests check the exact derived text, which arguments pass validation, that
 * error text names the nested path, and that decoding keeps defaults for absent or null fields.
 */
#include "mcp/schema.h"

#include <gtest/gtest.h>

#include "mcp/validator.h"

namespace norvalith::mcp {
namespace {

// Covers a string, an integer and a string list; the list derives as nullable.
struct VPRequest {
  std::string aud;
  std::int64_t expires_in = 0;
  std::vector<std::string> disclosed_claims;
  static constexpr auto kFields = std::make_tuple(Required("aud", &VPRequest::aud),
                                                  Optional("expires_in", &VPRequest::expires_in),
                                                  Optional("disclosed_claims", &VPRequest::disclosed_claims));
};

struct Inner {
  std::string algorithm;
  std::string vc_status;
  static constexpr auto kFields =
      std::make_tuple(Required("algorithm", &Inner::algorithm), Required("vc_status", &Inner::vc_status));
};

// Nests Inner to check that a struct member derives as an inline object schema with its own
// required list.
struct Outer {
  Inner signature_object;
  bool force = false;
  static constexpr auto kFields =
      std::make_tuple(Required("signature_object", &Outer::signature_object), Optional("force", &Outer::force));
};

TEST(Schema, DerivesThePublishedForm) {
  // Optional members are left out of required, a vector becomes type ["null","array"] with typed
  // items, and additionalProperties false closes the object.
  EXPECT_EQ(DeriveSchema<VPRequest>().dump(),
            R"({"type":"object","properties":{"aud":{"type":"string"},"expires_in":{"type":"integer"},)"
            R"("disclosed_claims":{"type":["null","array"],"items":{"type":"string"}}},"required":["aud"],)"
            R"("additionalProperties":false})");
  // NoArgs derives with no properties or required keys, yet it still rejects any property.
  EXPECT_EQ(DeriveSchema<NoArgs>().dump(), R"({"type":"object","additionalProperties":false})");
  EXPECT_EQ(DeriveSchema<Outer>().dump(),
            R"({"type":"object","properties":{"signature_object":{"type":"object","properties":)"
            R"({"algorithm":{"type":"string"},"vc_status":{"type":"string"}},"required":["algorithm","vc_status"],)"
            R"("additionalProperties":false},"force":{"type":"boolean"}},"required":["signature_object"],)"
            R"("additionalProperties":false})");
}

TEST(Schema, ValidatorEnforcesDerivedSchema) {
  auto vp = SchemaValidator::Compile(DeriveSchema<VPRequest>()).value();
  auto outer = SchemaValidator::Compile(DeriveSchema<Outer>()).value();
  auto none = SchemaValidator::Compile(DeriveSchema<NoArgs>()).value();
  struct Case {
    const SchemaValidator* v;
    const char* args;
    bool ok;
  };
  // The passing rows show that an empty string satisfies a required string, that null is allowed
  // for the list and that 60 is an integer. The failing rows show that 1.5 and "60" are not
  // integers, that unknown keys fail at either nesting level, and that a top-level array fails.
  const Case cases[] = {
      {vp.get(), R"({"aud":"x"})", true},
      {vp.get(), R"({"aud":"","expires_in":60,"disclosed_claims":null})", true},
      {vp.get(), R"({"aud":"x","disclosed_claims":["a","b"]})", true},
      {vp.get(), R"({})", false},                                   // required missing
      {vp.get(), R"({"aud":1})", false},                            // wrong type
      {vp.get(), R"({"aud":"x","expires_in":"60"})", false},        // text for integer
      {vp.get(), R"({"aud":"x","expires_in":1.5})", false},
      {vp.get(), R"({"aud":"x","disclosed_claims":[1]})", false},
      {vp.get(), R"({"aud":"x","extra":true})", false},             // unknown property
      {vp.get(), R"([])", false},
      {outer.get(), R"({"signature_object":{"algorithm":"SM2","vc_status":"ok"}})", true},
      {outer.get(), R"({"signature_object":{"algorithm":"SM2"}})", false},
      {outer.get(), R"({"signature_object":{"algorithm":"SM2","vc_status":"","x":1}})", false},
      {none.get(), R"({})", true},
      {none.get(), R"({"foo":1})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v->Validate(nlohmann::json::parse(c.args)).has_value(), c.ok) << c.args;
  }
}

// Missing vc_status inside signature_object must name both levels, so the failing member can be
// located.
TEST(Schema, MismatchTextNamesTheProperty) {
  auto outer = SchemaValidator::Compile(DeriveSchema<Outer>()).value();
  auto r = outer->Validate(nlohmann::json::parse(R"({"signature_object":{"algorithm":"SM2"}})"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("vc_status"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("signature_object"), std::string::npos) << r.error().message();
}

TEST(Schema, DecodeFillsFieldsAndKeepsDefaults) {
  auto full = DecodeArguments<VPRequest>(
      nlohmann::json::parse(R"({"aud":"did:x","expires_in":300,"disclosed_claims":["linkedPerson"]})"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->aud, "did:x");
  EXPECT_EQ(full->expires_in, 300);
  EXPECT_EQ(full->disclosed_claims, std::vector<std::string>{"linkedPerson"});

  // Null for the list is treated like absence and leaves it empty, and an absent expires_in stays
  // 0.
  auto sparse = DecodeArguments<VPRequest>(nlohmann::json::parse(R"({"aud":"a","disclosed_claims":null})"));
  ASSERT_TRUE(sparse.has_value());
  EXPECT_EQ(sparse->expires_in, 0);
  EXPECT_TRUE(sparse->disclosed_claims.empty());

  auto nested = DecodeArguments<Outer>(nlohmann::json::parse(R"({"signature_object":{"algorithm":"A","vc_status":"B"}})"));
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(nested->signature_object.vc_status, "B");
  // An absent optional bool keeps its member default of false.
  EXPECT_FALSE(nested->force);

  // 3.0 is an integer to JSON Schema, so the decoder must take it too.
  EXPECT_EQ(DecodeArguments<VPRequest>(nlohmann::json::parse(R"({"aud":"a","expires_in":3.0})"))->expires_in, 3);
  // 1e30 is far beyond the int64 range, so decoding fails.
  EXPECT_FALSE(DecodeArguments<VPRequest>(nlohmann::json::parse(R"({"aud":"a","expires_in":1e30})")).has_value());
}

}  // namespace
}  // namespace norvalith::mcp
