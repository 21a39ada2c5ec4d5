// The clock's pacing, and a hanging application against the expiry of approvals.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "mirror_fixture.hpp"
#include "qm-hub/daemon/clock.hpp"
#include "qm-hub/daemon/desk_mirror.hpp"
#include "timing.hpp"

namespace qm::hub::testing {
namespace {

using namespace std::chrono_literals;
using qm::proto::AgentMode;
using qm::proto::ApprovalState;
using qm::testing::FakeApp;
using qm::testing::FakeReply;
using Steady = std::chrono::steady_clock;

// Every expiry step reads the hub's wall clock once, and nothing else does in these hubs: the
// number of reads is the number of ticks.
struct CountingClock {
  std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
  WallClock clock() const {
    return [r = reads] {
      ++*r;
      return system_now_ms();
    };
  }
};

std::size_t status_requests(const FakeApp& app) {
  std::size_t n = 0;
  for (const auto& s : asked(app)) n += s == "status";
  return n;
}

// Runs the clock until it has ticked `ticks` times, then stops the hub and waits for the thread
// to end; how long all that took. The counts are checked against the time it really took, so a
// busy machine that runs the clock late changes the counts, not the verdict: a tick is never
// early, each tick asks the desk at most once, and the desk's pace is in ticks as well as time.
Steady::duration run_ticks(const std::shared_ptr<Conversations>& conversations, const CountingClock& counter,
                           int ticks) {
  const auto started = Steady::now();
  const int before = counter.reads->load();
  std::thread clock([conversations] { run_clock(conversations); });
  const auto give_up = started + qm::testing::kEventually;
  while (counter.reads->load() - before < ticks && Steady::now() < give_up) std::this_thread::sleep_for(5ms);
  conversations->hub().set_stopping();
  clock.join();
  return Steady::now() - started;
}

// Whole periods in a span.
std::int64_t periods(Steady::duration span, std::chrono::milliseconds period) { return span / period; }

ApprovalRequest plain_request(const std::string& conversation) {
  ApprovalRequest r;
  r.summary = "rm -rf build";
  r.requester = "claude";
  r.conversation = conversation;
  r.action = qm::proto::Value("rm");
  return r;
}

TEST(Clock, IdleWithoutConversationsTicksOnceASecondAndNeverAsksTheDesk) {
  MirrorFixture f;
  CountingClock counter;
  auto hub = f.make({}, 2000ms, counter.clock());
  FakeApp app(f.app_path);
  app.reply(FakeReply::line(status_reply({})));
  const auto took = run_ticks(f.conversations, counter, 3);
  // Ticks at 1, 2, 3 s at the earliest, and perhaps one more before the stop.
  EXPECT_GE(counter.reads->load(), 3);
  EXPECT_LE(counter.reads->load(), periods(took, 1000ms) + 1);
  EXPECT_TRUE(app.requests().empty());
}

TEST(Clock, IdleWithAnOpenConversationAsksTheDeskEveryTwoSeconds) {
  MirrorFixture f;
  CountingClock counter;
  auto hub = f.make({}, 2000ms, counter.clock());
  MirrorFixture::add_conversation(*hub, "c1", AgentMode::ask);
  FakeApp app(f.app_path);
  app.reply(FakeReply::line(status_reply({})));
  const auto took = run_ticks(f.conversations, counter, 4);
  const int ticks = counter.reads->load();
  EXPECT_GE(ticks, 4);
  EXPECT_LE(ticks, periods(took, 1000ms) + 1);
  // At 2 s and 4 s on time: every second tick, never sooner than two seconds apart (the count
  // of reads may hold one that is no tick).
  EXPECT_GE(status_requests(app), static_cast<std::size_t>((ticks - 1) / 2));
  EXPECT_LE(status_requests(app), static_cast<std::size_t>(periods(took, 2000ms)));
}

TEST(Clock, BusyTicksEveryQuarterSecondAndAsksTheDeskAtMostEvery700ms) {
  MirrorFixture f;
  CountingClock counter;
  auto hub = f.make({}, 2000ms, counter.clock());
  hub->approvals().open(plain_request("c1"), system_now_ms());  // a waiting approval makes the hub busy
  const int before = counter.reads->load();
  FakeApp app(f.app_path);
  app.reply(FakeReply::line(status_reply({})));
  const auto took = run_ticks(f.conversations, counter, 12);
  const int ticks = counter.reads->load() - before;
  EXPECT_GE(ticks, 12);
  EXPECT_LE(ticks, periods(took, 250ms) + 1);
  // Desk ticks on every third tick (0.75 s apart on time: 0.75, 1.5, 2.25, 3.0), never sooner
  // than 0.7 s apart.
  EXPECT_GE(status_requests(app), static_cast<std::size_t>((ticks - 1) / 3));
  EXPECT_LE(status_requests(app), static_cast<std::size_t>(periods(took, 700ms)));
}

// The application accepts and never answers: each desk request costs the desk client's time limit,
// once per tick at most, and approvals still expire within their lifetime plus that limit.
TEST(Clock, AHangingApplicationDelaysExpiryByOneTimeLimitAtMost) {
  MirrorFixture f;
  qm::config::HubSettings settings;
  settings.limits.approval_expiry_secs = 1;
  const auto limit = 1000ms;
  auto hub = f.make(settings, limit);
  MirrorFixture::add_conversation(*hub, "c1", AgentMode::ask);

  // Three mirrored questions expire at once while the application hangs: the next desk tick
  // gives up after one request instead of waiting out the limit for each.
  {
    FakeApp app(f.app_path);
    app.reply(FakeReply::line(status_reply({{1, "hub:c1"}, {2, "hub:c1"}, {3, "hub:c1"}})));
    desk_tick(*f.conversations);
  }
  ASSERT_EQ(hub->approvals().list().size(), 3u);
  std::this_thread::sleep_for(1100ms);
  f.conversations->expire_due();
  ASSERT_TRUE(hub->approvals().list().empty());
  {
    FakeApp hanging(f.app_path);
    hanging.reply(FakeReply::never_answer());
    const auto t0 = Steady::now();
    desk_tick(*f.conversations);
    const auto took = Steady::now() - t0;
    // One request waited out, the others not asked at all.
    EXPECT_GE(took, limit - 50ms);
    EXPECT_LT(took, limit + qm::testing::kLateness);
    EXPECT_TRUE(hanging.wait_for_connections(1));
    EXPECT_EQ(hanging.requests().size(), 1u);
  }

  // With the clock running against the hanging application, a fresh approval still expires.
  FakeApp hanging(f.app_path);
  hanging.reply(FakeReply::never_answer());
  auto events = hub->events().subscribe();
  auto opened = hub->approvals().open(plain_request("c1"), hub->clock_ms());
  const auto t0 = Steady::now();
  std::thread clock([c = f.conversations] { run_clock(c); });
  std::optional<Steady::time_point> expired_at;
  while (!expired_at && Steady::now() - t0 < 1000ms + limit + qm::testing::kLateness) {
    auto e = events.receive(qm::base::Deadline::after(100ms));
    if (e && e->kind == "approval.expired") expired_at = Steady::now();
  }
  hub->set_stopping();
  clock.join();
  ASSERT_TRUE(expired_at) << "the approval never expired";
  EXPECT_EQ(hub->approvals().get(opened.info.id)->state, ApprovalState::expired);
  // Lifetime 1 s, one desk request of 1 s under way at most, one busy tick.
  EXPECT_LT(*expired_at - t0, 1000ms + limit + qm::testing::kLateness);
  EXPECT_FALSE(hanging.requests().empty());  // the clock did ask, and waited
}

}  // namespace
}  // namespace qm::hub::testing
