/*
 * Queues notifications per agent in a map guarded by one mutex. Push fills in a missing id and
 * timestamp and then appends. PopAll hands over and erases the agent's whole queue, so each
 * notification is returned at most once.
 */
#include "identity/notification.h"

#include <chrono>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "common/encoding.h"
#include "crypto/random.h"

namespace norvalith::identity {
namespace {

// Used only when the random source cannot give a UUID.
std::string FallbackID() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &local);
  std::string suffix;
  if (auto bytes = crypto::RandomBytes(32)) {
    // Four random bytes give an 8-hex-digit suffix, forming notif_<local YYYYmmddTHHMMSS>_<8 hex>.
    suffix = HexEncode(std::string_view(*bytes).substr(0, 4));
  } else {
    // A second failure: the clock's low bits still tell two IDs apart.
    const auto ns = std::chrono::steady_clock::now().time_since_epoch().count();
    // Uses the low 32 bits of the steady clock count, written as 8 hex digits.
    suffix = fmt::format("{:08x}", static_cast<std::uint32_t>(ns));
  }
  return fmt::format("notif_{}_{}", stamp, suffix);
}

}  // namespace

Status MemoryNotificationStore::Push(const std::string& agent_id, Notification n) {
  if (n.id.empty()) {
    auto id = crypto::GenerateUUIDv4();
    n.id = id ? *id : FallbackID();
  }
  if (n.created_at == 0) {
    n.created_at = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  }
  // The id and time are filled in before the lock is taken, so the locked section is only the
  // append.
  std::unique_lock lock(mu_);
  data_[agent_id].push_back(std::move(n));
  return {};
}

Result<std::vector<Notification>> MemoryNotificationStore::PopAll(const std::string& agent_id) {
  std::unique_lock lock(mu_);
  auto it = data_.find(agent_id);
  // An agent with no queue gets an empty list, not an error.
  if (it == data_.end()) return std::vector<Notification>{};
  std::vector<Notification> out = std::move(it->second);
  data_.erase(it);
  return out;
}

}  // namespace norvalith::identity
