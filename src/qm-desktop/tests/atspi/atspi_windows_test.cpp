// The windows of the accessibility bus, joined with the X11 server's under a window manager
// (openbox), with an xterm that has no accessibility side.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "atspi_env.hpp"
#include "qm-base/subprocess.hpp"
#include "qm-desktop/backend/atspi.hpp"
#include "qm-desktop/backend/atspi_x11_windows.hpp"
#include "qm-desktop/backend/x11.hpp"
#include "timing.hpp"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;
using qm::testing::AtspiSession;
using qm::testing::Stopped;
using ::testing::StartsWith;

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

WindowInfo window(std::string id, std::string title, std::string app, std::string source) {
  WindowInfo w;
  w.id = std::move(id);
  w.title = std::move(title);
  w.app = std::move(app);
  w.source = std::move(source);
  return w;
}

TEST(AtspiWindowMerge, WhichWindowsAreTheSame) {
  struct Case {
    std::string atspi_title, atspi_app, x11_title, x11_app;
    bool same;
  };
  const Case cases[] = {
      {"Files", "nautilus", "Files", "NAUTILUS", true},            // ASCII case
      {"Files", "org.gnome.Nautilus", "Files", "nautilus", true},  // one holds the other
      {"Files", "", "Files", "nautilus", true},                    // an unknown application
      {"Files", "nautilus", "files", "nautilus", false},           // titles compare byte for byte
      {"Files", "gedit", "Files", "nautilus", false},
  };
  for (const auto& c : cases) {
    std::vector<WindowInfo> list{window("atspi:a|/w", c.atspi_title, c.atspi_app, "atspi")};
    list[0].pid = 7;
    WindowInfo x = window("x11:0x2a", c.x11_title, c.x11_app, "x11");
    x.rect = ScreenRect{1, 2, 3, 4};
    x.focused = true;
    x.pid = 9;
    merge_x11_windows(list, {x});
    if (c.same) {
      ASSERT_EQ(list.size(), 1u) << c.atspi_app << " / " << c.x11_app;
      EXPECT_EQ(list[0].id, "x11:0x2a");
      EXPECT_EQ(list[0].source, "atspi+x11");
      EXPECT_EQ(list[0].title, c.atspi_title);
      EXPECT_EQ(list[0].app, c.atspi_app);
      EXPECT_EQ(list[0].rect, x.rect);
      EXPECT_TRUE(list[0].focused);
      EXPECT_EQ(list[0].pid, 7u);  // its own pid first
    } else {
      ASSERT_EQ(list.size(), 2u) << c.x11_title << " / " << c.x11_app;
      EXPECT_EQ(list[0].source, "atspi");
      EXPECT_EQ(list[1], x);
    }
  }

  // Two X11 windows of one title both find the first accessibility window; an X11 window
  // appended on the way is no candidate; a missing X11 rectangle keeps the accessibility one.
  std::vector<WindowInfo> list{window("atspi:a|/1", "Doc", "app", "atspi")};
  list[0].rect = ScreenRect{5, 5, 50, 50};
  merge_x11_windows(list, {window("x11:0x1", "Doc", "app", "x11"), window("x11:0x2", "Doc", "app", "x11"),
                           window("x11:0x3", "Other", "", "x11"), window("x11:0x4", "Other", "", "x11")});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "x11:0x2");
  EXPECT_EQ(list[0].rect, (ScreenRect{5, 5, 50, 50}));
  EXPECT_EQ(list[1].id, "x11:0x3");
  EXPECT_EQ(list[2].id, "x11:0x4");
}

TEST(AtspiWindowMerge, WithoutEitherSide) {
  AtspiX11Windows none(nullptr, nullptr);
  EXPECT_EQ(none.name(), "atspi + x11");
  auto list = none.list();
  ASSERT_TRUE(list) << list.error();
  EXPECT_TRUE(list->empty());
  auto active = none.active();
  ASSERT_TRUE(active);
  EXPECT_EQ(*active, std::nullopt);
  const std::pair<std::string, std::string> refusals[] = {
      {"x11:0x1", "no X11 connection"},
      {"atspi:a|/b", "no accessibility bus"},
      {"w7", "w7 is not a window id from windows_list"},
      {"", " is not a window id from windows_list"},
  };
  for (const auto& [id, text] : refusals) {
    auto focused = none.focus(id);
    ASSERT_FALSE(focused) << id;
    EXPECT_EQ(focused.error(), text);
  }
}

