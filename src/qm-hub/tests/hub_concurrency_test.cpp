// Concurrency of the hub's tables; also built and run under ThreadSanitizer.
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "hub_fixture.hpp"
#include "memory_transport.hpp"
#include "qm-hub/core/session_loop.hpp"
#include "qm-hub/ops/ops_listing.hpp"
#include "session_client.hpp"

namespace qm::hub {
namespace {

using qm::proto::ResumeMode;
using qm::proto::Value;
using testing::CountingWaker;
using testing::frame_seq;
using testing::HubFixture;

TEST(HubConcurrency, ResumeWhileFourThreadsEmitGetsEveryEventOnce) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  HubFixture f;
  auto hub = f.make();
  // Forty stored status events numbered 1 to 40 exist before the subscriber and session below
  // appear, so the resume from 25 has stored history to replay while new events arrive.
  for (int i = 0; i < 40; ++i) hub->emit_event(std::nullopt, "status", Value(i), true);
  const uint64_t last_seen = 25;

  auto sub = hub->events().subscribe();
  std::atomic<int> started{0};
  std::vector<std::thread> emitters;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread emits 300 events, so head ends at 40 + 4 × 300 = 1240; every third one is an
    // unstored delta, which only the live queue can deliver.
    emitters.emplace_back([&, t] {
      ++started;
      for (int i = 0; i < kPerThread; ++i) {
        // Unstored deltas mixed in: they are never replayed, so they must come through the queue.
        bool delta = i % 3 == 0;
        hub->emit_event("c_" + std::to_string(t), delta ? "message.delta" : "status", Value(i), !delta);
      }
    });
  }
  while (started.load() < kThreads) std::this_thread::yield();
  auto [session, queue] = hub->sessions().add(std::make_shared<CountingWaker>());
  // The resume runs while emitters are still active, so events split between replayed frames and
  // the session queue at an unknown seq.
  auto resumed = hub->events().resume(*session, last_seen, std::nullopt);
  for (auto& th : emitters) th.join();

  const uint64_t head = hub->events().head();
  ASSERT_EQ(head, 40u + kThreads * kPerThread);
  ASSERT_NE(resumed.mode, ResumeMode::gap);
  std::vector<uint64_t> got;
  for (const auto& text : resumed.frames) got.push_back(frame_seq(text));
  // Frames up to this index came from the replay; anything after it in got was drained from the
  // queue.
  const std::size_t replayed = got.size();
  while (auto item = queue.try_receive()) got.push_back(frame_seq(item->text()));
  EXPECT_FALSE(session->dead());

  // Replayed events are the stored ones up to the moment of the resume; everything after it was
  // queued. Together: every number in (last_seen, head] once, in order, except deltas numbered
  // before the resume, which were never stored.
  std::vector<uint64_t> stored_before;
  auto stored = hub->store().events_since(last_seen, 100000);
  ASSERT_TRUE(stored.has_value());
  // With no queued events, the resume boundary is the last replayed seq, or last_seen when nothing
  // was replayed.
  uint64_t resume_head = replayed ? got[replayed - 1] : last_seen;
  for (std::size_t i = replayed; i < got.size(); ++i) {
    // The first queued seq may be anything; each later one must be exactly one more than the one
    // before it, so a lost or repeated event fails here.
    ASSERT_EQ(got[i], (i == replayed ? got[i] : got[i - 1] + 1)) << "hole or duplicate in the queued events";
  }
  // The first queued seq marks the boundary: if replay ended at 130 and the queue starts at 131,
  // resume_head is 130, and every stored event up to 130 must have been replayed.
  if (got.size() > replayed) resume_head = got[replayed] - 1;
  for (const auto& e : *stored)
    if (e.seq <= resume_head) stored_before.push_back(e.seq);
  // Replay must equal the stored events in (last_seen, resume_head], in order; unstored deltas
  // from that range appear in neither list.
  EXPECT_EQ(std::vector<uint64_t>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(replayed)), stored_before);
  EXPECT_EQ(got.back(), head);

  // The subscriber saw every event exactly once, in order.
  uint64_t expect = 41;
  while (auto e = sub.try_receive()) ASSERT_EQ(e->seq, expect++);
  EXPECT_EQ(expect, head + 1);
}

// A waker a consumer can sleep on, as a session loop sleeps on its connection.
struct SleepingWaker : SessionWaker {
  // The mutex and flag let a wake that arrives before sleep starts still count; the flag stays set
  // until the next sleep consumes it.
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  // Counts every wake call, including those that find the flag already set, so the test can bound
  // wakes per round.
  std::atomic<int> wakes{0};
  void wake() noexcept override {
    ++wakes;
    {
      std::lock_guard lock(mu);
      woken = true;
    }
    cv.notify_one();
  }
  // false when no wake came within the time.
  bool sleep(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    bool got = cv.wait_for(lock, limit, [&] { return woken; });
    // Cleared even on timeout, so each sleep waits for a wake that comes after the previous one.
    woken = false;
    return got;
  }
};

