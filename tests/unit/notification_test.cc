/*
 * Tests an in-memory notification store. Pushes are queued per agent id, and PopAll drains one
 * agent's queue in push order. An entry pushed without an id gets one in version-4 UUID form, and
 * one pushed without created_at gets the current time in seconds. The tests also check the JSON
 * encoding and that concurrent pushes lose nothing.
 */
#include "identity/notification.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

namespace norvalith::identity {
namespace {

TEST(MemoryNotificationStore, DeliversOncePerAgentInOrder) {
  MemoryNotificationStore store;
  EXPECT_TRUE(store.PopAll("a1")->empty());
  store.Push("a1", {.type = "t1", .message = "first"});
  store.Push("a2", {.type = "t", .message = "other agent"});
  // Sets the id and created_at explicitly and leaves type empty, so the test can check that values
  // supplied to Push survive unchanged.
  store.Push("a1", {.id = "fixed", .type = "", .message = "second", .created_at = 42});

  auto got = store.PopAll("a1").value();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message, "first");
  EXPECT_EQ(got[1].message, "second");
  EXPECT_EQ(got[1].id, "fixed");  // given values are kept
  EXPECT_EQ(got[1].created_at, 42);
  EXPECT_TRUE(std::regex_match(got[0].id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << got[0].id;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // The five-second window allows for clock movement between the Push and this read.
  EXPECT_LE(std::abs(got[0].created_at - now), 5);

  // A second PopAll for a1 is empty, so draining removes the entries, while a2's queue is
  // untouched by a1's drain.
  EXPECT_TRUE(store.PopAll("a1")->empty());
  auto other = store.PopAll("a2").value();
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].message, "other agent");
}

TEST(MemoryNotificationStore, JSONHasEveryMemberInOrder) {
  Notification n{.id = "x", .type = "", .message = "实名关联已完成", .created_at = 7};
  // Members appear in declaration order, an empty type is still written, and the non-ASCII message
  // is emitted as raw UTF-8 without escapes.
  EXPECT_EQ(json::Encode(n.ToJSON()), R"({"id":"x","type":"","message":"实名关联已完成","created_at":7})");
}

TEST(MemoryNotificationStore, ConcurrentPushesAreAllKept) {
  MemoryNotificationStore store;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&store] {
      for (int i = 0; i < 200; ++i) store.Push("a", {.message = "m"});
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads × 200 pushes = 1600, so any smaller count means a push was lost.
  EXPECT_EQ(store.PopAll("a")->size(), 1600u);
}

}  // namespace
}  // namespace norvalith::identity
