#include "qm-base/fd.hpp"

#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include "timing.hpp"

using namespace qm::base;
using namespace std::chrono_literals;

namespace {

// A pipe holding `bytes`, its write end closed.
UniqueFd pipe_with(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  EXPECT_TRUE(write_all(write_end.get(), bytes));
  return read_end;
}

}  // namespace

TEST(Fd, ReadAllRefusesWhatReadPrefixCuts) {
  const std::string text(60000, 'x');  // fits in a pipe's buffer
  struct Case {
    std::size_t limit;
    int all_err;  // 0: the whole text is read
    std::size_t prefix_size;
  };
  for (Case c : {Case{80000, 0, 60000}, Case{60000, 0, 60000}, Case{59999, EFBIG, 59999}, Case{10, EFBIG, 10},
                 Case{0, EFBIG, 0}}) {
    SCOPED_TRACE(c.limit);
    auto all = read_all(pipe_with(text).get(), c.limit);
    if (c.all_err == 0) {
      ASSERT_TRUE(all);
      EXPECT_EQ(*all, text);
    } else {
      ASSERT_FALSE(all);
      EXPECT_EQ(all.error().code, c.all_err);
    }
    auto prefix = read_prefix(pipe_with(text).get(), c.limit);
    ASSERT_TRUE(prefix);
    EXPECT_EQ(*prefix, text.substr(0, c.prefix_size));
  }
}

TEST(Fd, ReadPrefixOfANonBlockingPipeWaitsUntilTheDeadline) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  ASSERT_TRUE(set_nonblocking(read_end.get(), true));
  ASSERT_TRUE(write_all(write_end.get(), "abc"));
  auto got = read_prefix(read_end.get(), 10, Deadline::after(std::chrono::milliseconds(50)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, EAGAIN);
}

namespace {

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
      ASSERT_TRUE(write_all(p.b.get(), piece));
      std::this_thread::sleep_for(5ms);
    }
  });
  auto r = read_exact(p.a.get(), 11, Deadline::after(5s));
  writer.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "hello world");
  EXPECT_EQ(read_exact(p.a.get(), 1, Deadline::after(5s)), "!");
  EXPECT_EQ(read_exact(p.a.get(), 0, Deadline::after(0s)), "");
}

TEST(Fd, ReadExactStopsAtTheEndOfTheStreamOrTheDeadline) {
  {
    Pair p;
    ASSERT_TRUE(write_all(p.b.get(), "abc"));
    p.b.reset();
    auto r = read_exact(p.a.get(), 10, Deadline::after(5s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ENODATA);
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
    auto r = read_exact(p.a.get(), 1000, Deadline::after(200ms));
    auto took = std::chrono::steady_clock::now() - t0;
    stop = true;
    dripper.join();
    // Read byte by byte with a fresh wait each, it would have ended well (after 20 s).
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, EAGAIN);
    EXPECT_LT(took, qm::testing::kLateness);
  }
}

// Waits on `p.a` for what a thread writes to (or closes) `p.b` after `answer_after`.
OsResult<void> wait_for_answer(Pair& p, std::chrono::microseconds awake,
                               std::optional<std::chrono::milliseconds> answer_after, bool close_instead,
                               Deadline deadline) {
  std::thread peer;
  if (answer_after) {
    peer = std::thread([&p, after = *answer_after, close_instead] {
      std::this_thread::sleep_for(after);
      if (close_instead)
        p.b.reset();
      else
        (void)write_all(p.b.get(), "answer\n");
    });
  }
  auto r = wait_ready_awake_first(p.a.get(), POLLIN, awake, deadline);
  if (peer.joinable()) peer.join();
  return r;
}

}  // namespace

