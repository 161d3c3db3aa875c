// Drives the credential and presentation code from the end-to-end suites, so
// an independent implementation can check what we build and we can check
// what it builds. Input texts come on stdin; the answer is one JSON line.
//
//   vc_cli parse DID=KEYHEX...             ParseSDJWT with these issuers
//   vc_cli verify-vc ISSUERKEYHEX          verifyVc
//   vc_cli present PRIVHEX NONCE AUD IAT EXP [CLAIM...]   PresentVP, signed with PRIVHEX
//   vc_cli verify-vp HOLDERHEX ISSUERHEX NONCE AUD NOW    Client::Verify
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "common/encoding.h"
#include "crypto/sm2.h"
#include "vc/sdjwt.h"
#include "vcverifier/vcverifier.h"

using namespace norvalith;

namespace {

std::string Stdin() {
  std::string s((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

int Print(const nlohmann::json& j) {
  std::cout << j.dump() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string cmd = argv[1];
  const std::string input = Stdin();
  if (cmd == "parse") {
    vc::IssuerKeyMap issuers;
    for (int i = 2; i < argc; ++i) {
      std::string arg = argv[i];
      auto eq = arg.rfind('=');
      auto key = crypto::HexToPubkey(arg.substr(eq + 1));
      if (key) issuers[arg.substr(0, eq)] = *key;
    }
    auto claims = vc::ParseSDJWT(input, issuers);
    if (!claims) return Print({{"error", claims.error().message()}});
    return Print({{"issuer", claims->Issuer}, {"id", claims->ID}, {"subject", claims->CredentialSubject.ID},
                  {"agentName", claims->CredentialSubject.AgentName}, {"linkedPerson", claims->LinkedPerson},
                  {"validUntil", claims->ValidUntil}});
  }
  if (cmd == "verify-vc" && argc == 3) {
    auto r = vcverifier::verifyVc(input, argv[2], vcverifier::sm2Verify);
    return Print({{"verified", r.Verified}, {"reason", r.Reason}});
  }
  if (cmd == "present" && argc >= 7) {
    auto raw = HexDecode(argv[2]);
    if (!raw) return Print({{"error", raw.error().message()}});
    auto key = crypto::DeserializePrivateKey(*raw);
    if (!key) return Print({{"error", key.error().message()}});
    vcverifier::VpPresentRequest r;
    r.VcSdJwt = input;
    for (int i = 7; i < argc; ++i) r.DisclosedClaims.push_back(argv[i]);
    r.Nonce = argv[3];
    r.Aud = argv[4];
    r.Iat = std::stoll(argv[5]);
    r.Exp = std::stoll(argv[6]);
    r.HolderKid = crypto::PubkeyToHex(key->Public());
    r.HolderPrivateKey = argv[2];
    auto vp = vcverifier::PresentVP(&r, [&](std::string_view, std::string_view in) { return crypto::SM2Sign(*key, in); });
    if (!vp) return Print({{"error", vp.error().message()}});
    return Print({{"vp", vp->VpSdJwt}});
  }
  if (cmd == "verify-vp" && argc == 7) {
    vcverifier::VpVerifyRequest r{input, argv[2], argv[4], argv[5], std::stoll(argv[6]), argv[3]};
    auto v = vcverifier::Client().Verify(&r);
    return Print({{"verified", v.Verified}, {"reason", v.Reason}});
  }
  return 2;
}
