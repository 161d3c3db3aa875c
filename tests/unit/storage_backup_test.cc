/*
 * Tests AgentStore's backup and clean-up in a temporary data directory. BackupPrivateKey moves the
 * key file into key-material under a name built from the fingerprint, and adds a numeric suffix
 * when that name is taken. BackupAll copies key-material, the credential, agent codes and the
 * pending request into backup/<name>. It skips absent items and fails on a symlinked credential.
 * CleanAll removes the key, credential, agent codes, pending request and markers, but leaves
 * backups, moved keys and the qr directory. Helpers list a directory tree and capture the logger's
 * standard-error output so the exact log lines can be checked.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_files.h"

#include "logger/logger.h"
#include "storage/agent_store.h"

namespace norvalith::storage {
namespace {

namespace fs = std::filesystem;
using testing_support::List;
using testing_support::Mode;
using testing_support::ReadBytes;
using testing_support::TempDirTest;
using testing_support::WriteBytes;

// A fixed fingerprint that appears verbatim in backup key names such as agent.ab12-cd34-ef56.bak.
constexpr char kFingerprint[] = "ab12-cd34-ef56";
// Used as the directory name under backup/.
constexpr char kBackupName[] = "1700000000";

// Every path below `dir`, relative and sorted; empty when `dir` is absent.
std::vector<std::string> Tree(const fs::path& dir) {
  // The iterator yields directories as well as files, so both appear in the list, and sorting
  // makes comparisons independent of iteration order.
  std::vector<std::string> paths;
  if (!fs::exists(dir)) return paths;
  for (const auto& e : fs::recursive_directory_iterator(dir)) paths.push_back(fs::relative(e.path(), dir).string());
  std::ranges::sort(paths);
  return paths;
}

// Routes standard error, where the logger writes, into a file for one scope
// and turns on debug lines.
class CapturedLog {
 public:
  // Flushes first so that earlier buffered output still reaches the real stderr; dup saves fd 2 so
  // that Restore can put it back.
  explicit CapturedLog(const fs::path& file) : file_(file) {
    logger::Default().Flush();
    saved_fd_ = ::dup(2);
    // O_TRUNC starts each capture empty, and the temporary descriptor is closed once fd 2 refers
    // to the file.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
    // The old level is saved for Restore, and debug level is needed for the BackupAll and CleanAll
    // debug lines.
    saved_level_ = logger::Default().level();
    logger::SetLevel(logger::Level::kDebug);
  }
  ~CapturedLog() { Restore(); }

  // "[LEVEL] message" of each line, time stamps dropped.
  std::vector<std::string> Lines() {
    // Restore flushes buffered log output into the file before it is read, so calling Lines ends
    // the capture.
    Restore();
    std::vector<std::string> lines;
    std::istringstream in(ReadBytes(file_));
    // Drops everything before the first '['; a line without '[' becomes empty, because min clamps
    // npos to size() and substr(size()) is allowed.
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(std::min(line.find('['), line.size())));
    return lines;
  }

 private:
  void Restore() {
    // A negative saved_fd_ marks a capture that is already restored, so calling Lines and then the
    // destructor restores only once.
    if (saved_fd_ < 0) return;
    logger::Default().Flush();
    logger::SetLevel(saved_level_);
    ::dup2(saved_fd_, 2);
    ::close(saved_fd_);
    saved_fd_ = -1;
  }

  fs::path file_;
  int saved_fd_ = -1;
  logger::Level saved_level_ = logger::Level::kInfo;
};

class StorageBackupTest : public TempDirTest {
 protected:
  AgentStore Store(const std::string& agent_id = "agent-1") const { return NewPerAgentStore(agent_id, dir_ / "data"); }
  fs::path Base(const AgentStore& store) const { return store.BasePath(); }

};

// Both backups use the same fingerprint: the first takes the plain name and the second gets a
// numeric suffix, so neither key overwrites the other.
TEST_F(StorageBackupTest, BackupPrivateKeyTwiceKeepsBothKeys) {
  const AgentStore store = Store();
  const fs::path keys = Base(store) / "key-material";
  std::vector<std::string> saved;
  for (char k : {'1', '2'}) {
    ASSERT_TRUE(store.SavePrivateKey(std::string(32, k)));
    saved.push_back(ReadBytes(store.privateKeyPath()));
    ASSERT_TRUE(store.BackupPrivateKey(kFingerprint));
    EXPECT_FALSE(store.PrivateKeyExists());  // moved, not copied
  }

  // The suffixed name sorts first because '-' comes before '.', so names[1] holds the first key
  // and names[0] the second.
  const auto names = Tree(keys);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(agent\.ab12-cd34-ef56-\d+\.bak)"))) << names[0];
  EXPECT_EQ(names[1], "agent.ab12-cd34-ef56.bak");
  EXPECT_EQ(ReadBytes(keys / names[1]), saved[0]);
  EXPECT_EQ(ReadBytes(keys / names[0]), saved[1]);
}

TEST_F(StorageBackupTest, BackupPrivateKeyWithoutKeyIsNotFound) {
  const AgentStore store = Store();
  ASSERT_TRUE(store.EnsureDir());
  auto got = store.BackupPrivateKey(kFingerprint);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().not_found());
  // The not-found error reports the failed rename with its source, its target and the operating
  // system's error text.
  EXPECT_EQ(got.error().message(), "rename " + store.privateKeyPath() + " " +
                                       (Base(store) / "key-material" / "agent.ab12-cd34-ef56.bak").string() +
                                       ": No such file or directory");
}

TEST_F(StorageBackupTest, BackupAllCopiesWhatExists) {
  const std::string key(32, 'k');
  struct Case {
    const char* name;
    std::function<void(const AgentStore&)> setup;
    std::vector<std::string> want_tree;  // of the backup directory
    std::string want_error;              // empty: success
  };
  // Only the symlinked-credential case fails: the key copied before the credential remains, and
  // agent codes, saved later, are not copied. A symlink inside key-material is copied as a regular
  // file with the target's bytes, and the revoked marker is never copied.
  const Case cases[] = {
      {"no items", [](const AgentStore&) {}, {}, ""},
      {"only key and credential",
       [&](const AgentStore& s) {
         ASSERT_TRUE(s.SavePrivateKey(key));
         ASSERT_TRUE(s.SaveEncryptedVC("vc", key));
       },
       {"agent-vc.enc", "key-material", "key-material/agent.key"},
       ""},
      {"every item, nested and linked key files",
       [&](const AgentStore& s) {
         ASSERT_TRUE(s.SavePrivateKey(key));
         WriteBytes(Base(s) / "key-material" / "old" / "agent.ab12-cd34-ef56.bak", "older key");
         WriteBytes(dir_ / "outside", "linked content");
         fs::create_symlink(dir_ / "outside", Base(s) / "key-material" / "linked");
         ASSERT_TRUE(s.SaveEncryptedVC("vc", key));
         ASSERT_TRUE(s.SaveAgentCode("A1"));
         ASSERT_TRUE(s.SavePendingRequest({.nonce = "n"}));
         ASSERT_TRUE(s.WriteMarker(kRevokedMarker, "not backed up"));
       },
       {"agent-codes.json", "agent-vc.enc", "key-material", "key-material/agent.key", "key-material/linked",
        "key-material/old", "key-material/old/agent.ab12-cd34-ef56.bak", "pending-request.json"},
       ""},
      {"symlinked credential",
       [&](const AgentStore& s) {
         ASSERT_TRUE(s.SavePrivateKey(key));
         WriteBytes(dir_ / "elsewhere.enc", "not the agent's own");
         fs::create_symlink(dir_ / "elsewhere.enc", s.vcPath());
         ASSERT_TRUE(s.SaveAgentCode("A1"));
       },
       {"key-material", "key-material/agent.key"},
       "copy {vc}: skipping symlink: {vc}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's name serves as the agent id, so each case gets its own store.
    const AgentStore store = Store(c.name);
    c.setup(store);
    const fs::path want_dir = Base(store) / "backup" / kBackupName;

    // BackupAll returns the directory path even when its status is an error.
    const auto [backup_dir, status] = store.BackupAll(kBackupName);
    EXPECT_EQ(backup_dir, want_dir.string());
    if (c.want_error.empty()) {
      EXPECT_TRUE(status) << status.error().message();
    } else {
      ASSERT_FALSE(status);
      // {vc} is replaced with this store's credential path before the comparison.
      EXPECT_EQ(status.error().message(), std::regex_replace(c.want_error, std::regex("\\{vc\\}"), store.vcPath()));
    }
    ASSERT_EQ(Tree(want_dir), c.want_tree);
    for (const auto& rel : c.want_tree) {
      // Directories are checked only by their presence in the tree; files must be regular files
      // and byte-equal to their source, read through any link.
      if (fs::is_directory(want_dir / rel)) continue;
      EXPECT_FALSE(fs::is_symlink(want_dir / rel)) << rel;
      EXPECT_EQ(ReadBytes(want_dir / rel), ReadBytes(Base(store) / rel)) << rel;
    }
  }
}

// A 200-byte nonce is backed up first, then a shorter one into the same directory, so no trailing
// bytes of the longer copy may remain.
TEST_F(StorageBackupTest, SameBackupNameTwiceGivesExactCopies) {
  const AgentStore store = Store();
  ASSERT_TRUE(store.SavePendingRequest({.nonce = std::string(200, 'n')}));
  ASSERT_TRUE(store.BackupAll(kBackupName).status);
  ASSERT_TRUE(store.SavePendingRequest({.nonce = "short"}));
  const auto [backup_dir, status] = store.BackupAll(kBackupName);
  ASSERT_TRUE(status);
  EXPECT_EQ(ReadBytes(fs::path(backup_dir) / "pending-request.json"),
            ReadBytes(Base(store) / "pending-request.json"));
}

TEST_F(StorageBackupTest, CleanAllAfterBackupAllKeepsBackupsAndMovedKeys) {
  const AgentStore store = Store();
  ASSERT_TRUE(store.SavePrivateKey(std::string(32, '1')));
  ASSERT_TRUE(store.BackupPrivateKey(kFingerprint));
  ASSERT_TRUE(store.SavePrivateKey(std::string(32, '2')));
  ASSERT_TRUE(store.SaveEncryptedVC("vc", "km"));
  ASSERT_TRUE(store.SaveAgentCode("A1"));
  ASSERT_TRUE(store.SavePendingRequest({.nonce = "n"}));
  ASSERT_TRUE(store.WriteMarker(kRevokedMarker, ""));
  ASSERT_TRUE(store.WriteMarker(kErrorMarker, ""));
  WriteBytes(Base(store) / "qr" / "link.html", "<html></html>");

  ASSERT_TRUE(store.BackupAll(kBackupName).status);
  ASSERT_TRUE(store.CleanAll());

  // The markers are removed and never appear in the backup, qr is left in place, and the backup
  // holds both the moved key and the current key.
  EXPECT_EQ(Tree(Base(store)), (std::vector<std::string>{
                                   "backup",
                                   "backup/1700000000",
                                   "backup/1700000000/agent-codes.json",
                                   "backup/1700000000/agent-vc.enc",
                                   "backup/1700000000/key-material",
                                   "backup/1700000000/key-material/agent.ab12-cd34-ef56.bak",
                                   "backup/1700000000/key-material/agent.key",
                                   "backup/1700000000/pending-request.json",
                                   "key-material",
                                   "key-material/agent.ab12-cd34-ef56.bak",
                                   "qr",
                                   "qr/link.html",
                               }));
  EXPECT_FALSE(store.PrivateKeyExists());
  EXPECT_FALSE(store.VCExists());
  EXPECT_FALSE(store.PendingRequestExists());
}

// A file inside a directory at the agent-codes path makes its removal fail with Directory not
// empty. The key and credential are already gone while the pending request remains, so removal
// runs key, credential, agent codes, then pending request.
TEST_F(StorageBackupTest, CleanAllStopsAtFirstPathItCannotRemove) {
  const AgentStore store = Store();
  ASSERT_TRUE(store.SavePrivateKey(std::string(32, 'k')));
  ASSERT_TRUE(store.SaveEncryptedVC("vc", "km"));
  WriteBytes(fs::path(store.agentCodesPath()) / "blocker", "");
  ASSERT_TRUE(store.SavePendingRequest({}));

  auto got = store.CleanAll();
  ASSERT_FALSE(got);
  const std::string codes = store.agentCodesPath();
  EXPECT_EQ(got.error().message(), "remove " + codes + ": remove " + codes + ": Directory not empty");
  EXPECT_FALSE(store.PrivateKeyExists());
  EXPECT_FALSE(store.VCExists());
  EXPECT_TRUE(store.PendingRequestExists());
}

// BackupAll logs each item as copy and copy ok, or as skip (not found), in the order key-material,
// credential, agent codes, pending request; CleanAll logs only the paths that exist.
TEST_F(StorageBackupTest, LogLines) {
  struct Case {
    const char* name;
    std::function<void(const AgentStore&)> run;
    std::vector<std::string> want;  // with {base} for BasePath
  };
  const Case cases[] = {
      {"backup of key and credential",
       [](const AgentStore& s) {
         ASSERT_TRUE(s.SavePrivateKey(std::string(32, 'k')));
         ASSERT_TRUE(s.SaveEncryptedVC("vc", "km"));
         ASSERT_TRUE(s.BackupAll("7").status);
       },
       {
           "[DEBUG] BackupAll start: agent=a1 basePath={base} backupDir={base}/backup/7",
           "[DEBUG] BackupAll copy: agent=a1 src={base}/key-material dst={base}/backup/7/key-material",
           "[DEBUG] BackupAll copy ok: agent=a1 src={base}/key-material",
           "[DEBUG] BackupAll copy: agent=a1 src={base}/agent-vc.enc dst={base}/backup/7/agent-vc.enc",
           "[DEBUG] BackupAll copy ok: agent=a1 src={base}/agent-vc.enc",
           "[DEBUG] BackupAll skip (not found): agent=a1 src={base}/agent-codes.json",
           "[DEBUG] BackupAll skip (not found): agent=a1 src={base}/pending-request.json",
           "[INFO] BackupAll done: agent=a1 backupDir={base}/backup/7",
       }},
      {"clean-up of an empty directory",
       [](const AgentStore& s) {
         ASSERT_TRUE(s.EnsureDir());
         ASSERT_TRUE(s.CleanAll());
       },
       {
           "[DEBUG] CleanAll start: agent=a1 basePath={base}",
           "[INFO] CleanAll done: agent=a1",
       }},
      {"clean-up of a credential",
       [](const AgentStore& s) {
         ASSERT_TRUE(s.SaveEncryptedVC("vc", "km"));
         ASSERT_TRUE(s.CleanAll());
       },
       {
           "[DEBUG] CleanAll start: agent=a1 basePath={base}",
           "[DEBUG] CleanAll remove: agent=a1 path={base}/agent-vc.enc",
           "[DEBUG] CleanAll remove ok: agent=a1 path={base}/agent-vc.enc",
           "[INFO] CleanAll done: agent=a1",
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses agent a1, so the data directory is wiped first to start empty.
    fs::remove_all(dir_ / "data");
    const AgentStore store = Store("a1");
    // The capture starts after the store is created, so only the lines from the run are compared.
    CapturedLog log(dir_ / "log");
    c.run(store);
    std::vector<std::string> want;
    // {base} is replaced with the store's BasePath.
    for (const auto& line : c.want) want.push_back(std::regex_replace(line, std::regex("\\{base\\}"), store.BasePath()));
    EXPECT_EQ(log.Lines(), want);
  }
}

}  // namespace
}  // namespace norvalith::storage