TEST(HubConcurrency, EmittersWakeASessionOncePerDrainAndLoseNothing) {
  using namespace std::chrono_literals;
  constexpr int kThreads = 4;
  // Four threads × 1000 gives 4000 events; no events were emitted earlier, so the test expects
  // seqs 1 to 4000.
  constexpr int kPerThread = 1000;  // together under the queue's capacity: no overrun
  constexpr uint64_t kTotal = kThreads * kPerThread;
  HubFixture f;
  auto hub = f.make();
  auto waker = std::make_shared<SleepingWaker>();
  auto [session, queue] = hub->sessions().add(waker);
  (void)hub->events().resume(*session, std::nullopt, std::nullopt);

  std::vector<uint64_t> got;
  int rounds = 0;
  bool stalled = false;
  std::thread consumer([&, session = session, &queue = queue] {
    // The session loop's order: re-arm, drain, sleep until woken. A lost wake stalls it.
    while (got.size() < kTotal) {
      // Re-arming comes before the drain, so an event queued after the drain still finds the wake
      // armed; swapping these steps could leave the consumer asleep with events waiting.
      session->rearm_wake();
      ++rounds;
      while (auto item = queue.try_receive()) got.push_back(frame_seq(item->text()));
      // A ten-second sleep with no wake is treated as a lost wake rather than as slowness.
      if (got.size() < kTotal && !waker->sleep(10s)) {
        stalled = true;
        return;
      }
    }
  });
  std::vector<std::thread> emitters;
  for (int t = 0; t < kThreads; ++t)
    emitters.emplace_back([&] {
      // Unstored deltas can be delivered only through the queue, so every event must arrive by
      // waking the consumer.
      for (int i = 0; i < kPerThread; ++i) hub->emit_event(std::nullopt, "message.delta", Value(i), false);
    });
  for (auto& th : emitters) th.join();
  consumer.join();

  ASSERT_FALSE(stalled) << "a wake was lost after " << got.size() << " events";
  EXPECT_FALSE(session->dead());
  ASSERT_EQ(got.size(), kTotal);
  for (uint64_t i = 0; i < kTotal; ++i) ASSERT_EQ(got[i], i + 1);
  // Each wake answers a round's re-arm; none is spent per event.
  EXPECT_LE(waker->wakes.load(), rounds + 1);
}

TEST(HubConcurrency, TablesUnderManyThreads) {
  HubFixture f;
  auto hub = f.make();
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
  // Sessions come and go, sign in and get counted while events flow and devices are kicked.
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        auto [s, q] = hub->sessions().add(std::make_shared<CountingWaker>());
        (void)hub->events().resume(*s, std::nullopt, std::nullopt);
        // The session signs in as this thread's device with read scope, which makes it visible to
        // count_signed_in and kick_device.
        s->set_caller(Caller{Caller::Device{"dev_" + std::to_string(t), "d", {"read"}}});
        (void)hub->sessions().count_signed_in();
        (void)hub->sessions().kick_device("dev_" + std::to_string((t + 1) % 3), "kicked");
        hub->sessions().remove(s->id());
      }
    });
  }
  // The emitter is thread index 3 and runs until stop is set, so it keeps events flowing for as
  // long as the other threads are running.
  threads.emplace_back([&] {
    while (!stop.load()) hub->emit_event(std::nullopt, "message.delta", Value(1), false);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      ApprovalRequest r;
      r.summary = "s";
      r.conversation = "c_1";
      auto a = hub->approvals().open(r, 1000);
      (void)hub->approvals().answer(a.info.id, a.info.hash, true, Answerer{Answerer::Desk{}}, 1001);
      (void)hub->limiter().hit("k" + std::to_string(i % 7), 5, 60, static_cast<uint64_t>(i));
      auto code = hub->pairing_codes().issue(PairingCodeKind::device(), {"read"}, i);
      (void)hub->pairing_codes().claim(PairingCodeKind::device(), code.code, i);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      (void)hub->approvals().list();
      (void)hub->approvals().expire_due(2000);
      (void)hub->store().update_conversation_on_settle("c_1", [&](const std::string& c) {
        return hub->approvals().has_pending(c);
      }, qm::proto::ConversationState::working);
      hub->links().set("relay", std::to_string(i));
    }
  });
  for (std::size_t i = 0; i < threads.size(); ++i) {
    // Index 3 loops until stop, so joining it before stop is set would never return.
    if (i == 3) continue;
    threads[i].join();
  }
  stop = true;
  threads[3].join();
  // Every session added above is removed by its own thread, so none can still count as signed in.
  EXPECT_EQ(hub->sessions().count_signed_in(), 0u);
}

