// Performing planned actions on the fake desktop: the exact input events and their pacing, the
// emergency stop between steps, the release of everything held after a failure, and the replies
// of the looking tools.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.hpp"
#include "timing.hpp"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using proto::ActionClass;
using testing::FakeParts;

// The 32-bit bounds that the 64-bit drag test expects every coordinate to be clamped to, formatted
// the same way the fake input logs its moves.
constexpr auto kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr auto kI32Min = std::numeric_limits<std::int32_t>::min();
// Modifier key codes; the fake input logs keys in hex, so these appear as "key 0xffe3 down" and
// "key 0xffe1 down" in the expected event lists.
constexpr std::uint32_t kCtrl = 0xffe3, kShift = 0xffe1;

// The fake input with the time of every event, and a hook run after each one.
class TimedInput final : public InputBackend {
 public:
  // Wraps the fixture's own fake, so events still reach the log that events() reads, while this
  // wrapper keeps only the timestamps.
  explicit TimedInput(std::shared_ptr<FakeInput> fake) : fake_(std::move(fake)) {}
  std::string name() const override { return "timed"; }
  // Every event-producing call goes through note(), which stamps it whether or not the fake failed
  // it. The fake logs only what succeeded, so stamps can outnumber logged events: the failed
  // scroll test has three stamps against one logged event.
  qm::base::Result<void> move_to(std::int32_t x, std::int32_t y) override { return note(fake_->move_to(x, y)); }
  qm::base::Result<void> button(MouseButton b, bool down) override { return note(fake_->button(b, down)); }
  qm::base::Result<void> scroll(std::int32_t dx, std::int32_t dy) override { return note(fake_->scroll(dx, dy)); }
  qm::base::Result<void> key(std::uint32_t k, bool down) override { return note(fake_->key(k, down)); }
  qm::base::Result<void> type_char(char32_t c) override { return note(fake_->type_char(c)); }
  // Does nothing, so no keymap work falls between timed events.
  void refresh_keymap() override {}
  qm::base::Result<Point> pointer_position() override { return fake_->pointer_position(); }
  std::optional<Size> input_size() override { return fake_->input_size(); }
  // Passed straight through without a stamp: "release_all" shows in the fake's log but never in
  // times(), which is why the pacing tests count stamps from the end of the action's own events.
  void release_all() override { fake_->release_all(); }

  // Returns a copy taken under the lock, so the caller's snapshot cannot change under later
  // stamps.
  std::vector<Clock::time_point> times() const {
    std::lock_guard lock(mu_);
    return times_;
  }
  // Called only after a successful event, with the number of stamps so far including that one;
  // tests use it to create the stop file at an exact point in an action. It runs after the lock is
  // released, so it may call times() without deadlocking.
  std::function<void(std::size_t events)> after_event;

 private:
  // The count is read inside the same lock as the push, so the fifth stamped event reports exactly
  // 5.
  qm::base::Result<void> note(qm::base::Result<void> r) {
    std::size_t n = 0;
    {
      std::lock_guard lock(mu_);
      times_.push_back(Clock::now());
      n = times_.size();
    }
    if (r && after_event) after_event(n);
    return r;
  }
  std::shared_ptr<FakeInput> fake_;
  mutable std::mutex mu_;
  std::vector<Clock::time_point> times_;
};

// Each test gets a server whose desktop has the timed wrapper in place of the plain fake input, a
// gate that allows everything, and an emergency-stop path in its own temporary directory.
class Perform : public ::testing::Test {
 protected:
  Perform() { rebuild(); }
  // Whatever config is passed, its emergency_stop is overwritten with the fixture's path so
  // stop_now() reaches every rebuilt server. Rebuilding also discards the server's state, such as
  // the last screenshot, which is why a zoom right after a rebuild gets "take a screenshot first".
  void rebuild(ServeConfig config = {}) {
    config.emergency_stop = stop;
    server = std::make_unique<DesktopServer>(parts.desktop_with(timed), std::make_shared<FixedGate>(FixedGate::allow_all()),
                                             nullptr, std::move(config));
  }
  // Actions default to the input class, the class the emergency stop refuses at entry.
  qm::base::Result<Performed> run(const DesktopAction& action, ActionClass c = ActionClass::input) {
    return server->perform(action, c, 0);
  }
  std::vector<std::string> events() const { return parts.input->events(); }
  // The start index is clamped to the log size, so a stale index yields an empty list instead of
  // an iterator past the end.
  std::vector<std::string> events_since(std::size_t from) const {
    auto all = events();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
  }
  // Folds both outcomes into one string: a failure becomes "error: " plus its message, a success
  // the first text item of the reply; the default class is observe, as the looking tools use.
  std::string reply_text(const DesktopAction& action, ActionClass c = ActionClass::observe) {
    auto r = run(action, c);
    if (!r) return "error: " + r.error();
    return testing::first_text(ToolReply{r->content, false});
  }
  // The stop is on as soon as the file exists; it is left empty because only its presence counts.
  void stop_now() { qm::testing::write_file(stop, ""); }

