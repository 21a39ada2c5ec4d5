// qm-desktop's notification and stop hooks against a real hub: the pane event reaches the hub,
// which raises the alert for the pane whose session it names.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "fake_app.hpp"
#include "hub_process.hpp"
#include "qm-base/subprocess.hpp"

namespace qm::hub::testing {
namespace {

using namespace std::chrono_literals;
using qm::testing::FakeApp;
using qm::testing::FakeReply;

int run_hook(const HubHome& h, const std::string& event, const std::string& input) {
  qm::base::RunSpec job;
  job.spawn.argv = {QM_DESKTOP_BIN, "hook", event};
  job.spawn.env = h.env({"QM_SESSION_ID=s-7", "HOME=" + h.home});
  job.write_stdin = true;
  job.stdin_bytes = input;
  job.deadline = qm::base::Deadline::after(20s);
  auto done = qm::base::run(job);
  return done && done->status.exited() ? done->status.code : -1;
}

bool audited(const HubHome& h, const std::string& kind) {
  for (int i = 0; i < 100; ++i) {
    auto kinds = h.audit_kinds();
    if (std::ranges::find(kinds, kind) != kinds.end()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(DesktopHook, ThePaneEventRaisesTheAlert) {
  HubHome h;
  ASSERT_EQ(::mkdir(h.runtime.c_str(), 0700), 0);
  // The terminal application knows the pane of session s-7.
  FakeApp app(h.runtime + "/quellmark.sock");
  app.reply(FakeReply::line(R"({"ok":true,"data":[{"id":3,"title":"build","session":"s-7"}]})"));
  HubProcess hub(h);
  ASSERT_TRUE(hub.wait_listening()) << hub.err();

  EXPECT_EQ(run_hook(h, "notification", R"({"message":"Claude needs your permission"})"), 0);
  EXPECT_TRUE(audited(h, "pane.event"));
  EXPECT_EQ(run_hook(h, "stop", "not json"), 0);
  auto kinds = h.audit_kinds();
  EXPECT_EQ(std::ranges::count(kinds, "pane.event"), 2);
  EXPECT_EQ(std::ranges::count(kinds, "pane.event.ignored"), 0);
}

}  // namespace
}  // namespace qm::hub::testing
