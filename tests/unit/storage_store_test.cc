/*
 * Exercises the per-agent store against a real temporary directory: how an agent id maps to a
 * hashed directory name, sealed private-key and credential files, plain marker and JSON files, the
 * agent-code list, and the atomic file writer they build on. Each test gets a fresh directory and
 * umask from TempDirTest. The Store helper builds a store value rooted there without touching the
 * disk. Tables of cases drive most tests, with SCOPED_TRACE naming the failing case. Error checks
 * compare whole message texts and the not_found flag, so a change in wording or in how errors are
 * classified shows up here.
 */
#include "storage/agent_store.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_files.h"

#include "storage/atomic_write.h"

namespace norvalith::storage {
namespace {

namespace fs = std::filesystem;
using testing_support::List;
using testing_support::Mode;
using testing_support::ReadBytes;
using testing_support::TempDirTest;
using testing_support::WriteBytes;

// The text both sealed-file loaders append after their own prefix when authentication fails; the
// damaged-file cases build their expected messages from it.
constexpr char kMacFailure[] = "hmac verification failed: data may be corrupted or tampered";

// Backslash-escapes every regex metacharacter so a filesystem path can sit literally inside an
// expected-message pattern; the $& replacement puts the matched character back after the
// backslash, so "a.b" becomes "a\.b".
std::string RegexEscape(std::string_view text) {
  static const std::regex meta(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(std::string(text), meta, R"(\$&)");
}

// Turns any expected result into an optional error so cases with different value types fit in one
// table: empty on success, the error otherwise.
template <typename T>
std::optional<Error> ErrorOf(const std::expected<T, Error>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// A fresh data directory per test (see TempDirTest).
class StorageStoreTest : public TempDirTest {
 protected:
  // Builds the store value only; the default agent id is the one most tests share.
  AgentStore Store(const std::string& agent_id = "agent-1") const { return NewPerAgentStore(agent_id, dir_); }

};

TEST_F(StorageStoreTest, AgentDirIsSM3PrefixInLowercaseHex) {
  // SM3("abc") = 66c7f0f4 62eeedd9 ... (the standard's example).
  EXPECT_EQ(agentDir("abc"), "66c7f0f462eeedd9");
  // The id is hashed as given, so a difference in case gives a different directory.
  EXPECT_NE(agentDir("a"), agentDir("A"));
  // Ids with path separators and dots, an empty id and non-ASCII text all still map to exactly 16
  // lowercase hex characters under agents/, so no id text ever reaches the path.
  for (const char* id : {"a", "A", "", "did:example:../../etc", "实名"}) {
    const std::string name = agentDir(id);
    EXPECT_TRUE(std::regex_match(name, std::regex("[0-9a-f]{16}"))) << id << " -> " << name;
    EXPECT_EQ(Store(id).BasePath(), (dir_ / "agents" / name).string());
  }
  EXPECT_FALSE(fs::exists(dir_ / "agents"));  // building a store creates nothing
}

TEST_F(StorageStoreTest, SealedFilesRoundTrip) {
  // The same 32 bytes serve as the private-key payload and as the credential's key material.
  const std::string key(32, '\x5a');
  struct Case {
    const char* name;
    bool is_key;
    std::string payload;
    size_t file_size;
  };
  // The sizes show a fixed overhead of 81 bytes over the payload for both file kinds: 32+81=113,
  // 0+81=81, 3000+81=3081.
  const Case cases[] = {
      {"private key", true, key, 113},
      {"empty credential", false, "", 81},
      {"credential", false, std::string(3000, 'v'), 3081},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AgentStore store = Store(c.name);
    const std::string path = c.is_key ? store.privateKeyPath() : store.vcPath();
    // Each case uses its own agent id, so no file exists yet.
    EXPECT_FALSE(c.is_key ? store.PrivateKeyExists() : store.VCExists());

    ASSERT_TRUE(c.is_key ? store.SavePrivateKey(c.payload) : store.SaveEncryptedVC(c.payload, key));
    EXPECT_TRUE(c.is_key ? store.PrivateKeyExists() : store.VCExists());
    EXPECT_EQ(fs::file_size(path), c.file_size);
    auto loaded = c.is_key ? store.LoadPrivateKey() : store.LoadEncryptedVC(key);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(*loaded, c.payload);
  }
}

TEST_F(StorageStoreTest, FreshSaltPerWrite) {
  const AgentStore store = Store();
  ASSERT_TRUE(store.SavePrivateKey(std::string(32, 'k')));
  const std::string first = ReadBytes(store.privateKeyPath());
  ASSERT_TRUE(store.SavePrivateKey(std::string(32, 'k')));
  // Two saves of identical input must differ in their leading 32 bytes, so each write seals with
  // new random input rather than reproducing the same file.
  EXPECT_NE(ReadBytes(store.privateKeyPath()).substr(0, 32), first.substr(0, 32));
}

TEST_F(StorageStoreTest, DamagedOrForeignSealedFilesFail) {
  const std::string key(32, '\x11');
  // Expected text for every case where the file is long enough but fails authentication.
  const std::string mac_key = std::string("sm4 decrypt private key: ") + kMacFailure;
  struct Case {
    const char* name;
    std::function<Result<std::string>(const AgentStore&)> load;
    std::string want;  // the whole message, or its start when prefix_only
    bool prefix_only = false;
  };
  // A 79-byte file is refused on length before any decryption, while 80 bytes passes the length
  // check and fails inside decryption with a longer message, so only its prefix is compared.
  const Case cases[] = {
      {"79-byte key file",
       [](const AgentStore& s) {
         WriteBytes(s.privateKeyPath(), std::string(79, '\0'));
         return s.LoadPrivateKey();
       },
       "private key file too short: 79 bytes"},
      {"80-byte key file",
       [](const AgentStore& s) {
         WriteBytes(s.privateKeyPath(), std::string(80, '\0'));
         return s.LoadPrivateKey();
       },
       "sm4 decrypt private key: ", true},
      {"key file of another agent",
       [&](const AgentStore& s) {
         // A file sealed for another agent id, copied byte for byte, must fail authentication, so
         // a sealed file only opens for its own agent.
         const AgentStore other = Store("other-agent");
         EXPECT_TRUE(other.SavePrivateKey(key));
         WriteBytes(s.privateKeyPath(), ReadBytes(other.privateKeyPath()));
         return s.LoadPrivateKey();
       },
       mac_key},
      {"key file sealed under another label",
       [&](const AgentStore& s) {
         // Saving through a store built with a different third constructor argument and then
         // loading with the default one must fail authentication too.
         EXPECT_TRUE(AgentStore(s.AgentID(), dir_.string(), "another-installation-label").SavePrivateKey(key));
         return s.LoadPrivateKey();
       },
       mac_key},
      {"key file with one byte flipped",
       [&](const AgentStore& s) {
         EXPECT_TRUE(s.SavePrivateKey(key));
         std::string bytes = ReadBytes(s.privateKeyPath());
         // Flipping one bit inside the file must break the MAC rather than yield altered
         // plaintext.
         bytes[60] ^= 0x01;
         WriteBytes(s.privateKeyPath(), bytes);
         return s.LoadPrivateKey();
       },
       mac_key},
      {"79-byte credential file",
       [&](const AgentStore& s) {
         WriteBytes(s.vcPath(), std::string(79, '\0'));
         return s.LoadEncryptedVC(key);
       },
       "vc file too short: 79 bytes"},
      {"credential opened with other key material",
       [&](const AgentStore& s) {
         // A valid credential opened with different 32-byte key material fails with the credential
         // loader's own prefix.
         EXPECT_TRUE(s.SaveEncryptedVC("header.payload.sig~", key));
         return s.LoadEncryptedVC(std::string(32, '\x12'));
       },
       std::string("sm4 decrypt vc: ") + kMacFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.load(Store(c.name));
    ASSERT_FALSE(got);
    const std::string& msg = got.error().message();
    if (c.prefix_only) {
      EXPECT_TRUE(msg.starts_with(c.want) && msg.size() > c.want.size()) << msg;
    } else {
      EXPECT_EQ(msg, c.want);
    }
    // Damage is never reported as not-found, so callers can tell a missing file from a bad one.
    EXPECT_FALSE(got.error().not_found());
  }
}

TEST_F(StorageStoreTest, MissingFilesGiveTheSystemsNotFoundError) {
  const AgentStore store = Store();
  struct Case {
    const char* name;
    std::function<std::optional<Error>()> run;
    std::string want;
  };
  const Case cases[] = {
      {"LoadPrivateKey", [&] { return ErrorOf(store.LoadPrivateKey()); }, "open " + store.privateKeyPath()},
      {"LoadEncryptedVC", [&] { return ErrorOf(store.LoadEncryptedVC("k")); }, "open " + store.vcPath()},
      {"DeleteEncryptedVC", [&] { return ErrorOf(store.DeleteEncryptedVC()); }, "remove " + store.vcPath()},
      {"LoadAgentCodes", [&] { return ErrorOf(store.LoadAgentCodes()); }, "open " + store.agentCodesPath()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto err = c.run();
    ASSERT_TRUE(err.has_value());
    // Every missing-file error reads operation, path, then the system's no-such-file text, is
    // flagged not_found and wraps no cause; deleting a missing credential is such an error, not a
    // silent success.
    EXPECT_EQ(err->message(), c.want + ": No such file or directory");
    EXPECT_TRUE(err->not_found());
    EXPECT_EQ(err->cause(), nullptr);
  }
}

TEST_F(StorageStoreTest, MarkersReadWriteAndDelete) {
  const AgentStore store = Store();
  // Three starting points: no marker, an empty marker, and one with text; the empty one must read
  // back as present with empty content, unlike the missing one.
  const std::optional<std::string> cases[] = {std::nullopt, "", "revoked at 1700000000"};
  for (const auto& initial : cases) {
    SCOPED_TRACE(initial.value_or("<missing>"));
    if (initial) {
      ASSERT_TRUE(store.WriteMarker(kRevokedMarker, *initial));
    }
    EXPECT_EQ(store.MarkerExists(kRevokedMarker), initial.has_value());
    auto read = store.ReadMarker(kRevokedMarker);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, initial);

    // Deleting succeeds even when the marker was never written, as in the first case.
    EXPECT_TRUE(store.DeleteMarker(kRevokedMarker));
    EXPECT_FALSE(store.MarkerExists(kRevokedMarker));
    EXPECT_EQ(store.ReadMarker(kRevokedMarker).value(), std::nullopt);
  }
}

TEST_F(StorageStoreTest, PendingRequestRoundTripsAsCompactOrderedJSON) {
  const AgentStore store = Store();
  EXPECT_EQ(store.LoadPendingRequest().value(), std::nullopt);

  const PendingRequest request{.nonce = "3f0c1d2e-0000-4000-8000-000000000001",
                               .agentID = "agent<1>&",
                               .agentPubkey = "04abcd",
                               .expiresAt = 1700000000};
  ASSERT_TRUE(store.SavePendingRequest(request));
  EXPECT_TRUE(store.PendingRequestExists());
  // The file is compact, with members in declaration order and the number unquoted.
  EXPECT_EQ(ReadBytes(fs::path(store.BasePath()) / "pending-request.json"),
            R"({"nonce":"3f0c1d2e-0000-4000-8000-000000000001","agentID":"agent\u003c1\u003e\u0026",)"
            R"("agentPubkey":"04abcd","expiresAt":1700000000})");
  EXPECT_EQ(store.LoadPendingRequest().value(), request);

  ASSERT_TRUE(store.DeletePendingRequest());
  EXPECT_FALSE(store.PendingRequestExists());
  EXPECT_EQ(store.LoadPendingRequest().value(), std::nullopt);
}

TEST_F(StorageStoreTest, PendingRequestParsing) {
  struct Case {
    const char* text;
    std::string want_error;  // empty: parses to `want`
    PendingRequest want = {};
  };
  // Errors are compared as prefixes; 9223372036854775808 is one above the largest signed 64-bit
  // value and 1.5 is not integral, so both are refused.
  const Case cases[] = {
      {"", "parse pending request: parse error"},
      {"{", "parse pending request: parse error"},
      {"[]", "parse pending request: not a JSON object"},
      {R"({"nonce":7})", R"(parse pending request: member "nonce" is not a string)"},
      {R"({"expiresAt":1.5})", R"(parse pending request: member "expiresAt" is not a 64-bit integer)"},
      {R"({"expiresAt":9223372036854775808})", R"(parse pending request: member "expiresAt" is not a 64-bit integer)"},
      {R"({"nonce":"n","agentID":null,"extra":[1],"expiresAt":-1})", "", {.nonce = "n", .expiresAt = -1}},
  };
  const AgentStore store = Store();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Writing through the marker API puts the raw text in the pending-request file, so malformed
    // JSON can be fed to the loader.
    ASSERT_TRUE(store.WriteMarker(kPendingRequestMarker, c.text));
    auto got = store.LoadPendingRequest();
    // The last case shows that unknown members are ignored and that null or absent members keep
    // their defaults.
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message().starts_with(c.want_error)) << got.error().message();
    }
  }
}

TEST_F(StorageStoreTest, AgentCodesKeepFirstSavedOrderWithoutDuplicates) {
  const AgentStore store = Store();
  EXPECT_FALSE(store.AgentCodesExist());
  // The repeated "A1" is dropped while "a1" is kept, so duplicates are matched case-sensitively
  // and the list keeps first-save order.
  for (const char* code : {"A1", "B2", "A1", "a1"}) {
    ASSERT_TRUE(store.SaveAgentCode(code));
  }
  EXPECT_TRUE(store.AgentCodesExist());
  EXPECT_EQ(store.LoadAgentCodes().value(), (std::vector<std::string>{"A1", "B2", "a1"}));
  // Stored as a compact JSON array of strings.
  EXPECT_EQ(ReadBytes(store.agentCodesPath()), R"(["A1","B2","a1"])");
}

TEST_F(StorageStoreTest, DamagedAgentCodesBlockSavingAndStayUnchanged) {
  const AgentStore store = Store();
  // Empty text, truncated JSON, an object, and an array holding a non-string each count as
  // damaged.
  for (const char* damaged : {"", "[\"A1\"", R"({"A1":true})", R"(["A1",2])"}) {
    SCOPED_TRACE(damaged);
    WriteBytes(store.agentCodesPath(), damaged);
    auto load = store.LoadAgentCodes();
    ASSERT_FALSE(load);
    EXPECT_FALSE(load.error().not_found());

    // Saving first loads the existing list; when that fails, the save stops with the load error
    // wrapped and the file keeps its damaged bytes instead of being overwritten.
    auto save = store.SaveAgentCode("B2");
    ASSERT_FALSE(save);
    EXPECT_EQ(save.error().message(), "load existing agent codes: " + load.error().message());
    EXPECT_EQ(ReadBytes(store.agentCodesPath()), damaged);
  }
}

TEST_F(StorageStoreTest, ConcurrentSavesThroughSeparateStoresKeepEveryCode) {
  // 8 threads each save 5 distinct codes, 40 in all, each save going through a new store value for
  // the same agent.
  constexpr int kThreads = 8, kCodesEach = 5;
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCodesEach; ++i) {
        const AgentStore store = Store();  // a fresh value per call, as tool calls do
        const std::string code = "T" + std::to_string(t) + "-" + std::to_string(i);
        if (!store.SaveAgentCode(code)) ++failures;
        // A reader sees a whole file that already holds its own save.
        auto codes = store.LoadAgentCodes();
        if (!codes || std::ranges::find(*codes, code) == codes->end()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // Afterwards the file must hold all 40 codes exactly once: unique after sorting must remove
  // nothing and the count must match, so no concurrent save dropped another's update.
  auto codes = Store().LoadAgentCodes().value();
  std::ranges::sort(codes);
  EXPECT_EQ(std::ranges::unique(codes).begin(), codes.end());
  EXPECT_EQ(codes.size(), size_t{kThreads * kCodesEach});
}

TEST_F(StorageStoreTest, ListAgentIDsNamesAgentDirectoriesSorted) {
  // With no agents directory the result is an empty list, not an error.
  EXPECT_EQ(AgentStore::ListAgentIDs(dir_.string()).value(), std::vector<std::string>{});

  std::vector<std::string> want;
  for (const char* id : {"zeta", "alpha", "mid"}) {
    ASSERT_TRUE(Store(id).EnsureDir());
    // The listing returns directory names, which are hashes, not the ids themselves.
    want.push_back(agentDir(id));
  }
  std::ranges::sort(want);
  // A plain file and a symlink to an agent directory, both with hash-shaped names, must be left
  // out of the listing.
  WriteBytes(dir_ / "agents" / "0000000000000000", "a plain file");
  fs::create_directory_symlink(dir_ / "agents" / want[0], dir_ / "agents" / "1111111111111111");
  EXPECT_EQ(AgentStore::ListAgentIDs(dir_.string()).value(), want);

  // When agents is a regular file, the listing fails with the open error.
  WriteBytes(dir_ / "file-data-dir" / "agents", "not a directory");
  auto err = AgentStore::ListAgentIDs((dir_ / "file-data-dir").string());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "open " + (dir_ / "file-data-dir" / "agents").string() + ": Not a directory");
}

TEST_F(StorageStoreTest, DirectoriesAreOwnerOnlyAndFilesOwnerReadWrite) {
  const AgentStore store = Store();
  ASSERT_TRUE(store.SavePrivateKey(std::string(32, 'k')));
  ASSERT_TRUE(store.SaveEncryptedVC("vc", "km"));
  ASSERT_TRUE(store.SaveAgentCode("A1"));
  ASSERT_TRUE(store.SavePendingRequest({}));
  const fs::path base = store.BasePath();
  // The fixture's umask of 022 would still let group and others read, so these exact modes show
  // the store itself creates each directory owner-only and each file owner read-write.
  for (const fs::path& d : {dir_ / "agents", base, base / "key-material"}) EXPECT_EQ(Mode(d), 0700u) << d;
  for (const fs::path& f : {base / "key-material" / "agent.key", base / "agent-vc.enc", base / "agent-codes.json",
                            base / "pending-request.json"}) {
    EXPECT_EQ(Mode(f), 0600u) << f;
  }
}

TEST_F(StorageStoreTest, AtomicWriteReplacesWholeFile) {
  const fs::path target = dir_ / "sub" / "file";
  WriteBytes(target, "an older and longer content");
  // The target starts longer and with mode 0644; the write must leave only the new bytes, the
  // requested mode, and no temporary file beside it.
  fs::permissions(target, fs::perms(0644));
  ASSERT_TRUE(AtomicWrite(target.string(), "new", 0600));
  EXPECT_EQ(ReadBytes(target), "new");
  EXPECT_EQ(Mode(target), 0600u);
  EXPECT_EQ(List(target.parent_path()), std::vector<std::string>{"file"});
}

TEST_F(StorageStoreTest, FailedAtomicWriteLeavesTargetAndNoTempFile) {
  const fs::path dir_target = dir_ / "is-a-dir";
  WriteBytes(dir_target / "inside", "kept");
  WriteBytes(dir_ / "plain", "kept");
  const fs::path under_file = dir_ / "plain" / "x";
  struct Case {
    const char* name;
    fs::path target;
    std::string want;  // regular expression for the whole message
  };
  // Temporary files are named .tmp- plus 16 hex digits in the target's parent directory; the
  // parentheses capture that name so that \1 below requires the same name in the inner rename
  // error.
  const std::string tmp = RegexEscape(dir_.string()) + R"(/\.tmp-[0-9a-f]{16})";
  const Case cases[] = {
      {"target is a directory", dir_target,
       "rename tmp (" + tmp + ") \u2192 " + RegexEscape(dir_target.string()) + ": rename \\1 " +
           RegexEscape(dir_target.string()) + ": Is a directory"},
      {"parent is a file", under_file,
       RegexEscape("mkdir for " + under_file.string() + ": mkdir " + (dir_ / "plain").string() +
                   ": Not a directory")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = AtomicWrite(c.target.string(), "new", 0600);
    ASSERT_FALSE(got);
    EXPECT_TRUE(std::regex_match(got.error().message(), std::regex(c.want))) << got.error().message();
    // After either failure the directory holds only what the test created: no temporary file is
    // left and the existing entries keep their content.
    EXPECT_EQ(List(dir_), (std::vector<std::string>{"is-a-dir", "plain"}));
    EXPECT_EQ(ReadBytes(dir_target / "inside"), "kept");
    EXPECT_EQ(ReadBytes(dir_ / "plain"), "kept");
  }
}

}  // namespace
}  // namespace norvalith::storage