  qm::testing::TempDir run_dir;
  // Placed in run_dir so each test has its own stop file, which goes away with the directory.
  std::string stop = run_dir / "quellmark-estop";
  struct Parts : FakeParts {
    // A copy of the fake desktop with only its input backend swapped; every other part stays
    // shared with the fixture.
    Desktop desktop_with(std::shared_ptr<InputBackend> in) const {
      Desktop d = desktop();
      d.input = std::move(in);
      return d;
    }
  } parts;
  // Declared after parts so that parts.input already exists when this initialiser runs, since
  // members are initialised in declaration order.
  std::shared_ptr<TimedInput> timed = std::make_shared<TimedInput>(parts.input);
  std::unique_ptr<DesktopServer> server;
};

// Milliseconds between two stamps; at() throws std::out_of_range if an index is past the recorded
// events.
std::chrono::milliseconds gap(const std::vector<Clock::time_point>& t, std::size_t from, std::size_t to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.at(to) - t.at(from));
}

TEST_F(Perform, MultipleClicksArePacedWithNoPauseAfterTheLast) {
  // Each pause as it is taken, with the number of events before it; still waited out for real.
  std::vector<std::pair<std::size_t, std::chrono::milliseconds>> pauses;
  ServeConfig config;
  // The hook both records each pause and really sleeps, so the pauses show in the stamps as well
  // as in the list.
  config.pause = [&](std::chrono::milliseconds ms) {
    pauses.emplace_back(events().size(), ms);
    std::this_thread::sleep_for(ms);
  };
  rebuild(std::move(config));
  // A click point is read as a pixel of the last screenshot, so one is taken before any click with
  // a point.
  ASSERT_TRUE(server->take_screenshot());
  for (std::uint8_t count : {std::uint8_t{2}, std::uint8_t{3}}) {
    SCOPED_TRACE(count);
    // Clears any failure injection left over from the previous count.
    parts.input->set_fail_after(std::nullopt);
    const std::size_t before = events().size();
    pauses.clear();
    auto done = run(action::Click{Point64{480, 320}, {}, MouseButton::left, count});
    ASSERT_TRUE(done);
    std::vector<std::string> expected{"move 480 320"};
    for (int i = 0; i < count; ++i) expected.insert(expected.end(), {"button left down", "button left up"});
    EXPECT_EQ(events_since(before), expected);
    // After the move and after each press, and between clicks; none after the last release.
    std::vector<std::pair<std::size_t, std::chrono::milliseconds>> paced{{before + 1, 8ms}};
    for (std::size_t i = 0; i < count; ++i) {
      paced.emplace_back(before + 2 + 2 * i, 8ms);
      if (i + 1 < count) paced.emplace_back(before + 3 + 2 * i, 40ms);
    }
    EXPECT_EQ(pauses, paced);
    const auto t = timed->times();
    // Stamps from the earlier iteration remain, so this click's events are the last
    // expected.size() stamps; that holds only because none of these events failed.
    const std::size_t first = t.size() - expected.size();
    EXPECT_GE(gap(t, first, first + 1), 8ms);  // after the move
    for (int i = 0; i < count; ++i) {
      EXPECT_GE(gap(t, first + 1 + 2 * i, first + 2 + 2 * i), 8ms);  // down to up
      if (i + 1 < count) {
        EXPECT_GE(gap(t, first + 2 + 2 * i, first + 3 + 2 * i), 40ms);  // between clicks
      }
    }
  }
}

