/*
 * Pins down the link state machine and the in-memory StateManager. ValidTransition is checked
 * against a table of allowed moves and exact error texts. The StateManager tests cover defaults
 * for unknown agents, which calls create records, ForceState bypassing the table, and
 * InsertIfAbsent keeping existing records. They also cover task replacement stopping the old task
 * and a VC status cache driven by an injected clock.
 */
#include "identity/state.h"

#include <gtest/gtest.h>

#include <atomic>

namespace norvalith::identity {
namespace {

TEST(StateMachine, TransitionTable) {
  struct Case {
    std::string from, event, to_or_error;
    bool ok;
  };
  // Allowed moves: unlinked and revoked start a link into pending; pending ends in linked on
  // vc_received, or in unlinked on user_cancel or timeout; linked moves only to revoked. Any other
  // pair fails with "invalid transition: from -(event)-> ?", and a state outside the four fails
  // with "unknown state" before the event is looked at.
  const Case cases[] = {
      {"unlinked", "link_started", "pending", true},
      {"pending", "vc_received", "linked", true},
      {"pending", "user_cancel", "unlinked", true},
      {"pending", "timeout", "unlinked", true},
      {"linked", "revoked", "revoked", true},
      {"revoked", "link_started", "pending", true},
      {"unlinked", "timeout", "invalid transition: unlinked -(timeout)-> ?", false},
      {"linked", "vc_received", "invalid transition: linked -(vc_received)-> ?", false},
      {"linked", "link_started", "invalid transition: linked -(link_started)-> ?", false},
      {"pending", "link_started", "invalid transition: pending -(link_started)-> ?", false},
      {"pending", "revoked", "invalid transition: pending -(revoked)-> ?", false},
      {"linked", "user_cancel", "invalid transition: linked -(user_cancel)-> ?", false},
      {"revoked", "vc_received", "invalid transition: revoked -(vc_received)-> ?", false},
      {"unlinked", "bogus", "invalid transition: unlinked -(bogus)-> ?", false},
      {"frozen", "link_started", "unknown state: frozen", false},
  };
  for (const auto& c : cases) {
    auto got = ValidTransition(c.from, c.event);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.from << " " << c.event;
      EXPECT_EQ(*got, c.to_or_error);
    } else {
      ASSERT_FALSE(got.has_value()) << c.from << " " << c.event;
      EXPECT_EQ(got.error().message(), c.to_or_error);
    }
  }
}

TEST(StateManager, RecordsAndDefaults) {
  StateManager m;
  // An agent never seen reads as unlinked with an empty key.
  EXPECT_EQ(m.CurrentState("a"), kUnlinked);
  EXPECT_EQ(m.GetAgentInfo("a"), "");
  EXPECT_FALSE(m.HasRecord("a"));  // readers never create a record

  // From unlinked, a timeout is refused, but the record is created anyway.
  auto err = m.Transition("a", kTimeout);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "invalid transition: unlinked -(timeout)-> ?");
  EXPECT_TRUE(m.HasRecord("a"));  // a failed transition still leaves the record

  EXPECT_TRUE(m.Transition("a", kLinkStarted).has_value());
  EXPECT_TRUE(m.Transition("a", kVCReceived).has_value());
  // A second vc_received finds the agent already linked and is refused; the state stays linked.
  EXPECT_FALSE(m.Transition("a", kVCReceived).has_value());
  EXPECT_EQ(m.CurrentState("a"), kLinked);

  // Setting the key creates a record with the default unlinked state.
  m.SetAgentInfo("b", "04abc");
  EXPECT_EQ(m.GetAgentInfo("b"), "04abc");
  EXPECT_EQ(m.CurrentState("b"), kUnlinked);

  // ForceState skips validation, so even a name outside the table is stored, and Transition then
  // refuses it.
  m.ForceState("c", "frozen");
  auto unknown = m.Transition("c", kLinkStarted);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "unknown state: frozen");
  m.ForceState("a", kUnlinked);
  EXPECT_EQ(m.CurrentState("a"), kUnlinked);
  // Records now exist for a, b and c.
  EXPECT_EQ(m.AllAgents().size(), 3u);

  // InsertIfAbsent returns false and changes nothing when the agent already exists; it returns
  // true after adding a new record with the given state and key.
  EXPECT_FALSE(m.InsertIfAbsent({"a", kLinked, "x"}));  // an existing record wins
  EXPECT_EQ(m.CurrentState("a"), kUnlinked);
  EXPECT_TRUE(m.InsertIfAbsent({"d", kPending, "04d"}));
  EXPECT_EQ(m.CurrentState("d"), kPending);
  EXPECT_EQ(m.GetAgentInfo("d"), "04d");
}

// Counts Stop calls so the tests can see which tasks StateManager stopped.
struct CountingTask : Task {
  std::atomic<int> stops{0};
  void Stop() override { ++stops; }
};

TEST(StateManager, TasksStopPredecessorsAndNeverUnregisterSuccessors) {
  StateManager m;
  auto first = std::make_shared<CountingTask>();
  auto second = std::make_shared<CountingTask>();
  m.SetTask("a", first);
  EXPECT_EQ(m.GetTask("a"), first);
  // Replacing a task stops the old one exactly once and leaves the new one running.
  m.SetTask("a", second);
  EXPECT_EQ(first->stops, 1);
  EXPECT_EQ(second->stops, 0);
  EXPECT_EQ(m.GetTask("a"), second);

  m.RemoveTaskIf("a", first.get());  // the stopped task ends late
  EXPECT_EQ(m.GetTask("a"), second);
  // RemoveTaskIf removes the entry only when the registered task is the one given.
  m.RemoveTaskIf("a", second.get());
  EXPECT_EQ(m.GetTask("a"), nullptr);

  m.SetTask("b", first);
  m.RemoveTask("b");
  EXPECT_EQ(m.GetTask("b"), nullptr);
  EXPECT_EQ(first->stops, 1);  // removing does not stop
}

TEST(StateManager, StatusCacheExpiresAfterSixtySeconds) {
  // The clock is a lambda that reads now by reference, so moving now moves the manager's time.
  // GetCachedVCStatus returns the cached value first and whether a live entry was found second.
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000));
  StateManager m([&] { return now; });
  EXPECT_EQ(m.GetCachedVCStatus("vc1"), std::make_pair(false, false));
  m.CacheVCStatus("vc1", true);
  // Cached at T, the entry still counts at T plus 60 s and is gone 1 ns later.
  now += std::chrono::seconds(60);
  EXPECT_EQ(m.GetCachedVCStatus("vc1"), std::make_pair(true, true));  // exactly at expiry: still valid
  now += std::chrono::nanoseconds(1);
  EXPECT_EQ(m.GetCachedVCStatus("vc1"), std::make_pair(false, false));
  // Caching false is still a hit: the second member tells (false, true) apart from a miss.
  m.CacheVCStatus("vc1", false);
  EXPECT_EQ(m.GetCachedVCStatus("vc1"), std::make_pair(false, true));
}

}  // namespace
}  // namespace norvalith::identity
