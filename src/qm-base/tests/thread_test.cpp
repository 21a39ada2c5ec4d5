#include "qm-base/thread.hpp"

#include <sched.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

using namespace qm::base;
using namespace std::chrono_literals;

namespace {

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
  EXPECT_EQ(::syscall(SYS_sched_getattr, 0, &a, sizeof a, 0), 0);
  return a;
}

// Turns of one's own length arrived with Linux 6.12.
bool kernel_keeps_turns() {
  utsname u{};
  int major = 0;
  int minor = 0;
  return ::uname(&u) == 0 && std::sscanf(u.release, "%d.%d", &major, &minor) == 2 &&
         (major > 6 || (major == 6 && minor >= 12));
}

template <typename F>
void on_thread(F f) {
  std::thread t(f);
  t.join();
}

}  // namespace

TEST(ShortTurns, TheCallingThreadAloneGetsThemAndTheKernelFloorHolds) {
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
      EXPECT_EQ(a.runtime, c.kept_ns);
    });
  }
  EXPECT_EQ(read_attr().runtime, before);
}

TEST(ShortTurns, AThreadNotScheduledByItsShareIsLeftAlone) {
  on_thread([] {
    sched_param none{};
    ASSERT_EQ(::sched_setscheduler(0, SCHED_IDLE, &none), 0);
    EXPECT_FALSE(request_short_turns(100us));
    EXPECT_EQ(read_attr().policy, static_cast<std::uint32_t>(SCHED_IDLE));
  });
}

TEST(ShortTurns, NicenessIsKept) {
  on_thread([] {
    ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 7), 0);
    (void)request_short_turns(100us);
    EXPECT_EQ(read_attr().nice, 7);
  });
}