TEST_F(Perform, ModifiersArePressedInOrderAndReleasedInReverse) {
  // With no point the click happens where the pointer already is, so the log holds only keys and
  // buttons.
  ASSERT_TRUE(run(action::Click{std::nullopt, {kCtrl, kShift}, MouseButton::right, 1}));
  EXPECT_EQ(events(), (std::vector<std::string>{"key 0xffe3 down", "key 0xffe1 down", "button right down",
                                                "button right up", "key 0xffe1 up", "key 0xffe3 up"}));
}

TEST_F(Perform, ADragMovesInEightStepsAndAlwaysLetsGo) {
  ASSERT_TRUE(server->take_screenshot());
  const auto started = Clock::now();
  // Step k is placed at start + k/8 of the distance with the fraction dropped toward zero: step 3
  // is 3 × 10 / 8 = 3.75, logged as 3, and -3.75 becomes -3.
  ASSERT_TRUE(run(action::Drag{{}, Point64{0, 0}, Point64{10, -10}}));
  // The lower bound is one 8 ms pause after the press, then 15 ms before each of the seven later
  // steps and before the release.
  EXPECT_GE(Clock::now() - started, 8ms + 8 * 15ms);
  EXPECT_EQ(events(), (std::vector<std::string>{"move 0 0", "button left down", "move 1 -1", "move 2 -2", "move 3 -3",
                                                "move 5 -5", "move 6 -6", "move 7 -7", "move 8 -8", "move 10 -10",
                                                "button left up"}));
  const auto t = timed->times();
  // Starts at index 2, the first step, because the gaps before it follow the press pacing instead.
  for (std::size_t i = 2; i + 1 < t.size(); ++i) EXPECT_GE(gap(t, i, i + 1), 15ms) << i;
}

TEST_F(Perform, ADragAcrossTheWhole64BitRangeSaturates) {
  ASSERT_TRUE(server->take_screenshot());
  constexpr auto lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
  // The distance from the lowest to the highest int64 does not fit in an int64, so this checks
  // that the steps are placed without overflow before being clamped to 32 bits.
  ASSERT_TRUE(run(action::Drag{{}, Point64{lo, hi}, Point64{hi, lo}}));
  const std::string low_high = fmt::format("move {} {}", kI32Min, kI32Max), high_low = fmt::format("move {} {}", kI32Max, kI32Min);
  // The first three steps still lie beyond the 32-bit range and repeat the clamped start, the
  // fourth lands near the middle at (-1, 0), and the last four clamp to the end.
  EXPECT_EQ(events(), (std::vector<std::string>{low_high, "button left down", low_high, low_high, low_high, "move -1 0",
                                                high_low, high_low, high_low, high_low, "button left up"}));
}

TEST_F(Perform, AFailedMoveStillReleasesTheButtonAndEverything) {
  ASSERT_TRUE(server->take_screenshot());
  // The button held by this MouseDown is what the failed drag must let go of.
  ASSERT_TRUE(run(action::MouseDown{}));
  EXPECT_TRUE(server->left_button_held());
  parts.input->set_fail_after(3);  // down, then the drag's move and press; its first step fails
  auto dragged = run(action::Drag{{}, Point64{0, 0}, Point64{10, 10}});
  ASSERT_FALSE(dragged);
  EXPECT_EQ(dragged.error(), "injected failure");
  // The failed move is not logged, and the only cleanup is release_all, with no separate "button
  // left up"; the server's record of the held button is cleared all the same.
  EXPECT_EQ(events(), (std::vector<std::string>{"button left down", "move 0 0", "button left down", "release_all"}));
  EXPECT_FALSE(server->left_button_held());
}

