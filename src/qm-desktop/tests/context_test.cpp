// The context command: window facts within the budget, the screenshot within max(budget, 4 s),
// written scaled, 0600, with its parents made; and the real program on Xvfb, with the GTK demo
// window in an accessibility session, and with an X server that does not answer.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "atspi_env.hpp"
#include "desktop_process.hpp"
#include "qm-proto/json_reader.hpp"
#include "qm-desktop/context.hpp"
#include "qm-desktop/image.hpp"
#include "server_fixture.hpp"
#include "test_support.hpp"
#include "xvfb.hpp"
#include "timing.hpp"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ScriptedWindows;

// One picture, after a pause.
class SlowCapture final : public ScreenCapture {
 public:
  // Each capture() sleeps for the delay and then returns the same picture, standing in for a slow
  // screen grab.
  SlowCapture(Image picture, std::chrono::milliseconds delay) : picture_(std::move(picture)), delay_(delay) {}
  std::string name() const override { return "slow"; }
  base::Result<Image> capture() override {
    std::this_thread::sleep_for(delay_);
    return picture_;
  }

 private:
  Image picture_;
  std::chrono::milliseconds delay_;
};

// An active window that comes late.
class LateWindows final : public WindowsBackend {
 public:
  // list() and focus() answer at once, and only active() sleeps, so only the active-window lookup
  // runs against the budget.
  LateWindows(WindowInfo window, std::chrono::milliseconds delay) : window_(std::move(window)), delay_(delay) {}
  std::string name() const override { return "late"; }
  base::Result<std::vector<WindowInfo>> list() override { return std::vector<WindowInfo>{window_}; }
  base::Result<void> focus(const std::string&) override { return {}; }
  base::Result<std::optional<WindowInfo>> active() override {
    std::this_thread::sleep_for(delay_);
    return std::optional<WindowInfo>(window_);
  }

 private:
  WindowInfo window_;
  std::chrono::milliseconds delay_;
};

WindowInfo window(std::string title, std::string app) {
  return WindowInfo{"w9", std::move(title), std::move(app), "scripted", 1, std::nullopt, true};
}

// Keeps the permission and special bits (07777). A failed stat gives 0, so a missing file fails
// any 0600 check.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// With no capture and no path, the report holds the active window's title and app and a null
// screenshot.
TEST(RunContext, TheActiveWindowOrTheFocusedAccessibleOne) {
  auto a11y = fake_tree();
  auto windows = std::make_shared<ScriptedWindows>(std::vector<WindowInfo>{window("Editor", "gedit")});
  EXPECT_EQ(run_context(windows, a11y, nullptr, std::nullopt, 1500ms),
            (ContextReport{"Editor", "gedit", std::nullopt}));
  // Blank titles and names count as missing.
  windows->set_windows({window("   ", "gedit")});
  EXPECT_EQ(run_context(windows, a11y, nullptr, std::nullopt, 1500ms), (ContextReport{std::nullopt, "gedit", {}}));
  windows->set_windows({window("Editor", "\u3000\t")});
  EXPECT_EQ(run_context(windows, a11y, nullptr, std::nullopt, 1500ms), (ContextReport{"Editor", std::nullopt, {}}));
  // No active window: the accessibility bus's focused window answers.
  windows->set_windows({});
  auto from_tree = run_context(windows, a11y, nullptr, std::nullopt, 1500ms);
  ASSERT_TRUE(from_tree.title);
  EXPECT_EQ(from_tree.title, a11y->windows()->front().title);
  // When both backends fail, every field is null and no error is raised.
  windows->set_failure("no window manager");
  EXPECT_EQ(run_context(windows, std::make_shared<NoAccessibility>("no bus"), nullptr, std::nullopt, 1500ms),
            ContextReport{});
}

