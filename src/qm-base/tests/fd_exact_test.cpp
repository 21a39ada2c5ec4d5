/*
 * Tests read_exact over a UNIX socket pair: it gathers an exact count across several writes,
 * leaves later bytes for the next read, and ends with ENODATA and the partial bytes at end of
 * stream, or with EAGAIN at its deadline.
 */
#include "qm-base/fd.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

using namespace qm::base;
using namespace std::chrono_literals;

namespace {

// Both connected ends are closed by their UniqueFd when the Pair goes.
struct Pair {
  UniqueFd a, b;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
};

TEST(Fd, ReadExactGathersPiecesAndLeavesTheRest) {
  Pair p;
  std::thread writer([&] {
    for (std::string_view piece : {"he", "llo", " wor", "ld!"}) {
      ASSERT_EQ(write_all(p.b.get(), piece), 0);
      std::this_thread::sleep_for(5ms);
    }
  });
  ReadAll r = read_exact(p.a.get(), 11, Deadline::after(5s));
  writer.join();
  EXPECT_EQ(r.err, 0);
  EXPECT_EQ(r.bytes, "hello world");
  // The trailing "!" stayed unread, since the first call asked for exactly 11 bytes.
  EXPECT_EQ(read_exact(p.a.get(), 1, Deadline::after(5s)).bytes, "!");
  // Zero bytes succeed even with a deadline that has already passed.
  EXPECT_EQ(read_exact(p.a.get(), 0, Deadline::after(0s)).err, 0);
}

TEST(Fd, ReadExactStopsAtTheEndOfTheStreamOrTheDeadline) {
  {
    Pair p;
    ASSERT_EQ(write_all(p.b.get(), "abc"), 0);
    // Closing the writing end gives the reader end of stream after "abc".
    p.b.reset();
    ReadAll r = read_exact(p.a.get(), 10, Deadline::after(5s));
    EXPECT_EQ(r.err, ENODATA);
    EXPECT_EQ(r.bytes, "abc");
  }
  {
    // A peer that sends a byte now and then cannot stretch the wait past the one deadline.
    Pair p;
    std::atomic<bool> stop{false};
    std::thread dripper([&] {
      while (!stop) {
        (void)write_all(p.b.get(), "x");
        std::this_thread::sleep_for(20ms);
      }
    });
    auto t0 = std::chrono::steady_clock::now();
    // At one byte per 20 ms, 1000 bytes would take 20 s; the 200 ms deadline has to end the read.
    ReadAll r = read_exact(p.a.get(), 1000, Deadline::after(200ms));
    auto took = std::chrono::steady_clock::now() - t0;
    stop = true;
    dripper.join();
    EXPECT_EQ(r.err, EAGAIN);
    EXPECT_LT(r.bytes.size(), 1000u);
    EXPECT_LT(took, 2s);
  }
}

}  // namespace