// A signed-in session on its own thread while others emit, make calls, change modes and take
// file tickets: each event reaches the client once and in order, and a hole only after a gap.
TEST(HubConcurrency, SessionLoopBesideEmittersAndTheClock) {
  using namespace std::chrono_literals;
  HubFixture f;
  auto hub = f.make();
  OperationRegistry ops;
  add_listing_operations(ops);
  testing::ClientDevice device;
  // Pairing yields the device credentials that connect_json later uses to answer the hub's hello.
  ASSERT_TRUE(device.pair(*hub, {"read", "chat"}, std::nullopt, testing::kClock));
  StoredConversation c;
  c.info.id = "c_1";
  c.info.title = "t";
  c.info.origin = "web";
  c.info.mode = qm::proto::AgentMode::ask;
  ASSERT_TRUE(hub->store().insert_conversation(c).has_value());

  testing::MemoryTransport t;  // real waits
  std::thread loop([&] { run_client_session(*hub, ops, t, qm::proto::Via::loopback, std::nullopt); });
  // Polls the transport's sent frames every millisecond until the predicate holds or thirty
  // seconds pass, and returns false on timeout.
  auto wait_for = [&](const std::function<bool(const std::vector<std::string>&)>& ready) {
    auto deadline = qm::base::Deadline::after(30s);
    while (!deadline.expired()) {
      if (ready(t.texts())) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  ASSERT_TRUE(wait_for([](const auto& texts) { return !texts.empty(); }));
  auto hello = qm::proto::json_value_from_str(t.texts()[0]);
  // The first frame the loop sends is a hello carrying a nonce, and the reply built from it signs
  // the session in; a second frame shows the loop answered.
  t.push_text(device.connect_json(*hub, hello->as_object().find("nonce")->as_string()));
  ASSERT_TRUE(wait_for([](const auto& texts) { return texts.size() >= 2; }));

  constexpr int kThreads = 4;
  constexpr int kPerThread = 1500;
  constexpr int kCalls = 200;
  std::vector<std::thread> others;
  for (int n = 0; n < kThreads; ++n)
    others.emplace_back([&, n] {
      // Each status event gets a distinct value; 4 × 1500 = 6000 events, none stored.
      for (int i = 0; i < kPerThread; ++i) hub->emit_event(std::nullopt, "status", Value(n * kPerThread + i), false);
    });
  others.emplace_back([&] {
    for (int i = 0; i < kCalls; ++i)
      t.push_text(R"({"type":"call","id":")" + std::to_string(i) + R"(","op":"conversation.list"})");
  });
  others.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      f.conversations->apply_mode(Caller{Caller::Desk{}}, "c_1",
                                  i % 2 ? qm::proto::AgentMode::trusted : qm::proto::AgentMode::ask, true, 1);
      (void)f.conversations->effective_mode("c_1");
      hub->file_tickets().grant("t" + std::to_string(i), FileTicket{"desk", "f_1", std::nullopt, hub->monotonic_now()});
      (void)hub->file_tickets().take("t" + std::to_string(i - 1), true);
      f.conversations->expire_due();
    }
  });
  for (auto& th : others) th.join();
  // Read after all emitters are joined, so this is the final head the client must reach.
  const uint64_t head = hub->events().head();

  auto caught_up = [&](const std::vector<std::string>& texts) {
    int results = 0;
    bool at_head = false;
    for (const auto& text : texts) {
      auto v = qm::proto::json_value_from_str(text);
      const auto& type = v->as_object().find("type")->as_string();
      results += type == "result";
      if (type == "event" && testing::frame_seq(text) == head) at_head = true;
      // A gap frame whose head equals the final head also counts as caught up, because events
      // skipped by a gap are never sent.
      if (type == "gap" && v->as_object().find("head")->as_u64() == head) at_head = true;
    }
    // All 200 conversation.list calls must have results before the stream is considered finished.
    return results == kCalls && at_head;
  };
  EXPECT_TRUE(wait_for(caught_up));
  t.hang_up();
  loop.join();

  uint64_t last = 0;
  bool gap_since = false;
  for (const auto& text : t.texts()) {
    auto v = qm::proto::json_value_from_str(text);
    const auto& type = v->as_object().find("type")->as_string();
    // A gap allows the next event to skip seqs; gap_since is reset by each event, so one gap
    // covers only the next jump.
    if (type == "gap") gap_since = true;
    if (type != "event") continue;
    uint64_t seq = testing::frame_seq(text);
    if (last) {
      // Seqs must strictly increase, so any repeated or reordered event fails this check.
      ASSERT_GT(seq, last) << "an event twice or out of order";
      ASSERT_TRUE(seq == last + 1 || gap_since) << "a hole without a gap after " << last;
    }
    last = seq;
    gap_since = false;
  }
  // Hanging up the transport must end the loop with reason bye.
  EXPECT_EQ(t.close_reason(), "bye");
  // After the loop exits, no session remains for disconnect_all to close.
  EXPECT_EQ(hub->sessions().disconnect_all("probe"), 0u);
}

}  // namespace
}  // namespace qm::hub
