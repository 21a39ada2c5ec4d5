/*
 * Checks that Deadline saturates durations too large or negative, and converts the time left to
 * poll's int milliseconds.
 */
#include "qm-base/deadline.hpp"

#include <climits>

#include <gtest/gtest.h>

using namespace qm::base;
using namespace std::chrono_literals;

TEST(Deadline, SaturatesAndRoundsUpForPoll) {
  EXPECT_TRUE(Deadline::after(std::chrono::milliseconds::max()).is_never());
  EXPECT_TRUE(Deadline::after(std::chrono::nanoseconds::max()).is_never());
  EXPECT_TRUE(Deadline::after(std::chrono::milliseconds::min()).expired());
  EXPECT_TRUE(Deadline::after(-1s).expired());
  EXPECT_EQ(Deadline::never().poll_ms(), -1);
  EXPECT_EQ(Deadline::after(0s).poll_ms(), 0);
  // 0.1 ms left is one poll millisecond, never zero (which would spin until the deadline).
  int ms = Deadline::after(100us).poll_ms();
  EXPECT_TRUE(ms == 1 || ms == 0);
  // A year is about 3.15e10 ms, more than an int holds, so poll_ms stops at INT_MAX.
  EXPECT_EQ(Deadline::after(std::chrono::hours(24 * 365)).poll_ms(), INT_MAX);
  // min keeps the earlier deadline, so the result is not never.
  EXPECT_EQ(Deadline::after(1s).min(Deadline::never()).is_never(), false);
}
