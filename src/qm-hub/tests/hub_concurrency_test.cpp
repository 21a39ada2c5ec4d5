// Concurrency of the hub's tables; also built and run under ThreadSanitizer.
#include <thread>

#include <gtest/gtest.h>

#include "hub_fixture.hpp"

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
  for (int i = 0; i < 40; ++i) hub->emit_event(std::nullopt, "status", Value(i), true);
  const uint64_t last_seen = 25;

  auto sub = hub->subscribe();
  std::atomic<int> started{0};
  std::vector<std::thread> emitters;
  for (int t = 0; t < kThreads; ++t) {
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
  auto [session, queue] = hub->subscribe_client(std::make_shared<CountingWaker>());
  auto resumed = hub->resume_session(*session, last_seen, std::nullopt);
  for (auto& th : emitters) th.join();

  const uint64_t head = hub->head_seq();
  ASSERT_EQ(head, 40u + kThreads * kPerThread);
  ASSERT_NE(resumed.mode, ResumeMode::gap);
  std::vector<uint64_t> got;
  for (const auto& text : resumed.frames) got.push_back(frame_seq(text));
  const std::size_t replayed = got.size();
  while (auto item = queue.try_receive()) got.push_back(frame_seq(item->text));
  EXPECT_FALSE(session->dead());

  // Replayed events are the stored ones up to the moment of the resume; everything after it was
  // queued. Together: every number in (last_seen, head] once, in order, except deltas numbered
  // before the resume, which were never stored.
  std::vector<uint64_t> stored_before;
  auto stored = hub->store().events_since(last_seen, 100000);
  ASSERT_TRUE(stored.has_value());
  uint64_t resume_head = replayed ? got[replayed - 1] : last_seen;
  for (std::size_t i = replayed; i < got.size(); ++i) {
    ASSERT_EQ(got[i], (i == replayed ? got[i] : got[i - 1] + 1)) << "hole or duplicate in the queued events";
  }
  if (got.size() > replayed) resume_head = got[replayed] - 1;
  for (const auto& e : *stored)
    if (e.seq <= resume_head) stored_before.push_back(e.seq);
  EXPECT_EQ(std::vector<uint64_t>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(replayed)), stored_before);
  EXPECT_EQ(got.back(), head);

  // The subscriber saw every event exactly once, in order.
  uint64_t expect = 41;
  while (auto e = sub.try_receive()) ASSERT_EQ(e->seq, expect++);
  EXPECT_EQ(expect, head + 1);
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
        auto [s, q] = hub->subscribe_client(std::make_shared<CountingWaker>());
        (void)hub->resume_session(*s, std::nullopt, std::nullopt);
        s->set_caller(Caller{Caller::Device{"dev_" + std::to_string(t), "d", {"read"}}});
        (void)hub->count_signed_in_clients();
        (void)hub->kick_device("dev_" + std::to_string((t + 1) % 3), "kicked");
        hub->remove_session(s->id());
      }
    });
  }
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
      });
      hub->set_link_status("relay", std::to_string(i));
    }
  });
  for (std::size_t i = 0; i < threads.size(); ++i) {
    if (i == 3) continue;
    threads[i].join();
  }
  stop = true;
  threads[3].join();
  EXPECT_EQ(hub->count_signed_in_clients(), 0u);
}

}  // namespace
}  // namespace qm::hub
