/*
 * Finds the home directory and ensures ~/.norvalith exists as a directory, returning its path.
 */
#include "storage/data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace norvalith::storage {
namespace {

Result<std::string> HomeDir() {
  // An empty HOME counts as unset and falls back to the password database.
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // A passwd entry larger than the 4096-byte buffer makes getpwuid_r fail, which ends in the same
  // error as having no home.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir && *found->pw_dir) {
    return std::string(found->pw_dir);
  }
  return Fail("$HOME is not defined");
}

}  // namespace

Result<std::string> NorvalithDir() {
  auto home = HomeDir();
  if (!home) return Wrapf("get home dir", home.error());
  const std::filesystem::path dir = std::filesystem::path(*home) / ".norvalith";
  std::error_code ec;
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // Existing components keep their mode; only those this loop creates are set to 0700, and a
    // failure to set it is ignored.
    if (std::filesystem::is_directory(partial, ec)) continue;
    if (!std::filesystem::create_directory(partial, ec) && ec) {
      return Fail("create norvalith dir: mkdir {}: {}", partial.string(), ec.message());
    }
    std::filesystem::permissions(partial, std::filesystem::perms::owner_all, ec);
  }
  if (!std::filesystem::is_directory(dir, ec)) {
    return Fail("create norvalith dir: mkdir {}: not a directory", dir.string());
  }
  return dir.string();
}

}  // namespace norvalith::storage