TEST_F(Perform, FailuresOfClickTypeAndKeyReleaseEverything) {
  struct Case {
    const char* what;
    DesktopAction action;
  };
  // Each case fails on its third event: ctrl down, left down, then the release for the click; two
  // letters, then the third, for typing; ctrl down and the key press, then its release, for the
  // key.
  const Case cases[] = {
      {"click", action::Click{std::nullopt, {kCtrl}, MouseButton::left, 1}},
      {"type", action::Type{"hello"}},
      {"key", action::Key{{kCtrl}, 0x73, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    parts.input->set_fail_after(std::nullopt);
    // A button held before every case shows that the cleanup also releases what the failing action
    // itself did not press.
    ASSERT_TRUE(run(action::MouseDown{}));
    ASSERT_TRUE(server->left_button_held());
    // The failure point counts the fake's whole log, so adding its current size lets two more
    // events of the action succeed, as set_fail_after(3) did after one logged event in the drag
    // test.
    parts.input->set_fail_after(events().size() + 2);
    auto done = run(c.action);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "injected failure");
    EXPECT_EQ(events().back(), "release_all");
    EXPECT_FALSE(server->left_button_held());
  }
}

TEST_F(Perform, AFailedScrollReleasesOnlyItsModifiers) {
  parts.input->set_fail_after(1);  // ctrl goes down; the first notch fails
  auto done = run(action::Scroll{std::nullopt, {kCtrl}, 0, 3});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "injected failure");
  // The release of ctrl was tried (and failed, as every event after the first does); nothing else.
  EXPECT_EQ(events(), (std::vector<std::string>{"key 0xffe3 down"}));
  // Three stamps: ctrl down, the failed notch and the failed ctrl release; a release_all would
  // appear in the log, and none does.
  EXPECT_EQ(timed->times().size(), 3u);
}

TEST_F(Perform, ScrollNotchesArePacedAndEachLooksForTheStop) {
  // Three notches of one each, not a single event of three.
  ASSERT_TRUE(run(action::Scroll{std::nullopt, {}, 0, 3}));
  EXPECT_EQ(events(), (std::vector<std::string>{"scroll 0 1", "scroll 0 1", "scroll 0 1"}));
  auto t = timed->times();
  EXPECT_GE(gap(t, 0, 1), 12ms);
  EXPECT_GE(gap(t, 1, 2), 12ms);

  // The stop comes after the second notch: the third never happens.
  timed->after_event = [&](std::size_t n) {
    // The first scroll left three stamps, so stamp 5 is the second notch of this scroll, and the
    // check before the third notch finds the file.
    if (n == 5) stop_now();
  };
  auto stopped = run(action::Scroll{std::nullopt, {}, -3, 0});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "the emergency stop is on");
  EXPECT_EQ(events_since(3),
            (std::vector<std::string>{"scroll -1 0", "scroll -1 0", "release_all"}));
}

TEST_F(Perform, TypingLooksForTheStopBeforeEverySixteenthCharacter) {
  // 33 characters, so that a third batch, beginning at character 33, exists to be stopped.
  const std::string text(33, 'a');
  // The stop is looked for before characters 1, 17 and 33. Created after 16 events it is seen
  // before character 17, so 16 are typed; created after 17, 31 or 32 events it is seen only before
  // character 33, so 32 are typed.
  for (std::size_t stop_after : {16u, 17u, 31u, 32u}) {
    SCOPED_TRACE(stop_after);
    // Removes the previous iteration's file; the server keeps no latched stop, as the final run
    // shows.
    std::remove(stop.c_str());
    const std::size_t before = events().size();
    // before is captured by value, so each iteration's hook counts from its own start.
    timed->after_event = [&, before](std::size_t) {
      if (events().size() - before == stop_after) stop_now();
    };
    auto typed = run(action::Type{text});
    // Cleared at once, so that later events cannot create the file again.
    timed->after_event = nullptr;
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error(), "the emergency stop is on");
    const std::size_t expected_chars = stop_after <= 16 ? 16 : 32;
    // The extra event is the release_all that follows the stop.
    EXPECT_EQ(events().size() - before, expected_chars + 1);
    EXPECT_EQ(events().back(), "release_all");
  }
  std::remove(stop.c_str());
  timed->after_event = nullptr;
  // With the file gone and no hook, all 33 characters go through.
  ASSERT_TRUE(run(action::Type{text}));
}

