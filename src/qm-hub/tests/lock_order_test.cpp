/*
 * Tests the ranked mutexes. Locks taken in rank order pass. A lock taken against the order, or a
 * second lock of the same rank, aborts with a message naming both. Waits on an OrderedCondition
 * keep their mutex counted as held, and the hub's event emit aborts when made under the
 * session-table lock. Most tests first require `lock_order_checked()`, so they stop at once in a
 * build without the checks.
 */
#include "qm-hub/util/lock_order.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "hub_fixture.hpp"

namespace qm::hub {
namespace {

TEST(LockOrder, InOrderIsFine) {
  // ASSERT ends the test here if the checks are off, rather than letting the later expectations
  // mislead.
  ASSERT_TRUE(lock_order_checked()) << "this build does not check the lock order; tests build as Debug";
  OrderedMutex events(LockRank::events, "event log");
  OrderedMutex sessions(LockRank::sessions, "session table");
  OrderedMutex session(LockRank::session, "client session");
  // events, then sessions, then session is the order these ranks allow.
  std::lock_guard a(events);
  std::lock_guard b(sessions);
  { std::lock_guard c(session); }
  { std::lock_guard c(session); }  // one session at a time, again
}

TEST(LockOrderDeathTest, AgainstTheOrderAbortsNamingBoth) {
  ASSERT_TRUE(lock_order_checked()) << "this build does not check the lock order; tests build as Debug";
  // The threadsafe style runs each death block in a freshly started copy of the test program.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Approvals taken while the store connection is held aborts, naming both locks.
  EXPECT_DEATH(
      {
        OrderedMutex store(LockRank::store_connection, "store connection");
        OrderedMutex approvals(LockRank::approvals, "approval table");
        std::lock_guard a(store);
        std::lock_guard b(approvals);
      },
      "lock order: taking \"approval table\" while holding \"store connection\"");
  // Two distinct mutexes of one rank cannot be held together.
  EXPECT_DEATH(
      {
        OrderedMutex one(LockRank::session, "client session");
        OrderedMutex two(LockRank::session, "client session");
        std::lock_guard a(one);
        std::lock_guard b(two);
      },
      "taking \"client session\" while holding \"client session\"");
  // A wait on a condition keeps its mutex counted as held.
  EXPECT_DEATH(
      {
        OrderedMutex requests(LockRank::admin_requests, "admin requests");
        OrderedMutex events(LockRank::events, "event log");
        OrderedCondition never;
        OrderedLock hold(requests);
        (void)never.wait_until(requests, std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
        std::lock_guard inverted(events);
      },
      "lock order: taking \"event log\" while holding \"admin requests\"");
}

TEST(LockOrder, ConditionHandsTheLockBackToTheWaiter) {
  ASSERT_TRUE(lock_order_checked()) << "this build does not check the lock order; tests build as Debug";
  OrderedMutex requests(LockRank::admin_requests, "admin requests");
  OrderedCondition ready;
  bool posted = false;  // under requests
  // Sets the flag under the lock, then notifies after letting go of the lock.
  std::thread poster([&] {
    {
      OrderedLock hold(requests);
      posted = true;
    }
    ready.notify_one();
  });
  {
    OrderedLock hold(requests);
    // The 60 s limit turns a lost notify into a failed expectation rather than a hang.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool timed_out = false;
    while (!posted && !timed_out) timed_out = ready.wait_until(requests, until) == std::cv_status::timeout;
    EXPECT_TRUE(posted);
  }
  // Joined before the scope ends, so `posted` and `requests` outlive the thread.
  poster.join();
  // Released once, by the scope: a lock of any rank can be taken again.
  OrderedMutex events(LockRank::events, "event log");
  // Taking events before requests passes only if the wait left requests counted as released once
  // its scope ended.
  std::lock_guard a(events);
  std::lock_guard b(requests);
}

// No `lock_order_checked` requirement here: the timeout behaviour is checked in any build.
TEST(LockOrder, ConditionTimesOutHoldingTheLock) {
  OrderedMutex requests(LockRank::admin_requests, "admin requests");
  OrderedCondition never;
  OrderedLock hold(requests);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  std::cv_status status = std::cv_status::no_timeout;
  // Woken only spuriously, if at all, before its time.
  while (status == std::cv_status::no_timeout) status = never.wait_until(requests, until);
  // A timeout is reported only once the deadline has been reached.
  EXPECT_GE(std::chrono::steady_clock::now(), until);
}

// Emitting takes the event-log lock, so doing it while the session-table lock is held must abort,
// naming both.
TEST(LockOrderDeathTest, EmittingUnderTheSessionTableAborts) {
  ASSERT_TRUE(lock_order_checked()) << "this build does not check the lock order; tests build as Debug";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A kick that emitted from inside the session table's lock would invert event -> sessions.
  EXPECT_DEATH(
      {
        testing::HubFixture f;
        auto hub = f.make();
        OrderedMutex sessions(LockRank::sessions, "session table");
        std::lock_guard hold(sessions);
        hub->emit_event(std::nullopt, "status", qm::proto::Value(), true);
      },
      "taking \"event log\" while holding \"session table\"");
}

}  // namespace
}  // namespace qm::hub