// One session with openbox, the rich demo application (its main window, the small window and a
// window never shown) and an xterm.
class AtspiWindows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = AtspiSession::start(true);
    if (!started) return fail(started.error());
    session_ = started->release();
    if (auto wm = session_->start_client({"openbox", "--sm-disable"}); !wm) return fail(wm.error());
    auto x11 = X11::connect(session_->display());
    if (!x11) return fail(x11.error());
    x11_ = new std::shared_ptr<X11>(*x11);
    auto rich = session_->start_app("qm-rich", "QM Rich", 0, true);
    if (!rich) return fail(rich.error());
    rich_pid_ = *rich;
    auto term = session_->start_client({"xterm", "-T", "qm xterm", "-e", "sleep", "120"});
    if (!term) return fail(term.error());
    // Openbox lists the three windows once it manages them.
    for (int i = 0; i < 400 && x11_list_windows(**x11_).size() < 3; ++i) std::this_thread::sleep_for(25ms);
    if (x11_list_windows(**x11_).size() < 3) fail("openbox did not list three windows");
  }
  static void fail(std::string text) { failure_ = new std::string(std::move(text)); }
  static void TearDownTestSuite() {
    delete x11_;
    x11_ = nullptr;
    delete session_;
    session_ = nullptr;
    delete failure_;
    failure_ = nullptr;
  }
  void SetUp() override {
    if (failure_) FAIL() << *failure_;
  }

  static Atspi& atspi() { return *session_->atspi(); }
  static X11& x11() { return **x11_; }

  static const WindowInfo* titled(const std::vector<WindowInfo>& list, const std::string& title) {
    for (const auto& w : list)
      if (w.title == title) return &w;
    return nullptr;
  }

  // The window that `xprop -root _NET_ACTIVE_WINDOW` names, as an id.
  static std::string xprop_active() {
    qm::base::RunSpec job;
    job.spawn.argv = {"xprop", "-display", session_->display(), "-root", "_NET_ACTIVE_WINDOW"};
    job.deadline = qm::base::Deadline::after(10s);
    auto ran = qm::base::run(job);
    if (!ran) return "xprop failed: " + ran.error();
    auto hash = ran->out.rfind("# ");
    if (hash == std::string::npos) return ran->out;
    std::string id = ran->out.substr(hash + 2);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    auto number = x11_parse_window_id("x11:" + id);
    return number ? x11_window_id_text(*number) : id;
  }

  static AtspiSession* session_;
  static std::shared_ptr<X11>* x11_;
  static std::string* failure_;
  static pid_t rich_pid_;
};
AtspiSession* AtspiWindows::session_ = nullptr;
std::shared_ptr<X11>* AtspiWindows::x11_ = nullptr;
std::string* AtspiWindows::failure_ = nullptr;
pid_t AtspiWindows::rich_pid_ = -1;

TEST_F(AtspiWindows, TheAccessibilitySideAlone) {
  auto windows = atspi().windows();
  ASSERT_TRUE(windows) << windows.error();
  ASSERT_EQ(windows->size(), 2u);  // the hidden window is not listed
  const WindowInfo* main = titled(*windows, "QM Rich");
  const WindowInfo* small = titled(*windows, "QM Small");
  ASSERT_TRUE(main && small);
  for (const WindowInfo* w : {main, small}) {
    EXPECT_THAT(w->id, StartsWith("atspi::1."));
    EXPECT_EQ(w->app, "qm-rich");
    EXPECT_EQ(w->source, "atspi");
    EXPECT_EQ(w->pid, static_cast<std::uint32_t>(rich_pid_));
    ASSERT_TRUE(w->rect);
    EXPECT_GE(w->rect->width, 1);
  }
  // 120x80 asked for, with the frame the window manager puts around it.
  EXPECT_GE(small->rect->width, 120);
  EXPECT_GE(small->rect->height, 80);
  EXPECT_LT(small->rect->width, 200);

  auto registry = session_->accessibility_name_owner("org.a11y.atspi.Registry");
  ASSERT_TRUE(registry) << registry.error();
  Stopped stopped(*registry);
  auto none = atspi().windows();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "the accessibility registry did not answer");
  AtspiX11Windows merged(session_->atspi(), nullptr);
  auto failed = merged.list();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the accessibility registry did not answer");
}