// The path's parents a/b do not exist yet and must be created. 1280x800 is kept as is, while
// 2560x1440 comes back as 1920x1080, with the width cut to 1920 and the 16:9 shape kept.
TEST(RunContext, TheScreenshotIsScaledWrittenPrivateWithItsParentsMade) {
  qm::testing::TempDir dir;
  auto windows = std::make_shared<ScriptedWindows>(std::vector<WindowInfo>{window("Editor", "gedit")});
  auto a11y = std::make_shared<NoAccessibility>("no bus");
  struct Case {
    std::uint32_t width, height, want_width, want_height;
  } cases[] = {{1280, 800, 1280, 800}, {2560, 1440, 1920, 1080}};
  for (const auto& c : cases) {
    const std::string path = dir / ("a/b/shot" + std::to_string(c.width) + ".png");
    auto capture = std::make_shared<SlowCapture>(filled_image(c.width, c.height, 0x1E140A), 0ms);
    auto report = run_context(windows, a11y, capture, path, 1500ms);
    EXPECT_EQ(report, (ContextReport{"Editor", "gedit", path}));
    auto picture = decode_png(qm::testing::read_file(path));
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(picture->width, c.want_width);
    EXPECT_EQ(picture->height, c.want_height);
    EXPECT_EQ(mode_of(path), 0600u);
  }
  // A path that cannot be written: null, nothing else.
  auto capture = std::make_shared<SlowCapture>(filled_image(64, 64, 0), 0ms);
  // "plain" is a regular file, so plain/shot.png cannot be created, and the temp dir itself is a
  // directory. Both fail with only the screenshot null.
  qm::testing::write_file(dir / "plain", "");
  for (const std::string& bad : {dir / "plain/shot.png", dir.path()}) {
    EXPECT_EQ(run_context(windows, a11y, capture, bad, 100ms), (ContextReport{"Editor", "gedit", std::nullopt})) << bad;
  }
  // Without a path there is no capture at all.
  EXPECT_EQ(run_context(windows, a11y, capture, std::nullopt, 100ms).screenshot, std::nullopt);
}

// With budget 0, the 2-second window lookup is dropped at once, but the 1.5 s capture is waited
// for because the screenshot gets max(budget, 4 s). The 1.4 to 1.5 s bound shows run_context does
// not wait for the window thread.
TEST(RunContext, ABudgetOfZeroGivesUpOnTheWindowButStillWaitsForTheScreenshot) {
  qm::testing::TempDir dir;
  auto slow_windows = std::make_shared<LateWindows>(window("Editor", "gedit"), 2000ms);
  auto a11y = std::make_shared<NoAccessibility>("no bus");
  auto capture = std::make_shared<SlowCapture>(filled_image(64, 64, 0), 1500ms);
  auto started = Clock::now();
  auto report = run_context(slow_windows, a11y, capture, dir / "shot.png", 0ms);
  auto took = Clock::now() - started;
  EXPECT_EQ(report, (ContextReport{std::nullopt, std::nullopt, dir / "shot.png"}));
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 1500ms + qm::testing::kLateness);
  // A capture slower than four seconds is given up (waited for, it would have given a screenshot).
  auto stuck = std::make_shared<SlowCapture>(filled_image(64, 64, 0), 6000ms);
  started = Clock::now();
  EXPECT_EQ(run_context(slow_windows, a11y, stuck, dir / "late.png", 0ms).screenshot, std::nullopt);
  took = Clock::now() - started;
  EXPECT_GE(took, 3900ms);
  EXPECT_LT(took, 4s + qm::testing::kLateness);
}

// All three keys are written in the order title, app, screenshot, with null for missing values and
// quotes escaped. A path with the invalid byte 0xff makes the writer fail.
TEST(WriteContextReport, AllThreeKeysInOrderAndNoInvalidText) {
  EXPECT_EQ(*write_context_report(ContextReport{}), R"({"title":null,"app":null,"screenshot":null})");
  EXPECT_EQ(*write_context_report(ContextReport{"T \"q\"", "a", "/tmp/s.png"}),
            R"({"title":"T \"q\"","app":"a","screenshot":"/tmp/s.png"})");
  EXPECT_FALSE(write_context_report(ContextReport{std::nullopt, std::nullopt, "/tmp/\xff.png"}));
}

