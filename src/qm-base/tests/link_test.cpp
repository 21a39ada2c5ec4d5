#include "qm-base/link.hpp"

#include "qm-base/task_group.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace qm::base;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace {

// A link's outside world: scripted dial outcomes, the statuses written, the pauses asked for. The
// pauses take no time: the clock is the script.
struct World {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> script;  // per dial: "fail:<why>", "up" (stays up), "hold" (up until stopped), "drop"
  std::size_t dials = 0;
  std::vector<std::string> statuses;
  std::vector<std::string> logged;
  std::vector<std::chrono::milliseconds> pauses;
  int hang_ups = 0;
  int held_ended = 0;  // "hold" dials that saw their stop

  LinkParts parts() {
    LinkParts p;
    p.name = "test";
    p.backoff = Backoff{1000ms, 30000ms, 2};
    p.cut_text = "off (cut)";
    p.failed = [](const LinkFailure& f) { return "down: " + f.why; };
    // When it failed and when it tries again are another test's.
    p.status = [this](std::string s) {
      for (std::string_view times : {"; failed at ", " (failed at "})
        if (auto at = s.find(times); at != std::string::npos) s.resize(at);
      note([&] { statuses.push_back(std::move(s)); });
    };
    p.log = [this](LinkChange, const std::string& line) { note([&] { logged.push_back(line); }); };
    p.hang_up = [this] { note([&] { ++hang_ups; }); };
    p.wait = [this](std::chrono::milliseconds pause, std::stop_token stop) {
      note([&] { pauses.push_back(pause); });
      return !stop.stop_requested();
    };
    p.dial = [this](LinkDial& d) -> LinkResult {
      std::string step;
      note([&] { step = dials < script.size() ? script[dials] : "hold"; ++dials; });
      if (step.starts_with("fail:")) return fail(step.substr(5));
      if (step.starts_with("ask:"))
        return unexpected(LinkFailure("asked", std::chrono::milliseconds(std::stoll(step.substr(4)))));
      if (step == "never") return unexpected(LinkFailure::lasting("refused"));
      d.up("up");
      if (step == "up") return {};
      if (step == "drop") return fail("dropped");
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait(lock, d.stop(), [] { return false; });
      note([&] { ++held_ended; });
      return {};
    };
    return p;
  }
  template <class F>
  void note(F f) {
    std::lock_guard lock(mu);
    f();
    changed.notify_all();
  }
  bool wait_for(const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 60s, done);
  }
};

TEST(Link, FailedDialsPauseLongerEachTimeUpToTheMost) {
  World w;
  w.script = {"fail:a", "fail:b", "fail:c", "fail:d", "fail:e", "fail:f", "fail:g", "up"};
  Link link(w.parts());
  link.start();
  ASSERT_TRUE(w.wait_for([&] { return w.dials == 8 && !w.statuses.empty() && w.statuses.back() == "up"; }));
  EXPECT_THAT(w.pauses, ElementsAre(1s, 2s, 4s, 8s, 16s, 30s, 30s));
  EXPECT_THAT(w.statuses, ElementsAre("down: a", "down: b", "down: c", "down: d", "down: e", "down: f", "down: g", "up"));
  EXPECT_TRUE(link.up());
  link.stop();
  EXPECT_EQ(w.hang_ups, 1);  // up at the stop: taken down
}

TEST(Link, AConnectionThatWasUpStartsTheBackOffAfresh) {
  World w;
  w.script = {"fail:x", "fail:x", "drop", "fail:x", "up"};
  Link link(w.parts());
  link.start();
  ASSERT_TRUE(w.wait_for([&] { return w.dials == 5 && w.statuses.back() == "up"; }));
  EXPECT_THAT(w.pauses, ElementsAre(1s, 2s, 1s, 2s));
}