TEST_F(AtspiWindows, TheMergedList) {
  AtspiX11Windows both(session_->atspi(), *x11_);
  auto list = both.list();
  ASSERT_TRUE(list) << list.error();
  auto x11_only = x11_list_windows(x11());

  ASSERT_EQ(list->size(), 3u);
  const WindowInfo* main = titled(*list, "QM Rich");
  ASSERT_TRUE(main);
  EXPECT_THAT(main->id, StartsWith("x11:0x"));
  EXPECT_EQ(main->source, "atspi+x11");
  EXPECT_EQ(main->app, "qm-rich");
  EXPECT_EQ(main->pid, static_cast<std::uint32_t>(rich_pid_));
  const WindowInfo* from_x11 = titled(x11_only, "QM Rich");
  ASSERT_TRUE(from_x11);
  EXPECT_EQ(main->id, from_x11->id);
  EXPECT_EQ(main->rect, from_x11->rect);
  EXPECT_EQ(list->at(0).title, "QM Rich");  // accessibility windows first, in their order
  const WindowInfo& term = list->back();
  EXPECT_EQ(term.title, "qm xterm");
  EXPECT_EQ(term.source, "x11");

  AtspiX11Windows x11_side(nullptr, *x11_);
  auto plain = x11_side.list();
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, x11_only);

  // Focus through the merged id goes to X11, and the window manager names it active.
  ASSERT_TRUE(both.focus(term.id));
  for (int i = 0; i < 200 && xprop_active() != term.id; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(xprop_active(), term.id);
  ASSERT_TRUE(both.focus(main->id));
  for (int i = 0; i < 200 && xprop_active() != main->id; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(xprop_active(), main->id);

  // The accessibility side's focused window comes first.
  std::optional<WindowInfo> active;
  for (int i = 0; i < 200; ++i) {
    auto asked = both.active();
    ASSERT_TRUE(asked);
    active = *asked;
    if (active && active->source == "atspi") break;
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(active);
  EXPECT_EQ(active->title, "QM Rich");
  EXPECT_EQ(active->source, "atspi");

  auto refused = both.focus("atspi:abc");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "abc is not an element id");
  AtspiX11Windows no_x11(session_->atspi(), nullptr);
  refused = no_x11.focus(main->id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no X11 connection");
}

TEST_F(AtspiWindows, FocusThroughTheAccessibilityBus) {
  auto windows = atspi().windows();
  ASSERT_TRUE(windows) << windows.error();
  const WindowInfo* small = titled(*windows, "QM Small");
  ASSERT_TRUE(small);
  AtspiX11Windows no_x11(session_->atspi(), nullptr);
  auto focused = no_x11.focus(small->id);
  // A GTK window takes no focus through GrabFocus; the answer says so.
  if (!focused) {
    EXPECT_EQ(focused.error(),
              "the application did not take the focus (on GNOME Wayland a window cannot be raised without the Shell extension)");
  }

  const std::string rich_name = qm::testing::application_bus_name(atspi(), "qm-rich");
  Stopped stopped(rich_pid_);
  auto counter = qm::testing::CallCounter::start(session_->accessibility_address(), session_->atspi()->accessibility_bus());
  ASSERT_TRUE(counter) << counter.error();
  auto silent = no_x11.focus(small->id);
  auto calls = counter->finish_calls();
  ASSERT_TRUE(calls) << calls.error();
  EXPECT_EQ(qm::testing::calls_to(*calls, rich_name), 1u);  // one call runs into its limit, no second
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "the application did not answer");
}

// The cases no toolkit shows, from an application of our own on the accessibility bus.
class AtspiFakeApp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = AtspiSession::start(true);
    if (!started) return fail(started.error());
    session_ = started->release();
    auto fake = session_->start_fake_app();
    if (!fake) return fail(fake.error());
    fake_pid_ = *fake;
  }
  static void fail(std::string text) { failure_ = new std::string(std::move(text)); }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
    delete failure_;
    failure_ = nullptr;
  }
  void SetUp() override {
    if (failure_) FAIL() << *failure_;
  }
  static Atspi& atspi() { return *session_->atspi(); }
  static std::string ref(const std::string& path) {
    auto apps = atspi().registry_applications();
    EXPECT_TRUE(apps && !apps->empty());
    return apps && !apps->empty() ? apps->front().bus_name + "|" + path : "";
  }

  static AtspiSession* session_;
  static std::string* failure_;
  static pid_t fake_pid_;
};
AtspiSession* AtspiFakeApp::session_ = nullptr;
std::string* AtspiFakeApp::failure_ = nullptr;
pid_t AtspiFakeApp::fake_pid_ = -1;