// XDG_RUNTIME_DIR points at home/run, so it is made first. With no DISPLAY the answer is the empty
// object "{}", not the null-filled one, and the exit is 0.
TEST(ContextCommand, OnXvfbItWritesTheScreenAndWithoutADisplayAnEmptyObject) {
  qm::testing::TempDir home;
  ASSERT_EQ(::mkdir((home / "run").c_str(), 0700), 0);
  // No display at all: an empty object.
  auto none = testing::run_desktop({"context"}, "", home.path());
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "{}\n");

  auto x = qm::testing::Xvfb::start("1280x800x24");
  ASSERT_TRUE(x) << x.error();
  const std::string shot = home / "deep/er/shot.png";
  // The bus address names a socket that does not exist, so no accessibility bus answers. The
  // screenshot must come out as the last key, at the full 1280 width.
  auto f = testing::run_desktop({"context", "--screenshot", shot, "--budget-ms", "500"}, "", home.path(),
                                {"DISPLAY=" + x->display(), "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home / "nobus"});
  EXPECT_EQ(f.status, 0);
  EXPECT_NE(f.out.find(R"("screenshot":")" + shot + "\"}\n"), std::string::npos) << f.out << f.err;
  auto picture = decode_png(qm::testing::read_file(shot));
  ASSERT_TRUE(picture) << picture.error();
  EXPECT_EQ(picture->width, 1280u);
  EXPECT_EQ(mode_of(shot), 0600u);
}

// This needs a real accessibility session with openbox as window manager and the demo GTK window,
// whose title and app must be named.
TEST(ContextCommand, NamesTheActiveGtkWindow) {
  auto session = qm::testing::AtspiSession::start(true);
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE((*session)->start_client({"openbox", "--sm-disable"}));
  auto demo = (*session)->start_app("qm-demo", "QM Demo");
  ASSERT_TRUE(demo) << demo.error();
  qm::testing::TempDir home;
  ASSERT_EQ(::mkdir((home / "run").c_str(), 0700), 0);
  const std::string shot = home / "shots/now.png";
  const std::vector<std::string> env{"DISPLAY=" + (*session)->display(),
                                     "DBUS_SESSION_BUS_ADDRESS=" + (*session)->session_address()};
  // The window manager hands the new window the focus on its own time.
  std::string out;
  // Retries up to 20 times, 250 ms apart (about 5 s), until the output names the demo window.
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto f = testing::run_desktop({"context", "--screenshot", shot}, "", home.path(), env);
    EXPECT_EQ(f.status, 0);
    out = f.out;
    if (out.find("QM Demo") != std::string::npos) break;
    std::this_thread::sleep_for(250ms);
  }
  // The output is parsed as JSON so that key order and spacing do not matter here, only the
  // values.
  auto report = proto::json_value_from_bytes(out);
  ASSERT_TRUE(report && report->is_object()) << out;
  const auto& o = report->as_object();
  ASSERT_TRUE(o.find("title") && o.find("title")->is_string()) << out;
  EXPECT_EQ(o.find("title")->as_string(), "QM Demo");
  ASSERT_TRUE(o.find("app") && o.find("app")->is_string()) << out;
  EXPECT_EQ(o.find("app")->as_string(), "qm-demo");
  ASSERT_TRUE(o.find("screenshot") && o.find("screenshot")->is_string()) << out;
  EXPECT_EQ(o.find("screenshot")->as_string(), shot);
  auto picture = decode_png(qm::testing::read_file(shot));
  ASSERT_TRUE(picture) << picture.error();
  EXPECT_EQ(picture->width, 1280u);
  EXPECT_EQ(mode_of(shot), 0600u);
}

TEST(ContextCommand, AStoppedXServerStillGetsAnAnswerAndTheProcessEnds) {
  qm::testing::TempDir home;
  ASSERT_EQ(::mkdir((home / "run").c_str(), 0700), 0);
  auto x = qm::testing::Xvfb::start("1280x800x24");
  ASSERT_TRUE(x) << x.error();
  // While `stopped` lives, the X server process does not answer, yet the program must still print
  // "{}" within 8 s and then exit 0.
  qm::testing::Stopped stopped(x->pid());
  auto started = Clock::now();
  testing::DesktopProcess p({"context", "--screenshot", home / "shot.png", "--budget-ms", "200"}, home.path(),
                            {"DISPLAY=" + x->display(), "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home / "nobus"});
  // Stdin is closed first so the program is not left waiting for input.
  p.close_stdin();
  EXPECT_EQ(p.read_line(), "{}");
  auto answered = Clock::now();
  EXPECT_LT(answered - started, 8s + qm::testing::kLateness);
  // Nothing may follow the single line, and the exit must come right after the answer, within
  // kLateness.
  EXPECT_EQ(p.read_stdout(), "");
  EXPECT_EQ(p.wait(), 0);
  EXPECT_LT(Clock::now() - answered, qm::testing::kLateness);
}

}  // namespace
}  // namespace qm::desktop