TEST(Link, WithASettleTimeOnlyALongConnectionStartsTheBackOffAfresh) {
  World w;
  // A dial that drops is up 10 s (the clock moves in the dial); "drop" at 61 s is a long one.
  auto clock = std::make_shared<std::atomic<int64_t>>(0);
  w.script = {"fail:x", "drop", "fail:x", "long", "fail:x", "up"};
  LinkParts p = w.parts();
  p.settles_after = 60s;
  p.now = [clock] { return std::chrono::steady_clock::time_point(std::chrono::seconds(clock->load())); };
  p.thread = "dialler";
  auto dial = p.dial;
  p.dial = [&w, clock, dial](LinkDial& d) -> LinkResult {
    std::string step;
    w.note([&] { step = w.dials < w.script.size() ? w.script[w.dials] : "hold"; });
    if (step == "drop" || step == "long") {
      w.note([&] { ++w.dials; });
      d.up("up");
      *clock += step == "long" ? 61 : 60;  // 60 s exactly is not longer than 60 s
      return fail("dropped");
    }
    return dial(d);
  };
  Link link(std::move(p));
  link.start();
  ASSERT_TRUE(w.wait_for([&] { return w.dials == 6 && w.statuses.back() == "up"; }));
  EXPECT_THAT(w.pauses, ElementsAre(1s, 2s, 4s, 1s, 2s));
  EXPECT_THAT(task_inventory(), ::testing::Contains("dialler"));
}

TEST(Link, ACutStopsTheDiallingAndSetsItsStatusOnceAndUncutDialsAgain) {
  World w;
  w.script = {"fail:x", "hold"};
  Link link(w.parts());
  link.start();
  ASSERT_TRUE(w.wait_for([&] { return w.dials == 2 && w.statuses.back() == "up"; }));
  link.cut();
  link.cut();
  EXPECT_TRUE(link.is_cut());
  EXPECT_FALSE(link.up());
  EXPECT_THAT(w.statuses, ElementsAre("down: x", "up", "off (cut)"));
  EXPECT_EQ(w.hang_ups, 1);
  EXPECT_EQ(w.dials, 2u);  // no dial while cut

  link.uncut();
  ASSERT_TRUE(w.wait_for([&] { return w.dials == 3 && w.statuses.back() == "up"; }));
  link.stop();
  link.stop();
  EXPECT_EQ(w.hang_ups, 2);
  link.uncut();  // a stopped link stays stopped
  EXPECT_EQ(w.dials, 3u);
}

TEST(Link, WithoutABackOffItDialsOnceOnTheCallersThread) {
  World w;
  LinkParts parts = w.parts();
  parts.backoff.reset();
  w.script = {"fail:refused", "up"};
  Link link(std::move(parts));
  link.start();
  // Done by the time start returns, and not tried again.
  EXPECT_THAT(w.statuses, ElementsAre("down: refused"));
  EXPECT_EQ(w.dials, 1u);
  link.cut();
  link.uncut();
  EXPECT_THAT(w.statuses, ElementsAre("down: refused", "off (cut)", "up"));
  link.stop();
  EXPECT_EQ(w.hang_ups, 2);  // the cut's, and the stop's of a link that was up
}

TEST(Link, AnAskedPauseReplacesTheBackOffsAndALastingFailureEndsTheDialling) {
  World w;
  w.script = {"fail:x", "ask:5000", "ask:120000", "fail:x", "ask:0", "never"};
  LinkParts p = w.parts();
  p.failed = [](const LinkFailure& f) { return f.why; };
  // 13:40:02 on some day.
  p.wall_now = [] { return std::chrono::system_clock::time_point(std::chrono::hours(24 * 400) + 13h + 40min + 2s); };
  p.status = [&w](std::string s) { w.note([&] { w.statuses.push_back(std::move(s)); }); };
  Link link(std::move(p));
  link.start();
  ASSERT_TRUE(w.wait_for([&] { return w.statuses.size() == 6; }));
  // Asked pauses stand in for the back-off's, at most a minute; the back-off grows under them.
  EXPECT_THAT(w.pauses, ElementsAre(1s, 5s, 60s, 8s, 0s));
  // Each status says when the try failed and when the next one goes out.
  EXPECT_THAT(w.statuses, ElementsAre("x; failed at 13:40:02 UTC, trying again at 13:40:03 UTC",
                                      "asked; failed at 13:40:02 UTC, trying again at 13:40:07 UTC",
                                      "asked; failed at 13:40:02 UTC, trying again at 13:41:02 UTC",
                                      "x; failed at 13:40:02 UTC, trying again at 13:40:10 UTC",
                                      "asked; failed at 13:40:02 UTC, trying again at 13:40:02 UTC", "off: refused"));
  link.stop();
  EXPECT_EQ(w.dials, 6u);  // none after the lasting failure
  EXPECT_EQ(w.hang_ups, 0);
  const auto at = std::chrono::system_clock::time_point(23h + 59min + 59s);
  EXPECT_EQ(failed_status("late", LinkFailure("late"), 1500ms, at), "late; failed at 23:59:59 UTC, trying again at 00:00:01 UTC");
  EXPECT_EQ(failed_status("once", LinkFailure("once"), std::nullopt, at), "once (failed at 23:59:59 UTC)");
}