TEST_F(Perform, TheStopEndsLongTypingHoldingAndWaitingSoon) {
  struct Case {
    const char* what;
    DesktopAction action;
    std::chrono::milliseconds within;
    std::string text;
  };
  // The allowed delay after the file appears: sixteen 8 ms character pauses plus 40 ms for typing,
  // 50 ms plus 30 ms for the two waiting actions.
  const Case cases[] = {
      {"type", action::Type{std::string(500, 'x')}, 16 * 8ms + 40ms, "the emergency stop is on"},
      {"hold_key", action::HoldKey{{kCtrl}, 0x61, 30}, 50ms + 30ms, "the emergency stop came while waiting"},
      {"wait", action::Wait{30}, 50ms + 30ms, "the emergency stop came while waiting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(stop.c_str());
    const std::size_t before = events().size();
    Clock::time_point created;
    // The thread sets created before it writes the file, and it is joined before created is read,
    // so the read needs no lock.
    std::thread later([&] {
      std::this_thread::sleep_for(150ms);
      created = Clock::now();
      stop_now();
    });
    // A wait runs as observe, the class the stop lets through at entry, so this case reaches the
    // watched wait itself.
    auto done = run(c.action, std::holds_alternative<action::Wait>(c.action) ? ActionClass::observe : ActionClass::input);
    const auto ended = Clock::now();
    later.join();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.text);
    // Soon: the stop is looked for every `within` (a loaded machine may be late); the whole
    // action would take seconds more, and the error says it was cut short.
    EXPECT_LE(ended - created, c.within + qm::testing::kLateness);
    const std::vector<std::string> got = events_since(before);
    ASSERT_FALSE(got.empty());
    // Typing all 500 characters would log at least 500 events, so fewer shows the action was cut
    // short.
    EXPECT_LT(got.size(), 500u);
    if (std::holds_alternative<action::HoldKey>(c.action)) {
      // release_all comes before the hold's own releases: the hold still lets go of its key and of
      // ctrl after the stop.
      EXPECT_EQ(got, (std::vector<std::string>{"key 0xffe3 down", "key 0x61 down", "release_all", "key 0x61 up",
                                               "key 0xffe3 up"}));
    } else {
      EXPECT_EQ(got.back(), "release_all");
    }
  }
}

TEST_F(Perform, TheStopStopsEveryActionButLookingAtEntry) {
  stop_now();
  ASSERT_TRUE(run(action::MouseUp{}, ActionClass::observe));  // not stopped: only the class decides
  // Each refused input or system action also causes a release_all, two in all, as the log below
  // shows.
  EXPECT_EQ(run(action::Click{std::nullopt, {}, MouseButton::left, 1}).error(), "the emergency stop is on");
  EXPECT_EQ(run(action::A11yEnable{}, ActionClass::system).error(), "the emergency stop is on");
  EXPECT_EQ(events(), (std::vector<std::string>{"button left up", "release_all", "release_all"}));
  EXPECT_TRUE(run(action::Screenshot{}, ActionClass::observe));
  // A wait is looking, yet the stop ends it.
  auto waited = run(action::Wait{0}, ActionClass::observe);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), "the emergency stop came while waiting");
}

TEST_F(Perform, HoldingForNoTimePressesAndReleasesAtOnce) {
  // A duration of 0 puts no wait between the press and the release.
  ASSERT_TRUE(run(action::HoldKey{{kShift}, 0x61, 0}));
  EXPECT_EQ(events(), (std::vector<std::string>{"key 0xffe1 down", "key 0x61 down", "key 0x61 up", "key 0xffe1 up"}));
}

TEST_F(Perform, KeysRepeatWithTheirModifiers) {
  // Each of the two repeats presses and releases ctrl around the key again.
  ASSERT_TRUE(run(action::Key{{kCtrl}, 0x74, 2}));
  EXPECT_EQ(events(), (std::vector<std::string>{"key 0xffe3 down", "key 0x74 down", "key 0x74 up", "key 0xffe3 up",
                                                "key 0xffe3 down", "key 0x74 down", "key 0x74 up", "key 0xffe3 up"}));
}

