/*
 * Tests the hub's event stream: numbering that survives restarts, fan-out to sessions and
 * subscribers, which kinds are stored, wake coalescing, resume decisions and retention trimming.
 * emit_event(conversation, kind, data, store) hands out the next seq, writes a row only when store
 * is true, queues one shared serialized frame to every live session and pushes a HubEvent to each
 * subscriber. A session turns live through events().resume, and its waker fires once until
 * rearm_wake is called. Results are read with drain and frame_seq on session queues and with raw
 * SQL on the fixture's database.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "db_access.hpp"
#include "hub_fixture.hpp"
#include "timing.hpp"

namespace qm::hub {
namespace {

using qm::proto::Object;
using qm::proto::ResumeMode;
using qm::proto::Value;
using testing::CountingWaker;
using testing::drain;
using testing::frame_seq;
using testing::HubFixture;

// A small status payload told apart by n.
Value status(int n) { return Value(Object{{"what", "test"}, {"n", n}}); }

// The seq of each queued frame, read from its text.
std::vector<uint64_t> seqs_of(const std::vector<SessionItem>& items) {
  std::vector<uint64_t> out;
  for (const auto& i : items) out.push_back(frame_seq(i.text()));
  return out;
}

TEST(HubEvents, NumbersNeverRepeatAcrossRestarts) {
  HubFixture f;
  std::vector<uint64_t> handed;
  {
    auto hub = f.make();
    // A fresh database starts at head 0, so the first emit gets 1.
    EXPECT_EQ(hub->events().head(), 0u);
    handed.push_back(hub->emit_event("c_1", "message.in", status(1), true));
    EXPECT_EQ(handed[0], 1u);
    // Not stored: after this hub ends, only seq 1 is in the database.
    handed.push_back(hub->emit_event("c_1", "message.delta", Value("he"), false));
    handed.push_back(hub->emit_event("c_1", "message.delta", Value("llo"), false));
    EXPECT_EQ(hub->events().head(), 3u);
  }
  // The stored log ends at 1, but 2 and 3 reached clients: a new hub must not give them again.
  EXPECT_EQ(testing::raw_int(f.db_path(), "SELECT MAX(seq) FROM events"), 1);
  for (int restart = 0; restart < 3; ++restart) {
    auto hub = f.make();
    // Each restart's first number must exceed every number handed out, including the unstored 2
    // and 3, so a restarted hub cannot number from the stored maximum.
    uint64_t seq = hub->emit_event(std::nullopt, "status", status(restart), true);
    for (uint64_t old : handed) EXPECT_GT(seq, old) << "restart " << restart;
    handed.push_back(seq);
    handed.push_back(hub->emit_event(std::nullopt, "message.delta", Value("x"), false));
  }
}

// A delta reaches sessions and subscribers like any event, but only events emitted with store set
// become rows.
TEST(HubEvents, DeltasReachEveryoneButAreNeverStored) {
  HubFixture f;
  auto hub = f.make();
  auto waker = std::make_shared<CountingWaker>();
  auto [session, queue] = hub->sessions().add(waker);
  auto sub = hub->events().subscribe();
  (void)hub->events().resume(*session, std::nullopt, std::nullopt);
  // Frames carry the clock in milliseconds as ts, hence kClock + 5.
  f.now->store(testing::kClock + 5);
  uint64_t a = hub->emit_event("c_1", "message.delta", Value("piece"), false);
  uint64_t b = hub->emit_event(std::nullopt, "status", status(2), true);
  auto items = drain(queue);
  ASSERT_EQ(items.size(), 2u);
  // The frame has no conversation field when the event has none, as the second frame shows.
  EXPECT_EQ(items[0], SessionItem::frame("{\"type\":\"event\",\"seq\":1,\"ts\":1700000000005,\"conversation\":\"c_1\","
                                         "\"kind\":\"message.delta\",\"data\":\"piece\"}"));
  EXPECT_EQ(items[1], SessionItem::frame("{\"type\":\"event\",\"seq\":2,\"ts\":1700000000005,\"kind\":\"status\","
                                         "\"data\":{\"what\":\"test\",\"n\":2}}"));
  EXPECT_EQ(waker->settled(1), 1);  // the second found a wake already on its way
  // last_seq follows the last event offered to the session.
  EXPECT_EQ(session->last_seq(), b);
  auto first = sub.try_receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (HubEvent{a, testing::kClock + 5, "c_1", "message.delta", Value("piece")}));
  EXPECT_EQ(sub.try_receive()->seq, b);
  // Only the status event came back from the store.
  auto stored = hub->store().events_since(0, 100);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].seq, b);
}

// 200 events before any rearm wake each session once, and all sessions queue the same buffer for
// each event.
TEST(HubEvents, ABurstWakesEachSessionOnceAndSharesOneFrame) {
  HubFixture f;
  auto hub = f.make();
  constexpr int kSessions = 3;
  constexpr uint64_t kBurst = 200;
  std::vector<std::shared_ptr<CountingWaker>> wakers;
  std::vector<std::pair<std::shared_ptr<ClientSession>, Receiver<SessionItem>>> sessions;
  for (int i = 0; i < kSessions; ++i) {
    wakers.push_back(std::make_shared<CountingWaker>());
    sessions.push_back(hub->sessions().add(wakers.back()));
    (void)hub->events().resume(*sessions.back().first, std::nullopt, std::nullopt);
  }
  // Two hundred emits while no session has rearmed its wake.
  for (uint64_t i = 0; i < kBurst; ++i) hub->emit_event(std::nullopt, "message.delta", Value("x"), false);
  for (const auto& w : wakers) EXPECT_EQ(w->settled(1), 1);

  std::vector<std::vector<SessionItem>> got;
  for (auto& [session, queue] : sessions) {
    // Rearming before draining, so a later emit owes a new wake.
    session->rearm_wake();
    got.push_back(drain(queue));
  }
  for (const auto& items : got) {
    ASSERT_EQ(items.size(), kBurst);
    for (uint64_t i = 0; i < kBurst; ++i) EXPECT_EQ(frame_seq(items[i].text()), i + 1);
  }
  // Each event is one buffer, held by the queued items alone.
  for (uint64_t i = 0; i < kBurst; ++i) {
    EXPECT_EQ(got[1][i].shared.get(), got[0][i].shared.get());
    EXPECT_EQ(got[2][i].shared.get(), got[0][i].shared.get());
    // Three sessions, three references per buffer.
    EXPECT_EQ(got[0][i].shared.use_count(), kSessions);
  }

  // Re-armed and drained: the next event wakes again, once.
  hub->emit_event(std::nullopt, "status", Value(1), true);
  hub->emit_event(std::nullopt, "status", Value(2), true);
  // Two emits after one rearm add a single wake per session: the count goes from 1 to 2.
  for (const auto& w : wakers) EXPECT_EQ(w->settled(2), 2);
}

// Waking a thread is the costly part of an emit; it happens off the emitting thread, so a
// burst is not held to the pace of the wakes, and the events that arrive meanwhile share them.
TEST(HubEvents, TheEmitterDoesNotWaitForTheWakes) {
  // Each wake is held until the test lets the wakes go: an emitter that waited for one would
  // not be done before then.
  struct HeldWaker : SessionWaker {
    // Wakes that have completed, counted after release.
    std::atomic<int> wakes{0};
    std::atomic<bool> go{false};
    void wake() noexcept override {
      // Blocks the waking thread until go turns true.
      go.wait(false);
      ++wakes;
    }
  };
  HubFixture f;
  auto hub = f.make();
  auto waker = std::make_shared<HeldWaker>();
  auto [session, queue] = hub->sessions().add(waker);
  (void)hub->events().resume(*session, std::nullopt, std::nullopt);
  // The burst runs on another thread; it captures hub and session by reference and finishes before
  // they go out of scope through burst.get().
  auto burst = std::async(std::launch::async, [&hub = hub, &session = session] {
    for (int i = 0; i < 5; ++i) {
      hub->emit_event(std::nullopt, "message.delta", Value("x"), false);
      session->rearm_wake();  // as a loop that drained at once would
    }
  });
  // The emitter must finish within kLateness while every wake is still held.
  EXPECT_EQ(burst.wait_for(qm::testing::kLateness), std::future_status::ready) << "the emitter waited for a wake";
  waker->go = true;
  // Releases the held wakes.
  waker->go.notify_all();
  burst.get();
  EXPECT_EQ(drain(queue).size(), 5u);
  // Every owed wake is still delivered, in the relay's own time.
  const auto give_up = std::chrono::steady_clock::now() + qm::testing::kEventually;
  // Polls until five wakes arrive or kEventually passes; five are owed because each rearm after an
  // emit makes the next emit owe one.
  while (waker->wakes.load() < 5 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(waker->wakes.load(), 5);
}

TEST(HubEvents, AnEventThatCannotBeKeptIsStillSent) {
  HubFixture f;
  auto hub = f.make();
  auto [session, queue] = hub->sessions().add(std::make_shared<CountingWaker>());
  (void)hub->events().resume(*session, std::nullopt, std::nullopt);
  // With the events table gone the write fails, but the frame is still queued.
  testing::raw_exec(f.db_path(), "DROP TABLE events;");
  uint64_t seq = hub->emit_event(std::nullopt, "status", status(1), true);
  EXPECT_EQ(seqs_of(drain(queue)), std::vector<uint64_t>{seq});
  auto lines = f.logged();
  ASSERT_EQ(lines.size(), 1u);
  // The log line names the seq and kind with the database error.
  EXPECT_EQ(lines[0], "qm_hub::hub hub: cannot keep event 1 (status): database: no such table: events");
}

TEST(HubEvents, OnlyLiveSessionsReceive) {
  HubFixture f;
  auto hub = f.make();
  auto [s1, q1] = hub->sessions().add(std::make_shared<CountingWaker>());
  auto [s2, q2] = hub->sessions().add(std::make_shared<CountingWaker>());
  auto [s3, q3] = hub->sessions().add(std::make_shared<CountingWaker>());
  EXPECT_EQ(s1->id(), 1u);
  EXPECT_EQ(s2->id(), 2u);
  EXPECT_EQ(s3->id(), 3u);
  hub->sessions().remove(2);
  auto [s4, q4] = hub->sessions().add(std::make_shared<CountingWaker>());
  // Session 2 was removed, yet the next id is 4.
  EXPECT_EQ(s4->id(), 4u);  // ids are never reused
  (void)hub->events().resume(*s1, std::nullopt, std::nullopt);
  hub->emit_event(std::nullopt, "status", status(1), true);
  EXPECT_EQ(drain(q1).size(), 1u);
  // Session 3 was never resumed: not live, nothing queued and last_seq still 0.
  EXPECT_EQ(drain(q3).size(), 0u);
  EXPECT_EQ(s3->last_seq(), 0u);
  EXPECT_FALSE(s3->live());
}

// Each case resumes a fresh session against stored events 5 to 10 with head 10 and checks mode and
// frames; every mode leaves the session live at seq 10.
TEST(HubEvents, ResumeDecisionTable) {
  HubFixture f;
  auto hub = f.make();
  for (int i = 1; i <= 10; ++i) hub->emit_event(std::nullopt, "status", status(i), true);
  // The epoch stored in meta, matched by the cases that expect a replay or live mode.
  const std::string epoch = *hub->store().meta_get("epoch");
  testing::raw_exec(f.db_path(), "DELETE FROM events WHERE seq <= 4;");  // kept: 5..10
  // Every gap frame reports head 10.
  auto gap = [](const char* reason, uint64_t after) {
    return std::vector<std::string>{std::string("{\"type\":\"gap\",\"reason\":\"") + reason +
                                    "\",\"after\":" + std::to_string(after) + ",\"head\":10}"};
  };
  struct Case {
    const char* name;
    std::optional<uint64_t> last;
    std::optional<std::string> epoch;
    ResumeMode mode;
    std::vector<std::string> frames;  // empty for a replay: checked by seq below
    std::vector<uint64_t> replayed;
  };
  const std::vector<Case> cases = {
      {"no lastSeq", std::nullopt, "other", ResumeMode::live, {}, {}},
      {"equal", 10, epoch, ResumeMode::live, {}, {}},
      {"equal, no epoch", 10, std::nullopt, ResumeMode::live, {}, {}},
      {"ahead", 11, epoch, ResumeMode::gap, gap("ahead", 11), {}},
      {"other epoch", 7, "someone-else", ResumeMode::gap, gap("epoch", 7), {}},
      {"other epoch, equal", 10, "", ResumeMode::gap, gap("epoch", 10), {}},
      {"behind retention", 3, epoch, ResumeMode::gap, gap("retention", 3), {}},
      {"just kept", 4, epoch, ResumeMode::replay, {}, {5, 6, 7, 8, 9, 10}},
      {"replay", 8, std::nullopt, ResumeMode::replay, {}, {9, 10}},
  };
  // A fresh session per case, so no case's last_seq affects another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [s, q] = hub->sessions().add(std::make_shared<CountingWaker>());
    auto r = hub->events().resume(*s, c.last, c.epoch);
    EXPECT_EQ(r.mode, c.mode);
    if (c.mode == ResumeMode::replay) {
      std::vector<uint64_t> got;
      for (const auto& t : r.frames) got.push_back(frame_seq(t));
      EXPECT_EQ(got, c.replayed);
    } else {
      EXPECT_EQ(r.frames, c.frames);
    }
    EXPECT_TRUE(s->live());
    EXPECT_EQ(s->last_seq(), 10u);
  }
  auto [s, q] = hub->sessions().add(std::make_shared<CountingWaker>());
  auto r = hub->events().resume(*s, 9, std::nullopt);
  ASSERT_EQ(r.frames.size(), 1u);
  // A replayed frame has the same text as the live frame for that event, ts included.
  EXPECT_EQ(r.frames[0], "{\"type\":\"event\",\"seq\":10,\"ts\":1700000000000,\"kind\":\"status\",\"data\":{\"what\":"
                         "\"test\",\"n\":10}}");
}

TEST(HubEvents, ResumeWithoutAStoredEpochOrEvents) {
  HubFixture f;
  auto hub = f.make();
  for (int i = 0; i < 5; ++i) hub->emit_event("c_1", "message.delta", Value("x"), false);
  testing::raw_exec(f.db_path(), "DELETE FROM meta WHERE key = 'epoch';");
  auto [s, q] = hub->sessions().add(std::make_shared<CountingWaker>());
  // No stored epoch: only an empty one given matches. Nothing stored: a replay with no frames.
  auto r = hub->events().resume(*s, 2, "");
  // Empty given, none stored: they match, and a replay of nothing, since deltas were never stored.
  EXPECT_EQ(r.mode, ResumeMode::replay);
  EXPECT_TRUE(r.frames.empty());
  r = hub->events().resume(*s, 2, "abc");
  EXPECT_EQ(r.mode, ResumeMode::gap);
  // Head is 5 because the deltas advanced the numbers though none was stored.
  EXPECT_EQ(r.frames, std::vector<std::string>{"{\"type\":\"gap\",\"reason\":\"epoch\",\"after\":2,\"head\":5}"});
}

TEST(HubEvents, MoreThanOneReplayBehindIsAGap) {
  HubFixture f;
  auto hub = f.make();
  for (int i = 1; i <= 5001; ++i) hub->emit_event(std::nullopt, "status", Value(i), true);
  auto [s, q] = hub->sessions().add(std::make_shared<CountingWaker>());
  // 5001 kept events after lastSeq 0: a replay of 5000 would drop one without saying so.
  auto r = hub->events().resume(*s, 0, std::nullopt);
  EXPECT_EQ(r.mode, ResumeMode::gap);
  EXPECT_EQ(r.frames, std::vector<std::string>{"{\"type\":\"gap\",\"reason\":\"retention\",\"after\":0,\"head\":5001}"});
  // After 1 there are exactly 5000 events, 2 to 5001, which fits a single replay.
  r = hub->events().resume(*s, 1, std::nullopt);
  EXPECT_EQ(r.mode, ResumeMode::replay);
  ASSERT_EQ(r.frames.size(), 5000u);
  EXPECT_EQ(frame_seq(r.frames.front()), 2u);
  EXPECT_EQ(frame_seq(r.frames.back()), 5001u);
}

TEST(HubEvents, TrimRunsOnEveryThousandAndFirstStoredEvent) {
  HubFixture f;
  {
    auto hub = f.make();
  }
  // Inserts rows 1 to 5500 directly, past the 5000 kept.
  testing::raw_exec(f.db_path(),
                    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 5500) "
                    "INSERT INTO events SELECT x, x, NULL, 'status', 'null' FROM n;");
  auto hub = f.make();  // trims once at start
  auto rows = [&] { return testing::raw_int(f.db_path(), "SELECT COUNT(*) FROM events"); };
  // The startup trim leaves the newest 5000 rows, 501 to 5500.
  EXPECT_EQ(rows(), 5000);
  for (int i = 0; i < 1000; ++i) hub->emit_event(std::nullopt, "status", Value(i), true);
  for (int i = 0; i < 50; ++i) hub->emit_event(std::nullopt, "message.delta", Value(i), false);
  // 5000 plus 1000 stored rows; the 50 deltas take seqs 6501 to 6550 but no rows.
  EXPECT_EQ(rows(), 6000);  // deltas neither count nor trim
  uint64_t last = hub->emit_event(std::nullopt, "status", Value(1000), true);
  // The newest 5000 numbers are kept; the 50 deltas among them were never rows.
  EXPECT_EQ(rows(), 4950);
  EXPECT_EQ(testing::raw_int(f.db_path(), "SELECT MAX(seq) FROM events"), static_cast<int64_t>(last));
  for (int i = 0; i < 1000; ++i) hub->emit_event(std::nullopt, "status", Value(i), true);
  EXPECT_EQ(rows(), 5950);
  hub->emit_event(std::nullopt, "status", Value(0), true);
  // Again at the next 1001st: last 7552 keeps 2553 to 5500, 5501 to 6500, 6551 and 6552 to 7552,
  // 4950 rows.
  EXPECT_EQ(rows(), 4950);
}

// A session whose queue is over capacity is marked dead on the emit that overflows it, without the
// emitter blocking, and a dropped receiver marks it too.
TEST(HubEvents, FullQueueMarksTheSessionDeadWithoutWaiting) {
  HubFixture f;
  auto hub = f.make();
  auto waker = std::make_shared<CountingWaker>();
  auto [slow, slow_q] = hub->sessions().add(waker);
  auto [fast, fast_q] = hub->sessions().add(std::make_shared<CountingWaker>());
  (void)hub->events().resume(*slow, std::nullopt, std::nullopt);
  (void)hub->events().resume(*fast, std::nullopt, std::nullopt);
  // Fills the slow queue exactly to capacity while the fast one is drained each time.
  for (std::size_t i = 0; i < kSessionQueueCapacity; ++i) {
    hub->emit_event(std::nullopt, "message.delta", Value("x"), false);
    (void)fast_q.try_receive();
  }
  // Exactly full is not yet dead.
  EXPECT_FALSE(slow->dead());
  EXPECT_EQ(waker->settled(1), 1);
  // A loop that has answered its wake is woken again by the overrun.
  slow->rearm_wake();
  // One item over capacity marks the slow session dead.
  uint64_t seq = hub->emit_event(std::nullopt, "message.delta", Value("over"), false);
  EXPECT_TRUE(slow->dead());
  EXPECT_FALSE(fast->dead());
  EXPECT_EQ(slow->last_seq(), seq);  // still offered; the client resumes by its own last seq
  EXPECT_EQ(waker->settled(2), 2);
  // take_dead reports the mark once and clears it.
  EXPECT_TRUE(slow->take_dead());
  EXPECT_FALSE(slow->dead());
  // A session whose loop has gone (its receiver dropped) is marked too.
  { auto gone = std::move(fast_q); }
  hub->emit_event(std::nullopt, "status", Value(1), true);
  EXPECT_TRUE(fast->dead());
}

// A subscriber with a full queue misses new events but stays subscribed, and other subscribers are
// unaffected.
TEST(HubEvents, FullSubscriberDropsOnlyItsOwnCopy) {
  HubFixture f;
  auto hub = f.make();
  auto slow = hub->events().subscribe();
  auto fast = hub->events().subscribe();
  uint64_t last = 0;
  // Ten events more than the slow subscriber can hold.
  for (std::size_t i = 0; i < kSubscriberCapacity + 10; ++i) {
    last = hub->emit_event(std::nullopt, "message.delta", Value(i), false);
    ASSERT_EQ(fast.try_receive()->seq, last);
  }
  EXPECT_EQ(slow.size(), kSubscriberCapacity);
  // The oldest copies were kept; the ten newest were the ones dropped.
  EXPECT_EQ(slow.try_receive()->seq, 1u);
  // The slow subscriber stays: the next event reaches it again once there is room.
  last = hub->emit_event(std::nullopt, "status", Value(0), true);
  EXPECT_EQ(fast.try_receive()->seq, last);
  while (auto e = slow.try_receive()) {
    // Once room is made, the new event reaches the slow subscriber again.
    if (e->seq == last) return;
  }
  ADD_FAILURE() << "the slow subscriber was dropped";
}

}  // namespace
}  // namespace qm::hub
