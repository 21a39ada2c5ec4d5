// Queries on detached workers: an answer in time, a late one dropped, and the bound on how many
// hung workers may pile up.

#include "qm-base/worker_query.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include "timing.hpp"

namespace qm::base {
namespace {

using namespace std::chrono_literals;

// Holds every query until released.
struct Gatekeeper {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(AnswerWithin, InTimeLateAndThrowing) {
  EXPECT_EQ(answer_within<int>("q-fast", 1s, [] { return 7; }), 7);
  auto held = std::make_shared<Gatekeeper>();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(answer_within<int>("q-late", 100ms, [held] { return held->wait(), 8; }), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms + qm::testing::kLateness);
  held->release();
  EXPECT_EQ(answer_within<int>("q-throws", 1s, []() -> int { throw std::runtime_error("x"); }), std::nullopt);
}

TEST(AnswerWithin, HungWorkersAreBounded) {
  auto held = std::make_shared<Gatekeeper>();
  const std::size_t before = pending_queries();
  for (std::size_t i = before; i < kMaxPendingQueries; ++i)
    EXPECT_EQ(answer_within<int>("q-hung", 0ms, [held] { return held->wait(), 1; }), std::nullopt);
  EXPECT_EQ(pending_queries(), kMaxPendingQueries);
  // Beyond the bound nothing is started: the query is never run.
  bool ran = false;
  EXPECT_EQ(answer_within<int>("q-over", 1s, [&ran] { return ran = true, 1; }), std::nullopt);
  EXPECT_FALSE(ran);
  held->release();
  for (int i = 0; i < 200 && pending_queries() > before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pending_queries(), before);
  EXPECT_EQ(answer_within<int>("q-again", 1s, [] { return 2; }), 2);
}

}  // namespace
}  // namespace qm::base