TEST_F(Perform, ScreenshotZoomAndCursorReplies) {
  auto shot = run(action::Screenshot{}, ActionClass::observe);
  ASSERT_TRUE(shot);
  // A full screenshot reply holds the image followed by the text that describes it.
  ASSERT_EQ(shot->content.size(), 2u);
  EXPECT_EQ(shot->content[0].kind, ToolContent::Kind::image);
  EXPECT_EQ(decode_png(shot->content[0].data)->width, 1280u);
  EXPECT_EQ(shot->content[1].data, "screenshot 1280x800");
  EXPECT_FALSE(shot->thumb);

  // The region is 100 by 50 screenshot pixels, so the reply picture is 400 by 200.
  auto zoom = run(action::Zoom{Region{400, 300, 500, 350}}, ActionClass::observe);
  ASSERT_TRUE(zoom);
  ASSERT_EQ(zoom->content.size(), 1u);
  auto zoomed = decode_png(zoom->content[0].data);
  ASSERT_TRUE(zoomed);
  EXPECT_EQ(std::pair(zoomed->width, zoomed->height), std::pair(400u, 200u));  // 4 times at most
  // A region lying wholly beyond the 1280x800 screen gives this error instead of an empty picture.
  EXPECT_EQ(run(action::Zoom{Region{5000, 5000, 6000, 6000}}, ActionClass::observe).error(),
            "the region is empty or outside the screen");

  parts.capture->set_frames({filled_image(2560, 1600, 0)});
  // Moved on the fake directly, so the server learns the position only when it asks.
  ASSERT_TRUE(parts.input->move_to(100, 100));
  // With 640 in this field the screenshot below comes out 640 wide, a quarter of the 2560-pixel
  // display.
  rebuild(ServeConfig{"s", {}, 8ms, 640});
  // Before any screenshot, the position is reported in display pixels.
  EXPECT_EQ(reply_text(action::CursorPosition{}), "[100, 100]");
  EXPECT_EQ(reply_text(action::Zoom{Region{0, 0, 10, 10}}), "error: take a screenshot first: coordinates are pixels of the last screenshot");
  EXPECT_EQ(reply_text(action::Screenshot{true}),
            "screenshot 640x400 (the display is 2560x1600; coordinates are in this picture's pixels)");
  // After the 640x400 screenshot the same position is divided by four: (100, 100) becomes [25,
  // 25].
  EXPECT_EQ(reply_text(action::CursorPosition{}), "[25, 25]");
}

TEST_F(Perform, ListingReplies) {
  // Refs are handed out in listing order across calls: the find gives e1 and the tree that follows
  // gives e2.
  EXPECT_EQ(reply_text(action::A11yFind{FindQuery{std::string("nothing like it"), {}, {}, 20}}), "no element matches");
  EXPECT_EQ(reply_text(action::A11yFind{FindQuery{std::string("dark"), {}, {}, 20}}),
            "e1 toggle button \"Dark style\" 400,300 160x40 centre=(480, 320) actions=click app=gnome-control-center\n"
            "(1 elements; coordinates are pixels of the last screenshot)\n");
  EXPECT_EQ(reply_text(action::A11yTree{TreeQuery{std::nullopt, 0, 400, true}}),
            "e2 frame \"Settings\" 100,80 900x640 centre=(550, 400)\n"
            "(1 elements; coordinates are pixels of the last screenshot)\n");
  // e1 maps back to the element and the app it was listed with.
  auto ref = server->lookup_ref("e1");
  ASSERT_TRUE(ref);
  // An empty action name leads to the element's click action, as the reply shows.
  EXPECT_EQ(reply_text(action::A11yAction{ref->element, ref->app, ""}, ActionClass::input), "OK: click on 'Dark style'");
  // This element has no actions, and the error shows the empty set.
  EXPECT_EQ(reply_text(action::A11yAction{"fake|/w", "", "click"}, ActionClass::input),
            "error: 'Settings' has no action click (it has [])");
  EXPECT_EQ(reply_text(action::WindowsList{}),
            "w1 \"Settings\" (gnome-control-center) [active] 100,80 900x640\nw2 \"Terminal\" (gnome-terminal)\n");
  EXPECT_EQ(reply_text(action::WindowFocus{"w2"}, ActionClass::input), "OK");
  // w9 was never listed, so focusing it fails here, when the action is performed.
  EXPECT_EQ(reply_text(action::WindowFocus{"w9"}, ActionClass::input), "error: no window w9");
  // The fake text recognition reports itself unavailable by default, so the reply is the install
  // error.
  EXPECT_EQ(reply_text(action::Ocr{}), "error: tesseract is not installed");
}

TEST_F(Perform, WindowsFallBackToTheAccessibilitySide) {
  // An empty window list makes the server list the accessibility side's application windows
  // instead, named by their element path.
  parts.windows = std::make_shared<testing::ScriptedWindows>(std::vector<WindowInfo>{});
  rebuild();
  EXPECT_EQ(reply_text(action::WindowsList{}), "fake|/w \"Settings\" (gnome-control-center) [active] 100,80 900x640\n");
  // With both sources empty, the reply explains both rather than giving an empty list.
  parts.a11y = std::make_shared<FakeAccessibility>(std::vector<A11yNode>{}, std::nullopt);
  rebuild();
  EXPECT_EQ(reply_text(action::WindowsList{}),
            "no windows found (the desktop shows no window list and the accessibility bus has no application windows)");
  // A failing window source is reported as an error, not replaced by the accessibility side.
  auto failing = std::make_shared<testing::ScriptedWindows>(std::vector<WindowInfo>{});
  failing->set_failure("no window manager");
  parts.windows = failing;
  rebuild();
  EXPECT_EQ(reply_text(action::WindowsList{}), "error: no window manager");
}

