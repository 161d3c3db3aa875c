/*
 * Decides whether a newer release exists. Checker::FetchLatest GETs the release URL and reads the
 * string members "version" and "release_date" from one JSON object. CompareVersions strips one
 * leading 'v' and compares plain major.minor.patch numbers. CheckLatestVersion stores the outcome
 * in a cache shared with Info: the UpdateInfo and its expiry are written under an exclusive lock
 * on mu_ and read under a shared one. Info returns nothing until one check has succeeded, and
 * nothing again once the TTL has run out.
 */
#include "update/checker.h"

#include <charconv>
#include <mutex>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "logger/logger.h"

namespace norvalith::update {

// The macros join adjacent string literals at compile time, so the view points at a static literal
// that stays valid for the whole program, e.g. "darwin-arm64"; an unrecognised OS or CPU gives
// "unknown" for that half.
std::string_view Platform() {
#if defined(_WIN32)
#define NORVALITH_OS "windows"
#elif defined(__APPLE__)
#define NORVALITH_OS "darwin"
#elif defined(__linux__)
#define NORVALITH_OS "linux"
#else
#define NORVALITH_OS "unknown"
#endif
#if defined(__x86_64__) || defined(_M_X64)
#define NORVALITH_ARCH "amd64"
#elif defined(__aarch64__)
#define NORVALITH_ARCH "arm64"
#elif defined(__i386__)
#define NORVALITH_ARCH "386"
#else
#define NORVALITH_ARCH "unknown"
#endif
  return NORVALITH_OS "-" NORVALITH_ARCH;
}

// Only one lowercase 'v' is removed: "v1.2.3" becomes "1.2.3", while "V1.2.3" and "vv1.2.3" keep
// their prefix and then fail ParseSemver.
std::string_view StripV(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

namespace {

std::optional<std::int64_t> ParseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);  // from_chars takes '-' but not '+'
  // A second sign, as in "++5", is rejected here; "-5" goes through to from_chars and parses as a
  // negative number.
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing text makes the piece fail, so "3-beta" or "3 " is not a number and a pre-release tag
  // rejects the whole version.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Semver> ParseSemver(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // At most four pieces: the fourth holds the rest, so "1.2.3.4.5" is four pieces.
  while (parts.size() < 3) {
    const size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) break;
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
  parts.push_back(text.substr(start));
  if (parts.size() != 3) return std::nullopt;
  auto a = ParseInt(parts[0]), b = ParseInt(parts[1]), c = ParseInt(parts[2]);
  if (!a || !b || !c) return std::nullopt;
  return Semver{*a, *b, *c};
}

bool CompareVersions(std::string_view current, std::string_view latest) {
  auto cur = ParseSemver(StripV(current));
  if (!cur) return false;
  auto lat = ParseSemver(StripV(latest));
  if (!lat) return false;
  // Fields are compared most significant first: "v1.9.9" against "2.0.0" is settled by major 2 >
  // 1, giving true; equal versions give false.
  if (lat->major != cur->major) return lat->major > cur->major;
  if (lat->minor != cur->minor) return lat->minor > cur->minor;
  if (lat->patch != cur->patch) return lat->patch > cur->patch;
  return false;
}

Checker::Checker(std::string current_version, std::string release_url, std::chrono::seconds ttl,
                 std::chrono::milliseconds timeout)
    : current_version_(std::move(current_version)),
      release_url_(std::move(release_url)),
      ttl_(ttl),
      client_(http::ClientOptions{timeout, 1024 * 1024}) {}

Result<VersionResponse> Checker::FetchLatest() const {
  auto resp = client_.Do(http::Request{.method = "GET", .url = release_url_});
  // A transport failure is wrapped with its cause, and any status other than 200 is refused before
  // the body is read.
  if (!resp) return Wrapf("dist server request failed", resp.error());
  if (resp->status != 200) return Fail("dist server: unexpected status {}", resp->status);

  // One JSON value is read; anything after it is ignored.
  nlohmann::json doc;
  try {
    std::istringstream in(resp->body);
    in >> doc;
  } catch (const nlohmann::json::exception& e) {
    return Fail("decode version response: {}", e.what());
  }
  VersionResponse out;
  // A body of "null" skips the member reading, so it ends in the empty-version failure below.
  if (!doc.is_null()) {
    if (!doc.is_object()) return Fail("decode version response: want a JSON object, got {}", doc.type_name());
    for (auto [key, field] : {std::pair{"version", &out.version}, std::pair{"release_date", &out.release_date}}) {
      auto it = doc.find(key);
      // An absent or null member leaves its field empty; only a non-string value is a decode
      // error.
      if (it == doc.end() || it->is_null()) continue;
      if (!it->is_string()) return Fail("decode version response: {}: want string, got {}", key, it->type_name());
      *field = it->get<std::string>();
    }
  }
  // A missing "version" counts as a failed check, so the cache is never filled with a version that
  // cannot be compared.
  if (out.version.empty()) return Fail("dist server: empty version in response");
  return out;
}

void Checker::CheckLatestVersion() {
  auto latest = FetchLatest();
  // Failures are logged at debug level only and leave the previous cache and its expiry untouched,
  // so a stale answer expires on its own schedule.
  if (!latest) {
    logger::Debug("update check: {}", latest.error());
    return;
  }
  UpdateInfo info;
  info.current_version = current_version_;
  info.latest_version = latest->version;
  info.checked_at = std::chrono::system_clock::now();
  const bool available = CompareVersions(current_version_, latest->version);
  // release_date is copied only with an available update; otherwise it stays empty even when the
  // server sent one.
  if (available) {
    info.available = true;
    info.release_date = latest->release_date;
  }
  {
    std::unique_lock lock(mu_);
    cache_ = info;
    // The TTL runs from the time of storing, under the same lock as the cache, so Info never sees
    // a new answer with an old expiry.
    cache_expiry_ = std::chrono::system_clock::now() + ttl_;
  }
  // The log line is written after the lock is released, so readers are not held up by logging.
  if (available) {
    logger::Info("update available: {} → {} (platform={})", current_version_, latest->version, Platform());
  }
}

std::optional<UpdateInfo> Checker::Info() const {
  std::shared_lock lock(mu_);
  // Freshness needs now to be at or before the expiry; the copy is returned, so callers never hold
  // a reference into the guarded cache.
  if (!cache_ || std::chrono::system_clock::now() > cache_expiry_) return std::nullopt;
  return cache_;
}

std::string CurrentVersion(const Checker* checker) {
  return checker ? checker->current_version() : "dev";
}

}  // namespace norvalith::update
