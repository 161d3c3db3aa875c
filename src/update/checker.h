// The release check: asks the release server for the latest version and
// compares it with our own. It never installs anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/http_client.h"

namespace norvalith::update {

// What the release server answers (other members are ignored).
struct VersionResponse {
  std::string version;
  std::string release_date;
};

struct UpdateInfo {
  bool available = false;
  std::string current_version;
  std::string latest_version;
  std::string release_date;  // only with an available update
  std::chrono::system_clock::time_point checked_at;
};

// The platform text of the release log line, e.g. "linux-amd64".
std::string_view Platform();

std::string_view StripV(std::string_view text);

struct Semver {
  std::int64_t major = 0, minor = 0, patch = 0;
};
std::optional<Semver> ParseSemver(std::string_view text);

// True when `latest` is strictly newer than `current`; false when either is
// not a plain three-part version.
bool CompareVersions(std::string_view current, std::string_view latest);

class Checker {
 public:
  Checker(std::string current_version, std::string release_url,
          std::chrono::seconds ttl = std::chrono::hours(24),
          std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // One request to the release server.
  Result<VersionResponse> FetchLatest() const;

  // Asks the server and refreshes the cache; a failure leaves the cache alone.
  void CheckLatestVersion();

  // The cached answer while it is fresh.
  std::optional<UpdateInfo> Info() const;

  const std::string& current_version() const { return current_version_; }

 private:
  std::string current_version_;
  std::string release_url_;
  std::chrono::seconds ttl_;
  http::Client client_;

  mutable std::shared_mutex mu_;
  std::optional<UpdateInfo> cache_;
  std::chrono::system_clock::time_point cache_expiry_;
};

// The version a registry reports: the checker's, or "dev" without one.
std::string CurrentVersion(const Checker* checker);

}  // namespace norvalith::update