// One line at each change: up, down (the first failure of a run only), back, off; none for the
// failures in between, none doubled.
TEST(Link, TheLogSaysEachChangeOfStateOnce) {
  World w;
  w.script = {"fail:a", "fail:b", "drop", "fail:c", "fail:d", "drop", "never"};
  Link link(w.parts());
  link.start();
  ASSERT_TRUE(w.wait_for([&] { return w.dials == 7 && w.statuses.back() == "off: down: refused"; }));
  EXPECT_THAT(w.logged, ElementsAre("test is down: down: a; trying again in 1 s", "test is up: up",
                                    "test is down: down: dropped; trying again in 1 s",
                                    "test is back: up", "test is down: down: dropped; trying again in 1 s",
                                    "test is off: down: refused"));
  link.stop();

  // After a cut, the next dial that gets through is "up" again; a cut itself is the owner's act.
  World v;
  v.script = {"up", "up"};
  Link again(v.parts());
  again.start();
  ASSERT_TRUE(v.wait_for([&] { return v.dials == 1; }));
  again.cut();
  again.uncut();
  ASSERT_TRUE(v.wait_for([&] { return v.dials == 2 && v.statuses.back() == "up"; }));
  EXPECT_THAT(v.logged, ElementsAre("test is up: up", "test is up: up"));
  again.stop();
}

// The same report kept up by a part of its own (a poller that retries between dials) speaks alike.
TEST(Link, AReportSharedWithAPollerLogsOnlyItsChanges) {
  std::vector<std::string> statuses, logged;
  LinkReport report(
      "chat", [&](std::string s) { statuses.push_back(std::move(s)); },
      [&](LinkChange, const std::string& line) { logged.push_back(line); },
      [] { return std::chrono::system_clock::time_point(9h); });
  report.up("polling");
  for (int i = 0; i < 3; ++i) (void)report.failed("unreachable", LinkFailure("unreachable"), 2s);
  report.up("polling");
  report.up("polling");
  (void)report.failed("refused", LinkFailure::lasting("refused"), std::nullopt);
  (void)report.failed("refused", LinkFailure::lasting("refused"), std::nullopt);
  EXPECT_THAT(logged, ElementsAre("chat is up: polling", "chat is down: unreachable; trying again in 2 s",
                                  "chat is back: polling", "chat is off: refused"));
  EXPECT_EQ(statuses.size(), 8u);
  EXPECT_EQ(statuses[1], "unreachable; failed at 09:00:00 UTC, trying again at 09:00:02 UTC");
  EXPECT_EQ(statuses.back(), "off: refused");
}

TEST(Link, AStopAskedOfSeveralLinksEndsTheirDialsTogether) {
  World a, b;
  a.script = {"hold"};
  b.script = {"hold"};
  Link first(a.parts()), second(b.parts());
  first.start();
  second.start();
  ASSERT_TRUE(a.wait_for([&] { return a.dials == 1 && !a.statuses.empty(); }));
  ASSERT_TRUE(b.wait_for([&] { return b.dials == 1 && !b.statuses.empty(); }));
  first.request_stop();
  second.request_stop();
  // Both held dials end before either link is stopped.
  ASSERT_TRUE(a.wait_for([&] { return a.held_ended == 1; }));
  ASSERT_TRUE(b.wait_for([&] { return b.held_ended == 1; }));
  first.stop();
  second.stop();
  EXPECT_EQ(a.hang_ups, 1);
  EXPECT_EQ(b.hang_ups, 1);
}

TEST(Link, TheRealWaitEndsAtTheStop) {
  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(wait_unless_stopped(std::chrono::hours(1), stop.get_token()));
  EXPECT_TRUE(wait_unless_stopped(1ms, std::stop_token()));
}

}  // namespace
