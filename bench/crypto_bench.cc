// crypto/ beside the same work done with raw OpenSSL EVP calls, in one
// binary, followed by a table of time ratios (ours / OpenSSL).
//
// The references: EVP_DigestSign/Verify with SM2, SM3 and the default ID;
// EVP_PKEY_encrypt/decrypt with SM2 (ASN.1 ciphertext); SM4-CTR plus
// HMAC-SM3 for sealing. Both sides use the same key objects.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "crypto/sealed.h"
#include "crypto/sm2.h"

namespace {

namespace crypto = norvalith::crypto;

// Views the bytes of a string_view as the unsigned char pointer that the OpenSSL calls take,
// without copying them.
const unsigned char* U8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Setup failures end the process with status 1, so no table is printed from runs that worked on
// bad inputs. The reference functions call it on every timed iteration too.
void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark setup failed: %s\n", what);
    std::exit(1);
  }
}

// Holds the one key pair and the symmetric keys that both sides of every pair use: a 16-byte SM4
// key and a 32-byte HMAC key.
struct Fixture {
  crypto::KeyPair keys;
  std::string sm4_key = std::string(16, '\x11');
  std::string hmac_key = std::string(32, '\x22');

  Fixture() {
    auto kp = crypto::GenerateKeyPair();
    Require(kp.has_value(), "generate key pair");
    keys = *kp;
  }
};

// The function-local static builds the fixture on the first call, which is the call in Pairs()
// before registration. It then lives for the whole process, so the raw EVP_PKEY pointer and the &f
// captures stay valid while the benchmarks run.
const Fixture& F() {
  static const Fixture f;
  return f;
}

// Fills the message with one repeated byte. Content does not change the cost of SM2, SM4 or SM3,
// only length does.
std::string Message(size_t n) { return std::string(n, 'm'); }

// --- Raw OpenSSL references. ---

std::string RefSign(EVP_PKEY* pkey, std::string_view msg) {
  // The signing ID is set on a PKEY context made here. md then uses that context instead of
  // creating its own, which is why both contexts are freed below.
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(pkey, nullptr);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // A DER SM2 signature on a 256-bit curve holds two INTEGERs of at most 33 bytes each, plus
  // headers, for 72 bytes at most, so 80 is enough.
  unsigned char sig[80];
  size_t len = sizeof sig;
  // Verify sets the same 16-byte ID. The ID enters the hash, so signatures only check when the two
  // IDs match.
  bool ok = EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16) == 1;
  EVP_MD_CTX_set_pkey_ctx(md, pctx);
  ok = ok && EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, pkey) == 1 &&
       EVP_DigestSign(md, sig, &len, U8(msg), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_CTX_free(pctx);
  Require(ok, "reference sign");
  return std::string(reinterpret_cast<char*>(sig), len);
}

// Returns false instead of calling Require, so a failed verify is timed like a good one and goes
// unnoticed.
bool RefVerify(EVP_PKEY* pkey, std::string_view msg, std::string_view sig) {
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(pkey, nullptr);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16) == 1;
  EVP_MD_CTX_set_pkey_ctx(md, pctx);
  ok = ok && EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, pkey) == 1 &&
       EVP_DigestVerify(md, U8(sig), sig.size(), U8(msg), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_CTX_free(pctx);
  return ok;
}

// Follows the usual two-call pattern. The first call, with no output buffer, gives an upper bound
// on the length; the second fills the buffer and reports the real length, which the final resize
// keeps.
std::string RefPKey(EVP_PKEY* pkey, std::string_view in, bool encrypt) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  size_t len = 0;
  std::string out;
  bool ok = (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
            (encrypt ? EVP_PKEY_encrypt(ctx, nullptr, &len, U8(in), in.size())
                     : EVP_PKEY_decrypt(ctx, nullptr, &len, U8(in), in.size())) == 1;
  if (ok) {
    out.resize(len);
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    ok = (encrypt ? EVP_PKEY_encrypt(ctx, o, &len, U8(in), in.size())
                  : EVP_PKEY_decrypt(ctx, o, &len, U8(in), in.size())) == 1;
    out.resize(len);
  }
  EVP_PKEY_CTX_free(ctx);
  Require(ok, encrypt ? "reference encrypt" : "reference decrypt");
  return out;
}

