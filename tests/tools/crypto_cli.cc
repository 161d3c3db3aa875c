// A thin command-line front to crypto/ so that end-to-end tests can exchange
// keys, ciphertexts and signatures with an independent implementation. All
// byte arguments and results are lowercase hex; errors go to stderr with
// exit status 1, usage errors with 2.
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.h"
#include "crypto/sm2.h"

namespace {

using norvalith::HexDecode;
using norvalith::HexEncode;
using norvalith::Result;
namespace crypto = norvalith::crypto;

using Args = std::vector<std::string_view>;

// Hex argument to raw bytes; a decoding error is returned unchanged.
Result<std::string> Bytes(std::string_view hex) { return HexDecode(hex); }

// Hex first, then key deserialization, so a bad hex digit and a bad key give different errors.
Result<crypto::PrivateKey> Private(std::string_view hex) {
  auto bytes = HexDecode(hex);
  if (!bytes) return std::unexpected(bytes.error());
  return crypto::DeserializePrivateKey(*bytes);
}

// Each command prints its result line and returns, or yields an error.
struct Command {
  // The exact count of arguments after the command name; main rejects any other count with the
  // usage text.
  size_t argc;
  std::string_view usage;
  // Gets only the arguments after the command name, already checked to number argc.
  std::function<Result<std::string>(const Args&)> run;
};

const std::map<std::string_view, Command>& Commands() {
  // Built once on first use; std::map keeps Usage listing commands sorted by name.
  static const std::map<std::string_view, Command> commands = {
      {"keygen", {0, "keygen  -> <privhex> <pubtext>", [](const Args&) -> Result<std::string> {
         auto kp = crypto::GenerateKeyPair();
         if (!kp) return std::unexpected(kp.error());
         // Two space-separated fields, with the private key as hex and the public key in its text
         // form.
         return HexEncode(crypto::SerializePrivateKey(kp->priv)) + " " + crypto::PubkeyToHex(kp->pub);
       }}},
      {"pubkey", {1, "pubkey <privhex>  -> <pubtext>", [](const Args& a) -> Result<std::string> {
         auto priv = Private(a[0]);
         if (!priv) return std::unexpected(priv.error());
         return crypto::PubkeyToHex(priv->Public());
       }}},
      {"encrypt", {2, "encrypt <pubtext> <hexdata>  -> <hexct>", [](const Args& a) -> Result<std::string> {
         auto pub = crypto::HexToPubkey(a[0]);
         // Both inputs are decoded before either is checked, so when both are bad the key error is
         // the one reported.
         auto data = Bytes(a[1]);
         if (!pub) return std::unexpected(pub.error());
         if (!data) return std::unexpected(data.error());
         auto ct = crypto::SM2Encrypt(*pub, *data);
         if (!ct) return std::unexpected(ct.error());
         return HexEncode(*ct);
       }}},
      {"decrypt", {2, "decrypt <privhex> <hexct>  -> <hexdata>", [](const Args& a) -> Result<std::string> {
         auto priv = Private(a[0]);
         auto ct = Bytes(a[1]);
         // The key error is reported before the ciphertext error when both fail.
         if (!priv) return std::unexpected(priv.error());
         if (!ct) return std::unexpected(ct.error());
         auto pt = crypto::SM2Decrypt(*priv, *ct);
         if (!pt) return std::unexpected(pt.error());
         return HexEncode(*pt);
       }}},
      {"sign", {2, "sign <privhex> <hexdata>  -> <hexder>", [](const Args& a) -> Result<std::string> {
         auto priv = Private(a[0]);
         auto data = Bytes(a[1]);
         if (!priv) return std::unexpected(priv.error());
         if (!data) return std::unexpected(data.error());
         auto sig = crypto::SM2Sign(*priv, *data);
         if (!sig) return std::unexpected(sig.error());
         return HexEncode(*sig);
       }}},
      {"verify", {3, "verify <pubtext> <hexdata> <hexder>  -> true|false", [](const Args& a) -> Result<std::string> {
         auto pub = crypto::HexToPubkey(a[0]);
         auto data = Bytes(a[1]);
         auto sig = Bytes(a[2]);
         if (!pub) return std::unexpected(pub.error());
         if (!data) return std::unexpected(data.error());
         if (!sig) return std::unexpected(sig.error());
         // A failed verification is a normal result, printed as "false" with exit status 0, not an
         // error.
         return std::string(crypto::SM2Verify(*pub, *data, *sig) ? "true" : "false");
       }}},
      {"fingerprint", {1, "fingerprint <pubtext>  -> XXXX-XXXX-XXXX", [](const Args& a) -> Result<std::string> {
         // The public-key text is passed as given, with no hex decoding.
         return crypto::PubkeyFingerprint(a[0]);
       }}},
  };
  return commands;
}

int Usage() {
  std::fputs("usage: crypto_cli <command> [args]\n", stderr);
  // %.*s because a string_view need not be null-terminated.
  for (const auto& [name, cmd] : Commands()) std::fprintf(stderr, "  %.*s\n", int(cmd.usage.size()), cmd.usage.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  auto it = Commands().find(argv[1]);
  // An unknown command and a wrong argument count both end as usage errors with status 2.
  if (it == Commands().end() || static_cast<size_t>(argc - 2) != it->second.argc) return Usage();
  Args args(argv + 2, argv + argc);
  auto out = it->second.run(args);
  if (!out) {
    // Runtime failures print the error message alone and exit with status 1.
    std::fprintf(stderr, "%s\n", out.error().message().c_str());
    return 1;
  }
  // The single result line goes to stdout.
  std::printf("%s\n", out->c_str());
  return 0;
}
