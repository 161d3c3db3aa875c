// One-shot messages per agent, handed out once by the next status call.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace norvalith::identity {

struct Notification {
  std::string id;
  std::string type;
  std::string message;
  std::int64_t created_at = 0;  // Unix seconds

  json::Record ToJSON() const {
    return {{"id", id}, {"type", type}, {"message", message}, {"created_at", created_at}};
  }
};

class NotificationStore {
 public:
  virtual ~NotificationStore() = default;
  virtual Status Push(const std::string& agent_id, Notification n) = 0;
  // Takes every queued notification of the agent, oldest first.
  virtual Result<std::vector<Notification>> PopAll(const std::string& agent_id) = 0;
};

// Kept in memory only: queued notifications die with the process.
class MemoryNotificationStore final : public NotificationStore {
 public:
  Status Push(const std::string& agent_id, Notification n) override;
  Result<std::vector<Notification>> PopAll(const std::string& agent_id) override;

 private:
  std::shared_mutex mu_;
  std::map<std::string, std::vector<Notification>> data_;
};

}  // namespace norvalith::identity