// CTR is a stream mode, so one Update writes exactly in.size() bytes. No Final call is needed and
// len is never read.
std::string RefCTR(std::string_view key, std::string_view iv, std::string_view in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(in.size(), '\0');
  int len = 0;
  bool ok = EVP_EncryptInit_ex(ctx, EVP_sm4_ctr(), nullptr, U8(key), U8(iv)) == 1 &&
            EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, U8(in),
                              static_cast<int>(in.size())) == 1;
  EVP_CIPHER_CTX_free(ctx);
  Require(ok, "reference sm4-ctr");
  return out;
}

// One-shot HMAC-SM3 with a 32-byte output, the same length RefOpen expects as the tag.
std::string RefMAC(std::string_view key, std::string_view data) {
  unsigned char mac[32];
  unsigned int len = 0;
  Require(HMAC(EVP_sm3(), key.data(), static_cast<int>(key.size()), U8(data), data.size(), mac, &len) != nullptr,
          "reference hmac");
  return std::string(reinterpret_cast<char*>(mac), len);
}

// 0x01 || IV || SM4-CTR(plaintext) || HMAC-SM3(IV || ciphertext).
std::string RefSeal(std::string_view pt, std::string_view key, std::string_view hmac_key) {
  // A fresh random IV on each call, so every blob differs and the random draw is part of the timed
  // work.
  unsigned char iv[16];
  Require(RAND_bytes(iv, sizeof iv) == 1, "reference iv");
  std::string blob = "\x01" + std::string(reinterpret_cast<char*>(iv), 16);
  // blob.substr(1) is just the 16 IV bytes added above.
  blob += RefCTR(key, blob.substr(1), pt);
  // The MAC covers everything after the version byte, that is IV || ciphertext.
  blob += RefMAC(hmac_key, std::string_view(blob).substr(1));
  return blob;
}

std::string RefOpen(std::string_view blob, std::string_view key, std::string_view hmac_key) {
  // For a 4096-byte plaintext, the blob is 1 + 16 + 4096 + 32 = 4145 bytes, and covered is bytes 1
  // to 4112 (IV and ciphertext). The blob must be at least 33 bytes long.
  std::string_view covered = blob.substr(1, blob.size() - 33);
  std::string mac = RefMAC(hmac_key, covered);
  // CRYPTO_memcmp takes the same time whatever the position of the first differing byte.
  Require(CRYPTO_memcmp(mac.data(), blob.data() + blob.size() - 32, 32) == 0, "reference mac check");
  return RefCTR(key, covered.substr(0, 16), covered.substr(16));
}

// --- Benchmarks, registered in pairs. ---

template <typename Fn>
void Loop(benchmark::State& state, Fn fn) {
  // DoNotOptimize keeps each result alive, so the compiler cannot drop the call being timed.
  for (auto _ : state) benchmark::DoNotOptimize(fn());
}

// One operation name and its two benchmark bodies, registered as "<op>/ours" and "<op>/openssl".
struct Pair {
  std::string op;
  std::function<void(benchmark::State&)> ours, openssl;
};