TEST_F(AtspiFakeApp, SlowStatesZeroSizesPanelsAndHiddenFrames) {
  auto start = Clock::now();
  auto windows = atspi().windows();
  EXPECT_GE(seconds_since(start), 1.5);  // the slow state read ran into its limit
  ASSERT_TRUE(windows) << windows.error();
  ASSERT_EQ(windows->size(), 2u);
  const WindowInfo& slow = (*windows)[0];
  EXPECT_EQ(slow.title, "Slow State");
  EXPECT_EQ(slow.app, "qm-fake");
  EXPECT_FALSE(slow.focused);
  EXPECT_EQ(slow.rect, (ScreenRect{10, 10, 200, 100}));
  EXPECT_EQ(slow.pid, static_cast<std::uint32_t>(fake_pid_));
  const WindowInfo& zero = (*windows)[1];
  EXPECT_EQ(zero.title, "Zero");
  EXPECT_EQ(zero.rect, std::nullopt);
  EXPECT_EQ(zero.id, "atspi:" + ref("/qm/zero"));
}

TEST_F(AtspiFakeApp, PointDescents) {
  // Every step names a new child: the twelfth answer is where the descent ends.
  EXPECT_EQ(atspi().element_at(1050, 650), (ElementInfo{"panel", "Deep 12"}));
  // An element that names itself ends the descent at once.
  EXPECT_EQ(atspi().element_at(1210, 610), (ElementInfo{"panel", "Self"}));
  // A step that times out loses the whole answer, not only its own level.
  EXPECT_EQ(atspi().element_at(1110, 710), std::nullopt);
  // Where two top-level elements of equal area overlap, the first the application lists is the
  // one asked; outside the overlap each answers for itself.
  EXPECT_EQ(atspi().element_at(1410, 610), (ElementInfo{"panel", "Tie A"}));
  EXPECT_EQ(atspi().element_at(1480, 610), (ElementInfo{"panel", "Tie A"}));
  EXPECT_EQ(atspi().element_at(1410, 680), (ElementInfo{"panel", "Tie B"}));
}

TEST_F(AtspiFakeApp, ActionsTheToolkitNeverShows) {
  struct Case {
    std::string path, requested, answer;
    bool ok;
  };
  const Case cases[] = {
      {"/qm/two", "", "click done", true},  // "activate" comes first, "click" is the better default
      {"/qm/two", "Activate", "activate done", true},
      {"/qm/none", "click", "this element offers no action", false},
      {"/qm/refuse", "", "the application refused the action press", false},
  };
  for (const auto& c : cases) {
    auto done = atspi().action(ref(c.path), c.requested);
    if (c.ok) {
      ASSERT_TRUE(done) << c.path << ": " << done.error();
      EXPECT_EQ(*done, c.answer);
      EXPECT_EQ(session_->app_line(fake_pid_, qm::testing::kEventually), "did " + c.answer.substr(0, c.answer.find(' ')));
    } else {
      ASSERT_FALSE(done) << c.path;
      EXPECT_EQ(done.error(), c.answer);
    }
  }
}

}  // namespace
}  // namespace qm::desktop
