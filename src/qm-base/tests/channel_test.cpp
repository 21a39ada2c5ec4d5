/*
 * Exercises Channel<T>: close waking every blocked receiver while queued items can still be
 * received, a bounded channel refusing or waiting until its deadline, receive timing out or taking
 * a late item, and a refused item left with its sender.
 */
#include "qm-base/channel.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "timing.hpp"

using namespace qm::base;
using namespace std::chrono_literals;

TEST(Channel, CloseWakesEveryReceiverAndKeepsQueuedItems) {
  Channel<int> ch;
  std::vector<std::thread> receivers;
  std::atomic<int> woke{0};
  for (int i = 0; i < 3; ++i)
    receivers.emplace_back([&] {
      if (!ch.receive()) ++woke;  // no deadline: only close can end the wait
    });
  // Gives the three receivers time to block before close, so close is what wakes them.
  std::this_thread::sleep_for(50ms);
  ch.close();
  for (auto& t : receivers) t.join();
  EXPECT_EQ(woke, 3);

  Channel<int> queued;
  ASSERT_EQ(queued.try_send(7), SendResult::sent);
  queued.close();
  EXPECT_EQ(queued.try_send(8), SendResult::closed);
  EXPECT_EQ(queued.send(8), SendResult::closed);
  // An item queued before close is still received; only after it has been taken does receive
  // report the end.
  EXPECT_EQ(queued.receive(), 7);
  EXPECT_EQ(queued.receive(), std::nullopt);
}

TEST(Channel, BoundedSendRefusesWithoutBlockingOrWaitsUntilItsDeadline) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.try_send(1), SendResult::sent);
  EXPECT_EQ(ch.try_send(2), SendResult::sent);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ch.try_send(3), SendResult::full);
  EXPECT_LT(std::chrono::steady_clock::now() - started, qm::testing::kLateness);
  // With the deadline, send waits the full 30 ms for room before it returns full.
  EXPECT_EQ(ch.send(3, Deadline::after(30ms)), SendResult::full);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);

  // A blocked sender goes on as soon as a receiver makes room.
  std::thread sender([&] { EXPECT_EQ(ch.send(3, Deadline::after(5s)), SendResult::sent); });
  std::this_thread::sleep_for(20ms);
  // Taking 1 frees the one slot the blocked sender needs.
  EXPECT_EQ(ch.receive(Deadline::after(1s)), 1);
  sender.join();
  // 2 and then 3 come out in the order they were sent.
  EXPECT_EQ(ch.try_receive(), 2);
  EXPECT_EQ(ch.try_receive(), 3);
  EXPECT_EQ(ch.try_receive(), std::nullopt);
}

TEST(Channel, ReceiveTimesOut) {
  Channel<std::string> ch(1);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ch.receive(Deadline::after(30ms)), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
  // Sends after the receive below has started waiting, so that receive wakes on an item rather
  // than on its deadline.
  std::thread late([&] {
    std::this_thread::sleep_for(20ms);
    ch.try_send("late");
  });
  EXPECT_EQ(ch.receive(Deadline::after(5s)), "late");
  late.join();
}

// A sender that falls back to doing the work itself needs what it tried to send back whole.
TEST(Channel, ARefusedItemIsLeftWithTheSender) {
  Channel<std::vector<int>> ch(1);
  ASSERT_EQ(ch.try_send(std::vector<int>{1}), SendResult::sent);
  std::vector<int> batch{2, 3};
  // Though passed by std::move, a refused item is not consumed, so the vector still holds its
  // elements.
  EXPECT_EQ(ch.try_send(std::move(batch)), SendResult::full);
  EXPECT_EQ(batch, (std::vector<int>{2, 3}));
  ch.close();
  EXPECT_EQ(ch.try_send(std::move(batch)), SendResult::closed);
  EXPECT_EQ(batch, (std::vector<int>{2, 3}));
}