// Signatures, ciphertexts and sealed blobs are made before any timing, so verify, decrypt and open
// time only that step. Each side reads input from its own encrypt or seal. Lambdas copy the
// strings by value, and f is taken by reference to the static fixture.
std::vector<Pair> Pairs() {
  std::vector<Pair> pairs;
  const auto& f = F();
  EVP_PKEY* pkey = f.keys.priv.get();
  // Two sizes times four SM2 operations, plus seal and open, give 10 pairs and 20 benchmarks.
  for (size_t n : {32, 1024}) {
    const std::string msg = Message(n);
    const std::string sig = crypto::SM2Sign(f.keys.priv, msg).value();
    const std::string ct = crypto::SM2Encrypt(f.keys.pub, msg).value();
    // The reference decrypt gets OpenSSL's own ASN.1 ciphertext, not ours.
    const std::string ref_ct = RefPKey(pkey, msg, true);
    const std::string sz = std::to_string(n);
    pairs.push_back({"sign/" + sz,
                     [=, &f](auto& s) { Loop(s, [&] { return crypto::SM2Sign(f.keys.priv, msg); }); },
                     [=](auto& s) { Loop(s, [&] { return RefSign(pkey, msg); }); }});
    pairs.push_back({"verify/" + sz,
                     [=, &f](auto& s) { Loop(s, [&] { return crypto::SM2Verify(f.keys.pub, msg, sig); }); },
                     [=](auto& s) { Loop(s, [&] { return RefVerify(pkey, msg, sig); }); }});
    pairs.push_back({"encrypt/" + sz,
                     [=, &f](auto& s) { Loop(s, [&] { return crypto::SM2Encrypt(f.keys.pub, msg); }); },
                     [=](auto& s) { Loop(s, [&] { return RefPKey(pkey, msg, true); }); }});
    pairs.push_back({"decrypt/" + sz,
                     [=, &f](auto& s) { Loop(s, [&] { return crypto::SM2Decrypt(f.keys.priv, ct); }); },
                     [=](auto& s) { Loop(s, [&] { return RefPKey(pkey, ref_ct, false); }); }});
  }
  const std::string data = Message(4096);
  const std::string blob = crypto::SM4EncryptVC(data, f.sm4_key, f.hmac_key).value();
  const std::string ref_blob = RefSeal(data, f.sm4_key, f.hmac_key);
  pairs.push_back({"seal/4096",
                   [=, &f](auto& s) { Loop(s, [&] { return crypto::SM4EncryptVC(data, f.sm4_key, f.hmac_key); }); },
                   [=, &f](auto& s) { Loop(s, [&] { return RefSeal(data, f.sm4_key, f.hmac_key); }); }});
  pairs.push_back({"open/4096",
                   [=, &f](auto& s) { Loop(s, [&] { return crypto::SM4DecryptVC(blob, f.sm4_key, f.hmac_key); }); },
                   [=, &f](auto& s) { Loop(s, [&] { return RefOpen(ref_blob, f.sm4_key, f.hmac_key); }); }});
  return pairs;
}

// Prints the usual console output, then ours/OpenSSL per operation in CPU
// time, which other load on the machine distorts less than wall time (the
// median when repetitions are asked for).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps one CPU time per benchmark name. A later entry with the same name overwrites an earlier
  // one, and aggregates other than the median are ignored.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Iteration || median) times_[r.run_name.function_name] = r.GetAdjustedCPUTime();
    }
  }

  // For each "/ours" name it strips those 5 characters and looks for the "/openssl" partner. An
  // operation whose partner did not run, for example one left out by a filter, is skipped. A ratio
  // above 1 means ours is slower: 120 us against 100 us prints 1.20.
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-14s %14s %14s %8s\n", "operation", "ours cpu us", "openssl cpu us", "ratio");
    for (const auto& [name, ours] : times_) {
      if (!name.ends_with("/ours")) continue;
      std::string op = name.substr(0, name.size() - 5);
      auto ref = times_.find(op + "/openssl");
      if (ref == times_.end()) continue;
      std::printf("%-14s %14.2f %14.2f %8.2f\n", op.c_str(), ours, ref->second, ours / ref->second);
    }
  }

 private:
  // A std::map, so the table is sorted by name, and "decrypt/1024" comes before "encrypt/32".
  std::map<std::string, double> times_;
};

}  // namespace

// Key generation and the precomputed inputs run here, before benchmark flags are parsed.
int main(int argc, char** argv) {
  for (auto& p : Pairs()) {
    benchmark::RegisterBenchmark((p.op + "/ours").c_str(), p.ours)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((p.op + "/openssl").c_str(), p.openssl)->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  // Stops with status 1 if any argument is left that the library did not recognise.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