TEST(Fd, WaitReadyAwakeFirstEndsAtTheAnswerOrTheDeadline) {
  struct Case {
    const char* what;
    std::chrono::microseconds awake;
    std::optional<std::chrono::milliseconds> answer_after;
    bool close_instead;
    std::chrono::milliseconds deadline;
    int err;  // 0: ready
  };
  for (const Case& c : {
           Case{"answered while watched", 60s, 5ms, false, 60s, 0},
           Case{"answered after the watch, while asleep", 1ms, 50ms, false, 60s, 0},
           Case{"the peer hangs up while watched", 60s, 5ms, true, 60s, 0},
           Case{"no answer: the deadline ends a longer watch", 1h, std::nullopt, false, 30ms, EAGAIN},
           Case{"no answer, no watch", 0us, std::nullopt, false, 10ms, EAGAIN},
       }) {
    SCOPED_TRACE(c.what);
    Pair p;
    auto t0 = std::chrono::steady_clock::now();
    auto r = wait_for_answer(p, c.awake, c.answer_after, c.close_instead, Deadline::after(c.deadline));
    auto took = std::chrono::steady_clock::now() - t0;
    if (c.err == 0) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, c.err);
    }
    EXPECT_LT(took, c.deadline + qm::testing::kLateness);
  }
}

// Watching awake on the only processor the thread may use would take it from the peer: the
// wait sleeps at once, so it spends little of the time it waits on the processor.
TEST(Fd, WaitReadyAwakeFirstSleepsWhenOnlyOneProcessorIsLeft) {
  Pair p;
  double cpu = 0;
  std::chrono::steady_clock::duration waited{};
  std::thread waiter([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const double cpu0 = qm::testing::thread_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_for_answer(p, 1h, 200ms, false, Deadline::after(60s)));
    waited = std::chrono::steady_clock::now() - t0;
    cpu = qm::testing::thread_cpu_seconds() - cpu0;
  });
  waiter.join();
  // A watch would have spent most of the 200 ms on the processor.
  EXPECT_LT(cpu, std::chrono::duration<double>(waited).count() / 2);
}

TEST(Fd, ReadExactPiecesHandsOnTheStreamInBoundedPieces) {
  Pair p;
  std::string sent(200000, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7);
  std::thread writer([&] { (void)write_all(p.b.get(), sent + "rest"); });
  std::string got;
  std::size_t largest = 0;
  auto r = read_exact_pieces(p.a.get(), sent.size(), Deadline::after(5s), 1s, [&](std::string_view piece) {
    largest = std::max(largest, piece.size());
    got.append(piece);
    return true;
  });
  writer.join();
  ASSERT_TRUE(r);
  EXPECT_TRUE(got == sent);
  EXPECT_LE(largest, 65536u);
  EXPECT_EQ(read_exact(p.a.get(), 4, Deadline::after(1s)), "rest");

  // The taker can stop the read; nothing at all is asked of it for no bytes.
  ASSERT_TRUE(write_all(p.b.get(), "abc"));
  EXPECT_EQ(read_exact_pieces(p.a.get(), 3, Deadline::after(1s), 1s, [](std::string_view) { return false; })
                .error()
                .code,
            ECANCELED);
  int calls = 0;
  EXPECT_TRUE(read_exact_pieces(p.a.get(), 0, Deadline::after(0s), 0ms, [&](std::string_view) { return ++calls, true; }));
  EXPECT_EQ(calls, 0);

  // A peer that goes quiet is let go after the idle wait, long before the deadline.
  ASSERT_TRUE(write_all(p.b.get(), "x"));
  auto t0 = std::chrono::steady_clock::now();
  auto stalled = read_exact_pieces(p.a.get(), 10, Deadline::after(30s), 100ms, [](std::string_view) { return true; });
  EXPECT_EQ(stalled.error().code, EAGAIN);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms + qm::testing::kLateness);
  p.b.reset();
  EXPECT_EQ(read_exact_pieces(p.a.get(), 10, Deadline::after(5s), 1s, [](std::string_view) { return true; }).error().code,
            ENODATA);
}
