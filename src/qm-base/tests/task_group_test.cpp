/*
 * Exercises TaskGroup, which runs each started body on a thread of its own with a std::stop_token,
 * and whose start returns 0 or EAGAIN. Destruction and join ask every task to stop and wait up to
 * the group's deadline. Tasks still running at that point are named in a line sent to the sink
 * installed by set_task_report. Reports captures those lines for one test, and thread counts show
 * that joined threads are gone.
 */
#include "qm-base/task_group.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"

using namespace qm::base;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// Collects what groups report for the length of a test.
struct Reports {
  Reports() {
    // set_task_report returns the sink it replaced, and the destructor restores it so that later
    // tests report where they did before. The lock keeps all() from reading the vector while a
    // line is being appended.
    previous = set_task_report([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
  }
  ~Reports() { set_task_report(std::move(previous)); }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
  TaskReport previous;
};

TEST(TaskGroup, DestructionAsksEveryTaskToStopAndJoinsThem) {
  Reports reports;
  const std::size_t before = qm::testing::thread_count();
  auto ended = std::make_shared<std::atomic<int>>(0);
  {
    TaskGroup group("waiters");
    for (int i = 0; i < 4; ++i)
      ASSERT_EQ(group.start("waiter", [ended](std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
        ++*ended;
      }), 0);
    EXPECT_EQ(group.running(), 4u);
  }
  // Joined, not merely told: every body has returned and its thread is gone.
  EXPECT_EQ(ended->load(), 4);
  EXPECT_LE(qm::testing::thread_count(), before);
  EXPECT_THAT(reports.all(), IsEmpty());
}

TEST(TaskGroup, ATaskThatIgnoresTheStopIsNamedAtTheDeadline) {
  Reports reports;
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto gone = std::make_shared<std::atomic<bool>>(false);
  {
    // The third option field is the wait at destruction, as the expected "did not end within 50
    // ms" report shows.
    TaskGroup group("stubborn", TaskGroupOptions{0, 0, 50ms});
    ASSERT_EQ(group.start("obedient", [](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    }), 0);
    // deaf ignores its stop token, so destruction gives up on it after 50 ms and leaves its thread
    // running. release and gone are shared pointers because this body outlives the test's scope.
    ASSERT_EQ(group.start("deaf", [release, gone](std::stop_token) {
      while (!release->load()) std::this_thread::sleep_for(1ms);
      gone->store(true);
    }), 0);
  }
  EXPECT_THAT(reports.all(), ElementsAre(HasSubstr("stubborn: did not end within 50 ms: deaf")));
  release->store(true);  // the task let go still ends on its own, holding only the group's state
  // Polls for up to about 60 s for the abandoned body to finish once it has been released.
  for (int i = 0; i < 60000 && !gone->load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(gone->load());
}

TEST(TaskGroup, AThousandShortTasksLeaveNoThreadBehind) {
  const std::size_t before = qm::testing::thread_count();
  std::atomic<int> ran{0};
  TaskGroup group("short");
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(group.start("short", [&ran](std::stop_token) { ++ran; }), 0);
  EXPECT_THAT(group.join(Deadline::after(60s)), IsEmpty());
  EXPECT_EQ(ran.load(), 1000);
  EXPECT_EQ(group.running(), 0u);
  // At most as many as before: a thread an earlier test let go may have ended meanwhile.
  EXPECT_LE(qm::testing::thread_count(), before);
}

TEST(TaskGroup, TheLimitBoundsTasksRunningAtOnceAndAStoppedGroupStartsNothing) {
  std::atomic<bool> release{false};
  // A limit of 2: while both held bodies run, the third start returns EAGAIN and its body is never
  // run, which dropped_unrun confirms at the end.
  TaskGroup group("bounded", TaskGroupOptions{2, 0, 5000ms});
  auto hold = [&release](std::stop_token) {
    while (!release.load()) std::this_thread::sleep_for(1ms);
  };
  EXPECT_EQ(group.start("held", hold), 0);
  EXPECT_EQ(group.start("held", hold), 0);
  bool dropped_unrun = true;
  EXPECT_EQ(group.start("third", [&](std::stop_token) { dropped_unrun = false; }), EAGAIN);
  release = true;
  EXPECT_THAT(group.join(Deadline::after(60s)), IsEmpty());
  EXPECT_EQ(group.start("again", [](std::stop_token) {}), 0);  // room again once they ended
  // Once stop has been requested, start refuses with EAGAIN even though no task is running.
  group.request_stop();
  EXPECT_EQ(group.start("late", [&](std::stop_token) { dropped_unrun = false; }), EAGAIN);
  EXPECT_THAT(group.join(Deadline::after(60s)), IsEmpty());
  EXPECT_TRUE(dropped_unrun);
}

TEST(TaskGroup, ATaskThatEndsItsOwnGroupDoesNotWaitForItself) {
  Reports reports;
  // The group is reachable only through a shared unique_ptr that the task captures. Resetting it
  // inside the task destroys the group on that task's own thread, which must neither deadlock nor
  // report the task as not ended.
  auto owner = std::make_shared<std::unique_ptr<TaskGroup>>(std::make_unique<TaskGroup>("self"));
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  ASSERT_EQ((*owner)->start("self-ending", [&, owner](std::stop_token) {
    owner->reset();  // the owner's last reference goes on the group's own task
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }), 0);
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return done; }));
  EXPECT_THAT(reports.all(), IsEmpty());
}

TEST(TaskGroup, TheInventoryNamesTheTasksStarted) {
  TaskGroup group("named");
  ASSERT_EQ(group.start("inventory-probe", [](std::stop_token) {}), 0);
  // task_inventory lists the names under which tasks were started.
  EXPECT_THAT(task_inventory(), ::testing::Contains("inventory-probe"));
}

}  // namespace
