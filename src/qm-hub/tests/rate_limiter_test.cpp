#include "qm-hub/core/rate_limiter.hpp"

#include <gtest/gtest.h>

namespace qm::hub {
namespace {

// One hit: the time, and the answer expected (nothing = allowed).
struct Hit {
  uint64_t at;
  std::optional<RateRefusal> want;
};

void run(const char* name, uint32_t limit, uint64_t window, const std::vector<Hit>& hits) {
  SCOPED_TRACE(name);
  RateLimiter l;
  for (const auto& h : hits) EXPECT_EQ(l.hit("k", limit, window, h.at), h.want) << "at t=" << h.at;
}

TEST(RateLimiter, WindowEdgesAndReports) {
  run("limit 3 of 60", 3, 60,
      {{0, {}}, {1, {}}, {2, {}}, {3, RateRefusal{57, true}}, {4, RateRefusal{56, false}}, {60, {}}});
  run("limit 1 of 60", 1, 60,
      {{0, {}}, {10, RateRefusal{50, true}}, {59, RateRefusal{1, false}}, {60, {}}, {70, RateRefusal{50, true}}});
  // A refused hit is not counted: it never pushes the free time further out.
  run("refusals do not count", 2, 10,
      {{0, {}}, {1, {}}, {2, RateRefusal{8, true}}, {5, RateRefusal{5, false}}, {9, RateRefusal{1, false}}, {10, {}},
       {11, {}}, {12, RateRefusal{8, true}}});
  run("window 0 counts nothing", 1, 0, {{5, {}}, {5, {}}, {5, {}}});
  run("limit 0 with window 0", 0, 0, {{5, RateRefusal{1, true}}, {6, RateRefusal{1, true}}});
  run("limit 0 waits the window", 0, 30, {{5, RateRefusal{30, true}}, {6, RateRefusal{30, false}}});
  // A clock that steps back: later timestamps have age 0 and keep counting.
  run("clock steps back", 1, 60, {{100, {}}, {50, RateRefusal{110, true}}, {159, RateRefusal{1, true}}, {160, {}}});
}

TEST(RateLimiter, PeekCountsNothing) {
  RateLimiter l;
  EXPECT_EQ(l.peek("k", 1, 60, 0), std::nullopt);
  EXPECT_EQ(l.key_count(), 0u);
  EXPECT_EQ(l.hit("k", 2, 60, 0), std::nullopt);
  EXPECT_EQ(l.peek("k", 2, 60, 1), std::nullopt);
  EXPECT_EQ(l.hit("k", 2, 60, 1), std::nullopt);
  EXPECT_EQ(l.peek("k", 2, 60, 2), 58u);
  EXPECT_EQ(l.peek("k", 2, 60, 2), 58u);
  // Peeking does not take the report: the first refusal still reports.
  EXPECT_EQ(l.hit("k", 2, 60, 3), (RateRefusal{57, true}));
  EXPECT_EQ(l.peek("k", 2, 60, 60), std::nullopt);  // the event at 0 aged out
  EXPECT_EQ(l.peek("k", 0, 30, 200), 30u);
  EXPECT_EQ(l.peek("other", 0, 30, 200), std::nullopt);
}

TEST(RateLimiter, Housekeeping) {
  {
    RateLimiter l;
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(l.hit("k" + std::to_string(i), 10, 60, i < 2500 ? 100 : 101), std::nullopt);
    // At t=160 the keys last hit at 100 are exactly 60 s old: stale; those hit at 101 stay.
    EXPECT_EQ(l.hit("new", 10, 60, 160), std::nullopt);
    EXPECT_EQ(l.key_count(), 2501u);
    EXPECT_EQ(l.hit("newer", 10, 60, 161), std::nullopt);
    EXPECT_EQ(l.key_count(), 2502u);  // below 4096 keys: no housekeeping
  }
  {
    RateLimiter l;
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(l.hit("k" + std::to_string(i), 10, 60, 100), std::nullopt);
    EXPECT_EQ(l.hit("fresh", 10, 60, 159), std::nullopt);
    EXPECT_EQ(l.key_count(), 5001u);  // all young: nothing dropped
  }
  {
    RateLimiter l;
    ASSERT_EQ(l.hit("mine", 1, 60, 0), std::nullopt);
    // The map grows to 8193 young keys (the clearing looks before each new key goes in).
    for (int i = 0; i < 8192; ++i) ASSERT_EQ(l.hit("k" + std::to_string(i), 10, 60, 1), std::nullopt);
    ASSERT_EQ(l.key_count(), 8193u);
    // Over 8192 young keys: the map is emptied, so "mine" starts again from one event.
    EXPECT_EQ(l.hit("mine", 1, 60, 2), std::nullopt);
    EXPECT_EQ(l.key_count(), 1u);
    EXPECT_EQ(l.hit("mine", 1, 60, 3), (RateRefusal{59, true}));
  }
}

TEST(RateLimiter, ABoundedTableForgetsTheKeyHitLeastRecently) {
  RateLimiter l(3);
  ASSERT_EQ(l.hit("owner", 1, 60, 10), std::nullopt);
  ASSERT_EQ(l.hit("a", 1, 60, 11), std::nullopt);
  ASSERT_EQ(l.hit("b", 1, 60, 12), std::nullopt);
  // Hitting a counted key makes no room, and a refusal is no newer hit.
  EXPECT_EQ(l.hit("a", 1, 60, 13), (RateRefusal{58, true}));
  EXPECT_EQ(l.key_count(), 3u);
  // A new key takes the place of the one hit least recently; the others keep their counts.
  EXPECT_EQ(l.hit("c", 1, 60, 14), std::nullopt);
  EXPECT_EQ(l.key_count(), 3u);
  EXPECT_EQ(l.peek("owner", 1, 60, 14), std::nullopt);
  EXPECT_EQ(l.peek("a", 1, 60, 14), 57u);
  EXPECT_EQ(l.peek("b", 1, 60, 14), 58u);
  // Stale keys go first, however many are young.
  EXPECT_EQ(l.hit("d", 1, 60, 71), std::nullopt);
  EXPECT_EQ(l.key_count(), 3u);
  EXPECT_EQ(l.peek("b", 1, 60, 71), 1u);
  EXPECT_EQ(l.peek("c", 1, 60, 71), 3u);
}

TEST(RateLimiter, PairAttempts) {
  RateLimiter l;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pair_attempt_limit(l, 5, "device", 1000 + i), std::nullopt);
  EXPECT_EQ(pair_attempt_limit(l, 5, "device", 1010), (RateRefusal{3590, true}));
  EXPECT_EQ(pair_attempt_limit(l, 5, "telegram:42", 1010), std::nullopt);
  EXPECT_EQ(l.peek("pair:device", 5, 3600, 1010), 3590u);
}

}  // namespace
}  // namespace qm::hub
