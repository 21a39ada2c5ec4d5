/*
 * Exercises two Linux scheduling helpers. request_short_turns asks for a shorter time slice for
 * the calling thread only. processor_ticks sums /proc/stat-style counters over a chosen processor
 * set, and SpareProcessors looks at processor use over time. Each test that changes scheduling
 * runs on a fresh std::thread through on_thread, so policy, niceness and affinity changes end with
 * that thread and never reach the runner's own thread.
 */
#include "qm-base/thread.hpp"

#include <sched.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace qm::base;
using namespace std::chrono_literals;

namespace {

// sched_getattr writes straight into this struct, so field order and widths must match the
// kernel's sched_attr.
struct Attr {
  std::uint32_t size, policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime, deadline, period;
  std::uint32_t util_min, util_max;
};

Attr read_attr() {
  Attr a{};
  // Pid 0 is the calling thread and flags must be 0. EXPECT rather than ASSERT lets the function
  // still return the zeroed Attr if the call fails.
  EXPECT_EQ(::syscall(SYS_sched_getattr, 0, &a, sizeof a, 0), 0);
  return a;
}

// Turns of one's own length arrived with Linux 6.12.
bool kernel_keeps_turns() {
  // Only the first two numbers of the release are read, so "6.12.3" gives 6 and 12 and passes,
  // while "6.11" fails. A release that cannot be read counts as an old kernel.
  utsname u{};
  int major = 0;
  int minor = 0;
  return ::uname(&u) == 0 && std::sscanf(u.release, "%d.%d", &major, &minor) == 2 &&
         (major > 6 || (major == 6 && minor >= 12));
}

template <typename F>
void on_thread(F f) {
  // The thread is joined before returning, so references captured by f stay valid and each test's
  // expectations finish in order.
  std::thread t(f);
  t.join();
}

}  // namespace

TEST(ShortTurns, TheCallingThreadAloneGetsThemAndTheKernelFloorHolds) {
  // This is read on the runner's thread, to show at the end that the per-thread requests never
  // touched it.
  const std::uint64_t before = read_attr().runtime;
  struct Case {
    std::chrono::microseconds asked;
    std::uint64_t kept_ns;
  };
  // Below 0.1 ms the kernel keeps its floor.
  for (const Case c : {Case{250us, 250000}, Case{10us, 100000}}) {
    on_thread([&] {
      const bool kept = request_short_turns(c.asked);
      if (!kernel_keeps_turns()) {
        EXPECT_FALSE(kept);
        return;
      }
      EXPECT_TRUE(kept);
      const Attr a = read_attr();
      EXPECT_EQ(a.policy, static_cast<std::uint32_t>(SCHED_OTHER));
      // The kept slice reads back in nanoseconds: 250 µs comes back as 250000, while 10 µs is
      // raised to the 100000 floor.
      EXPECT_EQ(a.runtime, c.kept_ns);
    });
  }
  EXPECT_EQ(read_attr().runtime, before);
}

TEST(ShortTurns, AThreadNotScheduledByItsShareIsLeftAlone) {
  on_thread([] {
    sched_param none{};
    // SCHED_IDLE needs a zero priority. The thread is then outside share-based scheduling, so the
    // request must fail and leave the policy as it was.
    ASSERT_EQ(::sched_setscheduler(0, SCHED_IDLE, &none), 0);
    EXPECT_FALSE(request_short_turns(100us));
    EXPECT_EQ(read_attr().policy, static_cast<std::uint32_t>(SCHED_IDLE));
  });
}

TEST(ShortTurns, NicenessIsKept) {
  on_thread([] {
    // On Linux, setpriority with a thread id changes that thread alone, and the value 7 must
    // survive the request.
    ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 7), 0);
    (void)request_short_turns(100us);
    EXPECT_EQ(read_attr().nice, 7);
  });
}

// Idle is the idle plus iowait columns, and total is the first eight columns. cpu0 gives 100+1 =
// 101 and 10+10+100+1 = 121, and cpu1 gives 202 and 20+1+20+200+2+3+4+5 = 255. The aggregate cpu
// line, cpufreq, intr and the unterminated trailing cpu2 add nothing, or {1, 2} would exceed
// 202+303.
TEST(SpareProcessors, TicksAreSummedOverTheChosenProcessorsOnly) {
  const std::string stat =
      "cpu  100 0 100 1000 10 0 0 0 0 0\n"
      "cpu0 10 0 10 100 1 0 0 0 0 0\n"
      "cpu1 20 1 20 200 2 3 4 5 0 0\n"
      "cpu2 30 0 30 300 3 0 0 0 0 0\n"
      "cpu3 40 0 40\n"  // cut short: counts as no processor
      "cpu99999 1 1 1 1 1 1 1 1 0 0\n"
      "cpufreq 1 2 3 4 5 6 7 8\n"
      "intr 12345 1 2 3\n"
      "cpu2";  // no line end
  cpu_set_t set;
  struct Case {
    std::vector<int> processors;
    std::uint64_t idle;
    std::uint64_t total;
  };
  const Case cases[] = {
      {{0}, 101, 121},
      {{1, 2}, 202 + 303, 255 + 363},
      {{3}, 0, 0},
      {{}, 0, 0},
  };
  for (const Case& c : cases) {
    CPU_ZERO(&set);
    for (int p : c.processors) CPU_SET(p, &set);
    const ProcessorTicks t = processor_ticks(stat, set);
    // The streamed size only labels which case failed.
    EXPECT_EQ(t.idle, c.idle) << c.processors.size();
    EXPECT_EQ(t.total, c.total) << c.processors.size();
  }
}

TEST(SpareProcessors, AProcessorKeptBusyIsNotSpareAndAChangedSetStartsAfresh) {
  on_thread([] {
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // Pinning to the lowest allowed processor means the spin below keeps exactly that one
    // processor busy.
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    // The test expects the first look after construction to yield a value, so the spin between
    // them is the interval measured.
    SpareProcessors spare;
    // The look from this thread, spinning on its only processor, sees it in use throughout.
    const auto until = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < until) {
    }
    const std::optional<double> busy = spare.look();
    ASSERT_TRUE(busy.has_value());
    EXPECT_GE(*busy, 0.0);
    // The result is an amount of spare processor, so the one kept busy must show under a quarter.
    EXPECT_LT(*busy, 0.25);
    if (CPU_COUNT(&all) > 1) {
      ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
      // Restoring the wider affinity changes the set being watched, so the next look yields
      // nothing instead of comparing across sets.
      EXPECT_FALSE(spare.look().has_value());
      std::this_thread::sleep_for(100ms);
      const std::optional<double> after = spare.look();
      ASSERT_TRUE(after.has_value());
      // Once a fresh reading is taken, the spare amount can be at most the number of processors
      // allowed.
      EXPECT_LE(*after, CPU_COUNT(&all));
    }
  });
}