TEST_F(Perform, TextRecognitionReplies) {
  parts.ocr = std::make_shared<FakeOcr>(
      std::vector<OcrWord>{{"Save", 100, 40, 40, 12, 90}, {"as", 145, 41, 20, 12, 90}, {"PDF", 170, 40, 30, 12, 90}}, true);
  parts.capture->set_frames({filled_image(2560, 1600, 0)});
  // With 1280 here the screenshot is half the 2560-pixel display, so word positions are halved:
  // "Save" at (100, 40) is reported as [50, 20].
  rebuild(ServeConfig{"s", {}, 8ms, 1280});
  EXPECT_EQ(reply_text(action::Ocr{}), "error: take a screenshot first: coordinates are pixels of the last screenshot");
  ASSERT_TRUE(server->take_screenshot());
  EXPECT_EQ(reply_text(action::Ocr{}), "[50, 20] Save as PDF\n");
  // The region's corner (10, 10) is (20, 20) on the display; the words are found at (100, 40)
  // within that crop, so (120, 60) on the display, [60, 30] in the screenshot.
  EXPECT_EQ(reply_text(action::Ocr{Region{10, 10, 600, 600}}), "[60, 30] Save as PDF\n");
  // Matching ignores case, and the point given is the middle of the two matched words, about (132,
  // 46) on the display, halved to [66, 23].
  EXPECT_EQ(reply_text(action::OcrFind{"save as"}), "found \"save as\" at [66, 23]");
  EXPECT_EQ(reply_text(action::OcrFind{"print"}), "\"print\" was not found on the screen");
}

TEST_F(Perform, StatusEnableSpeechAndLaunchReplies) {
  // The status is pretty-printed JSON with two-space indentation.
  EXPECT_EQ(reply_text(action::A11yStatus{}),
            "{\n  \"accessibility_bus\": true,\n  \"is_enabled\": true,\n  \"applications\": 1,\n"
            "  \"toolkit_accessibility_setting\": \"false\",\n  \"detail\": \"fake\"\n}");
  // The first enable flips the setting from false; the second, below, finds it already true.
  EXPECT_EQ(reply_text(action::A11yEnable{}, ActionClass::system),
            "toolkit-accessibility was false; it is now true. Applications that were already running may need a "
            "restart before they show a tree. To undo: gsettings set org.gnome.desktop.interface toolkit-accessibility "
            "false");
  EXPECT_EQ(reply_text(action::A11yEnable{}, ActionClass::system).substr(0, 30), "toolkit-accessibility was true");
  // Speaking is off unless it is configured, and nothing reaches the fake speech part.
  EXPECT_EQ(reply_text(action::Speak{"hello"}),
            "spoken replies are off (Quellmark settings: agents.speak = true turns them on); nothing was said");
  EXPECT_TRUE(parts.speech->spoken().empty());
  // The fifth ServeConfig field set to true turns spoken replies on.
  rebuild(ServeConfig{"s", {}, 8ms, 1920, true});
  EXPECT_EQ(reply_text(action::Speak{"hello"}), "spoken with fake");
  EXPECT_EQ(parts.speech->spoken(), (std::vector<std::string>{"hello"}));

  // Extra arguments are accepted; the reply carries the process id, which varies, so only its
  // start and end are compared.
  const std::string started = reply_text(action::Launch{"true", {"--ignored"}}, ActionClass::command);
  EXPECT_TRUE(started.starts_with("started true (pid ")) << started;
  EXPECT_TRUE(started.ends_with(") with accessibility switched on for it")) << started;
  // A program that cannot be found makes the launch fail, whatever the exact message.
  EXPECT_EQ(reply_text(action::Launch{"no-such-program-here", {}}, ActionClass::command).substr(0, 7), "error: ");
}

}  // namespace
}  // namespace qm::desktop
