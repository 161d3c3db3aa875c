/*
 * Tests the background update check and per-request server construction. SharedWith builds
 * SharedDeps with a checker at v1.2.8 that queries a local ReleaseServer and an in-memory
 * notification store. After startUpdateCheck the checks run asynchronously, so
 * NotificationsAfterCheck polls the store until the checker has cached an answer. The tests expect
 * exactly one update_available notification for a newer release and none when the server reports
 * v1.2.8 or v2.0.
 */
#include "app/shared.h"

#include <gtest/gtest.h>

#include <thread>

#include "release_server.h"

namespace norvalith::app {
namespace {

using testing_support::ReleaseServer;

std::unique_ptr<SharedDeps> SharedWith(const std::string& agent, const std::string& release_url) {
  auto shared = std::make_unique<SharedDeps>();
  shared->Config = configInfo{agent, "/nonexistent"};
  shared->UpdateChecker = std::make_unique<update::Checker>("v1.2.8", release_url);
  shared->NotifStore = std::make_unique<identity::MemoryNotificationStore>();
  return shared;
}

// Collects what the background check queues: waits (bounded) until the
// check has cached an answer and `want` notifications arrived, then a little
// longer so that a stray extra one would show.
std::vector<identity::Notification> NotificationsAfterCheck(SharedDeps& shared, size_t want) {
  std::vector<identity::Notification> got;
  // Bounded at 500 rounds of 10 ms, about five seconds; the loop ends early once Info is set and
  // enough notifications have arrived.
  for (int i = 0; i < 500 && (!shared.UpdateChecker->Info() || got.size() < want); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto batch = shared.NotifStore->PopAll(shared.Config.AgentID).value();
    got.insert(got.end(), batch.begin(), batch.end());
  }
  // The extra 100 ms wait lets a duplicate notification show up as a failing count.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto batch = shared.NotifStore->PopAll(shared.Config.AgentID).value();
  got.insert(got.end(), batch.begin(), batch.end());
  return got;
}

TEST(StartUpdateCheck, QueuesOneNotificationForANewerRelease) {
  ReleaseServer srv;
  srv.Answer(200, R"({"version":"v1.2.9","release_date":"2026-12-01"})");
  auto shared = SharedWith("a1", srv.URL());
  startUpdateCheck(*shared);
  auto got = NotificationsAfterCheck(*shared, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, "update_available");
  EXPECT_EQ(got[0].message, "发现新版本 v1.2.9（当前 v1.2.8），请运行 npm update norvalith 升级");
  EXPECT_FALSE(got[0].id.empty());
  EXPECT_GT(got[0].created_at, 0);
  EXPECT_TRUE(shared->UpdateChecker->Info()->available);
}

TEST(StartUpdateCheck, NothingQueuedWithoutANewerRelease) {
  // Each body gets a fresh server and SharedDeps so one run's queued notifications cannot leak
  // into the next.
  for (const char* body : {R"({"version":"v1.2.8"})", R"({"version":"v2.0"})"}) {
    ReleaseServer srv;
    srv.Answer(200, body);
    auto shared = SharedWith("a1", srv.URL());
    startUpdateCheck(*shared);
    EXPECT_TRUE(NotificationsAfterCheck(*shared, 0).empty()) << body;
    ASSERT_TRUE(shared->UpdateChecker->Info().has_value());
    EXPECT_FALSE(shared->UpdateChecker->Info()->available);
  }
}

TEST(InitPerRequest, BuildsAServerWithTheRegisteredTools) {
  // No update check is started here, so the release URL on loopback port 1 is never used.
  auto shared = SharedWith("a1", "http://127.0.0.1:1/");
  PerRequest per = initPerRequest(*shared, "agent-x");
  // The registry takes the agent id passed to initPerRequest, not the "a1" from the shared config.
  EXPECT_EQ(per.registry->AgentID, "agent-x");
  EXPECT_EQ(per.server->implementation().name, "norvalith-mcp-server");
  EXPECT_EQ(per.server->implementation().version, "v1.2.8");
  // A tools/list JSON-RPC request sent straight through HandleMessage; every listed tool must have
  // a description and system_update must be among them.
  auto out = per.server->HandleMessage(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", {});
  auto tools = nlohmann::json::parse(*out)["result"]["tools"];
  ASSERT_GE(tools.size(), 1u);
  bool found = false;
  for (const auto& t : tools) {
    EXPECT_FALSE(t["description"].get<std::string>().empty()) << t["name"];
    found = found || t["name"] == "system_update";
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace norvalith::app
