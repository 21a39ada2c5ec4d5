// The fake desktop's data and rules: capture frames, recorded input, windows, the accessibility
// tree with its searches and actions, injected failures, text recognition, speech, the setting.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "qm-desktop/backend/fake.hpp"

namespace qm::desktop {
namespace {

// Returns the four bytes of one pixel from a row-major buffer that holds four bytes per pixel. For
// (480, 320) in a 1280-wide frame the offset is (320 * 1280 + 480) * 4 = 1640320. The row is
// widened to size_t before multiplying so that large frames do not wrap. Nothing here checks x and
// y, so both must lie inside the image.
std::vector<std::uint8_t> pixel(const Image& image, std::uint32_t x, std::uint32_t y) {
  auto at = (static_cast<std::size_t>(y) * image.width + x) * 4;
  return {image.pixels.begin() + static_cast<std::ptrdiff_t>(at), image.pixels.begin() + static_cast<std::ptrdiff_t>(at + 4)};
}

// Flattens a result into its refs in order, or into a single "error: ..." entry, so each table row
// can compare success and failure with one EXPECT_EQ.
std::vector<std::string> refs(const qm::base::Result<std::vector<A11yNode>>& nodes) {
  std::vector<std::string> out;
  if (!nodes) return {"error: " + nodes.error()};
  for (const auto& n : *nodes) out.push_back(n.ref);
  return out;
}

// Every capability of the fake reports the name "fake", and its input offers no input size.
TEST(FakeDesktop, BuildsEveryCapabilityAndSaysItIsFake) {
  Desktop d = fake_desktop();
  EXPECT_EQ(d.description, "fake desktop (data only)");
  EXPECT_TRUE(d.is_fake);
  EXPECT_EQ(d.capture->name(), "fake");
  EXPECT_EQ(d.input->name(), "fake");
  EXPECT_EQ(d.windows->name(), "fake");
  EXPECT_EQ(d.a11y->name(), "fake");
  EXPECT_EQ(d.ocr->name(), "fake");
  EXPECT_FALSE(d.input->input_size());
}

TEST(FakeCapture, FirstFrameThenFramesInOrderThenTheLastKept) {
  auto capture = fake_screenshot();
  auto first = capture->capture();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width, 1280u);
  EXPECT_EQ(first->height, 800u);
  // The first frame is 1280 by 800 with a filled rectangle whose corners (400, 300) and (559, 339)
  // are inside it. The loop below probes one pixel past each edge, and also the origin, and all of
  // those show the background colour. So the rectangle spans x 400 to 559 and y 300 to 339.
  EXPECT_EQ(pixel(*first, 480, 320), (std::vector<std::uint8_t>{80, 160, 255, 255}));
  EXPECT_EQ(pixel(*first, 400, 300), (std::vector<std::uint8_t>{80, 160, 255, 255}));
  EXPECT_EQ(pixel(*first, 559, 339), (std::vector<std::uint8_t>{80, 160, 255, 255}));
  for (auto [x, y] : {std::pair{399u, 320u}, {560u, 320u}, {480u, 299u}, {480u, 340u}, {0u, 0u}})
    EXPECT_EQ(pixel(*first, x, y), (std::vector<std::uint8_t>{40, 44, 52, 255})) << x << "," << y;
  // A second capture without new frames repeats the first exactly, and both captures are counted.
  auto second = capture->capture();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(capture->captures(), 2u);

  // After set_frames the frames come out in order, and the last one repeats once they run out:
  // five captures give widths 1, 2, 3, 3, 3.
  capture->set_frames({filled_image(1, 1, 1), filled_image(2, 1, 2), filled_image(3, 1, 3)});
  std::vector<std::uint32_t> widths;
  for (int i = 0; i < 5; ++i) widths.push_back(capture->capture()->width);
  EXPECT_EQ(widths, (std::vector<std::uint32_t>{1, 2, 3, 3, 3}));

  // A set failure wins over the frames. Once the failure is cleared, an empty frame list gives "no
  // frame". The count of 9 is the 2 earlier captures, the 5 from the loop and these two failed
  // ones.
  capture->set_failure("portal gone");
  EXPECT_EQ(capture->capture().error(), "portal gone");
  capture->set_failure(std::nullopt);
  capture->set_frames({});
  EXPECT_EQ(capture->capture().error(), "no frame");
  EXPECT_EQ(capture->captures(), 9u);  // failures count too
}

// Each call appends one text line. Coordinates are kept as given even when they lie outside any
// screen (-5, 9000). Keys print in hex with up or down, and characters print as the character
// itself. refresh_keymap adds no line, and the pointer follows the last move.
TEST(FakeInput, RecordsEveryEventAsALine) {
  FakeInput input;
  ASSERT_TRUE(input.move_to(-5, 9000));
  ASSERT_TRUE(input.button(MouseButton::right, true));
  ASSERT_TRUE(input.button(MouseButton::middle, false));
  ASSERT_TRUE(input.scroll(0, -1));
  ASSERT_TRUE(input.key(0xff0d, false));
  ASSERT_TRUE(input.key(0x61, true));
  ASSERT_TRUE(input.type_char(U'é'));
  ASSERT_TRUE(input.type_char(U'€'));
  input.refresh_keymap();
  input.release_all();
  EXPECT_EQ(input.events(), (std::vector<std::string>{"move -5 9000", "button right down", "button middle up", "scroll 0 -1",
                                                      "key 0xff0d up", "key 0x61 down", "char é", "char €", "release_all"}));
  EXPECT_EQ(input.pointer_position(), (Point{-5, 9000}));
}

// With set_fail_after(2) the first two events pass and each later one is refused with "injected
// failure". A refused event is neither recorded nor moves the pointer, which stays at (1, 2),
// while release_all is still recorded. A limit of 0 refuses the very first event.
TEST(FakeInput, InjectedFailuresLeaveEventsAndPointerAlone) {
  FakeInput input;
  input.set_fail_after(2);
  ASSERT_TRUE(input.move_to(1, 2));
  ASSERT_TRUE(input.key(0x20, true));
  auto third = input.move_to(50, 60);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), "injected failure");
  EXPECT_EQ(input.type_char(U'x').error(), "injected failure");
  input.release_all();  // never refused
  EXPECT_EQ(input.events(), (std::vector<std::string>{"move 1 2", "key 0x20 down", "release_all"}));
  EXPECT_EQ(input.pointer_position(), (Point{1, 2}));

  FakeInput none;
  none.set_fail_after(0);
  EXPECT_EQ(none.button(MouseButton::left, true).error(), "injected failure");
  EXPECT_TRUE(none.events().empty());
}

// Four threads each make 200 moves, and all 800 lines must be present, so no concurrent append may
// be lost.
TEST(FakeInput, ConcurrentEventsAreAllRecorded) {
  FakeInput input;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&input, t] {
      for (int i = 0; i < 200; ++i) (void)input.move_to(t, i);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(input.events().size(), 800u);
}

// The fake lists two windows, and only the first has a rectangle and the active flag. Window ids
// match case-sensitively, so "W1" is unknown. focus_requests keeps only the accepted request, not
// the failed ones.
TEST(FakeWindows, ListFocusAndActive) {
  auto windows = fake_windows();
  auto list = windows->list();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], (WindowInfo{"w1", "Settings", "gnome-control-center", "fake", 4242, ScreenRect{100, 80, 900, 640}, true}));
  EXPECT_EQ((*list)[1], (WindowInfo{"w2", "Terminal", "gnome-terminal", "fake", 4300, std::nullopt, false}));
  EXPECT_TRUE(windows->focus("w2"));
  auto active = windows->active();
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->id, "w1");  // focusing changes no flags
  EXPECT_EQ(windows->focus("w3").error(), "no window w3");
  EXPECT_EQ(windows->focus("W1").error(), "no window W1");
  EXPECT_EQ(windows->focus_requests(), (std::vector<std::string>{"w2"}));
}

TEST(FakeAccessibility, TreeFindActionsAndPoints) {
  auto a11y = fake_tree();
  // A fresh tree reports a reachable bus in its status. Its last two flags turn false once
  // set_reachable(false) is called further down.
  EXPECT_EQ(a11y->status(), (A11yBusStatus{1, "fake", true, true}));

  struct TreeCase {
    TreeQuery query;
    std::vector<std::string> want;
  };
  const std::vector<std::string> all = {"fake|/w", "fake|/appearance", "fake|/dark", "fake|/delete"};
  // Rows in the order the tree returns them. A 0 in the second value keeps only the root. A third
  // value of 2 stops after two nodes, and a third value of 0 gives none. The text "Control" with
  // true finds nothing, while "control" with false returns everything.
  const TreeCase trees[] = {
      {TreeQuery{}, all},
      {TreeQuery{std::nullopt, 0, 400, true}, {"fake|/w"}},
      {TreeQuery{std::string("Control"), 12, 400, true}, {}},
      {TreeQuery{std::string("control"), 12, 400, false}, all},
      {TreeQuery{std::nullopt, 12, 2, true}, {"fake|/w", "fake|/appearance"}},
      {TreeQuery{std::nullopt, 12, 0, true}, {}},
  };
  for (const auto& c : trees) EXPECT_EQ(refs(a11y->tree(c.query)), c.want);

  struct FindCase {
    FindQuery query;
    std::vector<std::string> want;
  };
  // Role and name match as case-insensitive substrings: "BUTTON" finds both the toggle button and
  // the push button, and "dark" finds "Dark style". A limit of 1 keeps the first node in tree
  // order. The fifth row shows that its third value does not stop the fake from returning the
  // delete button.
  const FindCase finds[] = {
      {FindQuery{std::nullopt, std::string("BUTTON"), std::nullopt, 20}, {"fake|/dark", "fake|/delete"}},
      {FindQuery{std::string("dark"), std::nullopt, std::nullopt, 20}, {"fake|/dark"}},
      {FindQuery{std::nullopt, std::nullopt, std::nullopt, 1}, {"fake|/w"}},
      {FindQuery{std::nullopt, std::nullopt, std::nullopt, 0}, all},  // 0 means the default
      {FindQuery{std::string("e"), std::string("push"), std::string("nothing matches this app"), 20}, {"fake|/delete"}},
      {FindQuery{std::string("nope"), std::nullopt, std::nullopt, 20}, {}},
  };
  for (const auto& c : finds) EXPECT_EQ(refs(a11y->find(c.query)), c.want);

  struct ActionCase {
    std::string ref, action, want;
  };
  // An empty action means the default click. Only the two successful calls reach action_log below,
  // and both are recorded as "click". Unknown actions and unknown refs fail without a log entry.
  const ActionCase actions[] = {
      {"fake|/dark", "", "click on 'Dark style'"},
      {"fake|/dark", "click", "click on 'Dark style'"},
      {"fake|/w", "", "error: 'Settings' has no action  (it has [])"},
      {"fake|/dark", "press", "error: 'Dark style' has no action press (it has [\"click\"])"},
      {"fake|/nope", "click", "error: no element fake|/nope"},
  };
  for (const auto& c : actions) {
    auto r = a11y->action(c.ref, c.action);
    EXPECT_EQ(r ? *r : "error: " + r.error(), c.want);
  }
  EXPECT_EQ(a11y->action_log(), (std::vector<std::pair<std::string, std::string>>{{"fake|/dark", "click"}, {"fake|/dark", "click"}}));

  // A point inside both the window and the toggle yields the toggle. The window rectangle {100,
  // 80, 900, 640} holds its corner (100, 80) but not (1000, 720), which is 100 + 900 and 80 + 640.
  EXPECT_EQ(a11y->element_at(450, 310), (ElementInfo{"toggle button", "Dark style"}));
  EXPECT_EQ(a11y->element_at(120, 210), (ElementInfo{"list item", "Appearance"}));
  EXPECT_EQ(a11y->element_at(100, 80), (ElementInfo{"frame", "Settings"}));
  EXPECT_FALSE(a11y->element_at(50, 50));
  EXPECT_FALSE(a11y->element_at(1000, 720));  // right and bottom edges are outside
  EXPECT_EQ(a11y->focused_element(), (ElementInfo{"toggle button", "Dark style"}));
  EXPECT_EQ(a11y->element_info("fake|/delete"), (ElementInfo{"push button", "Delete account"}));
  EXPECT_FALSE(a11y->element_info("fake|/Delete"));

  // The windows taken from the tree carry the same rectangle as the fake window list, but no
  // process id.
  auto windows = a11y->windows();
  ASSERT_TRUE(windows);
  EXPECT_EQ(*windows, (std::vector<WindowInfo>{{"fake|/w", "Settings", "gnome-control-center", "fake", std::nullopt,
                                                ScreenRect{100, 80, 900, 640}, true}}));

  // The override answers every point, even (50, 50), which holds no element. Once the bus is
  // unreachable, tree fails and both status flags turn false, yet find still returns results.
  a11y->set_point_override(ElementInfo{"label", "Over"});
  EXPECT_EQ(a11y->element_at(50, 50), (ElementInfo{"label", "Over"}));
  a11y->set_reachable(false);
  EXPECT_EQ(a11y->tree(TreeQuery{}).error(), "the accessibility bus is not reachable");
  EXPECT_EQ(a11y->status(), (A11yBusStatus{1, "fake", false, false}));
  EXPECT_EQ(refs(a11y->find(FindQuery{std::string("dark"), std::nullopt, std::nullopt, 20})), (std::vector<std::string>{"fake|/dark"}));
}

TEST(FakeNode, FillsStatesAppAndEmptyTexts) {
  // fake_node fills in the standard states and the application name, and leaves description and
  // text empty. Depth and the missing rectangle are kept as given.
  A11yNode node = fake_node("fake|/x", "label", "X", 3, std::nullopt, {});
  EXPECT_TRUE(node.actions.empty());
  EXPECT_EQ(node.states, (std::vector<std::string>{"showing", "visible", "enabled"}));
  EXPECT_EQ(node.app, "gnome-control-center");
  EXPECT_EQ(node.description, "");
  EXPECT_EQ(node.text, "");
  EXPECT_EQ(node.depth, 3);
  EXPECT_FALSE(node.rect);
}

TEST(FakeOcrSpeechSetting, StartStates) {
  // The desktop's own recognizer reports the engine as missing for both check and recognize. A
  // FakeOcr built with words and true is ready and returns exactly those words.
  Desktop d = fake_desktop();
  EXPECT_EQ(d.ocr->check().error(), "tesseract is not installed");
  EXPECT_EQ(d.ocr->recognize(filled_image(1, 1, 0)).error(), "tesseract is not installed");
  FakeOcr ready({OcrWord{"Hello", 1, 2, 3, 4, 95.5f}}, true);
  EXPECT_TRUE(ready.check());
  EXPECT_EQ(*ready.recognize(filled_image(1, 1, 0)), (std::vector<OcrWord>{OcrWord{"Hello", 1, 2, 3, 4, 95.5f}}));

  FakeSpeech speech;
  EXPECT_EQ(*speech.speak("hi there"), "fake");
  EXPECT_EQ(speech.spoken(), (std::vector<std::string>{"hi there"}));

  // Every key reads "false" until it is set. A set changes only its own key and adds one entry to
  // set_log.
  FakeA11ySetting setting;
  EXPECT_EQ(*setting.get("org.gnome.desktop.interface", "toolkit-accessibility"), "false");
  ASSERT_TRUE(setting.set("org.gnome.desktop.interface", "toolkit-accessibility", "true"));
  EXPECT_EQ(*setting.get("org.gnome.desktop.interface", "toolkit-accessibility"), "true");
  EXPECT_EQ(*setting.get("org.gnome.desktop.interface", "other"), "false");
  EXPECT_EQ(setting.set_log().size(), 1u);
}

TEST(NoAccessibility, SaysWhyEverywhere) {
  // The reason given at construction appears in the status and inside the one long error returned
  // by every listing or action call. Point, focus and element lookups return nothing.
  NoAccessibility none("org.a11y.Bus did not answer");
  EXPECT_EQ(none.name(), "none");
  EXPECT_EQ(none.status(), (A11yBusStatus{std::nullopt, "org.a11y.Bus did not answer", false, std::nullopt}));
  const std::string text =
      "no accessibility tree: org.a11y.Bus did not answer. Switch accessibility on with a11y_enable (or gsettings set "
      "org.gnome.desktop.interface toolkit-accessibility true), restart the application, or use screenshot and ocr.";
  EXPECT_EQ(none.tree(TreeQuery{}).error(), text);
  EXPECT_EQ(none.find(FindQuery{}).error(), text);
  EXPECT_EQ(none.action("x", "click").error(), text);
  EXPECT_EQ(none.windows().error(), text);
  EXPECT_FALSE(none.element_at(0, 0));
  EXPECT_FALSE(none.focused_element());
  EXPECT_FALSE(none.element_info("x"));
}

// rect_area multiplies in 64 bits: INT32_MAX squared is 4611686014132420609, which is beyond 32
// bits, and a negative width or height yields 0. rect_contains must not overflow either. For the
// first rectangle x plus width passes INT32_MAX, yet the point at INT32_MAX is inside. The right
// edge is excluded, so (10, 5) lies outside a 10-wide rectangle at 0.
TEST(ScreenRectArea, SixtyFourBitsAndNegativeSidesAsZero) {
  EXPECT_EQ(rect_area(ScreenRect{0, 0, 100000, 100000}), 10000000000ull);
  EXPECT_EQ(rect_area(ScreenRect{0, 0, INT32_MAX, INT32_MAX}), 4611686014132420609ull);
  EXPECT_EQ(rect_area(ScreenRect{0, 0, -5, 10}), 0u);
  EXPECT_EQ(rect_area(ScreenRect{0, 0, 10, INT32_MIN}), 0u);
  EXPECT_TRUE(rect_contains(ScreenRect{INT32_MAX - 1, 0, INT32_MAX, 1}, INT32_MAX, 0));
  EXPECT_FALSE(rect_contains(ScreenRect{INT32_MIN, 0, -1, 5}, INT32_MIN, 0));
  EXPECT_FALSE(rect_contains(ScreenRect{0, 0, 10, 10}, 10, 5));
}

// window_at_point keeps the smallest area that holds the point. /a is 100 by 100 and /b is 50 by
// 200, both 10000, so (20, 20) goes to /a, which is listed first. (15, 150) lies below /a's bottom
// edge at 110 but inside /b, which reaches 210. /huge ends at x 99999, so (200000, 0) finds no
// window.
TEST(WindowAtPoint, SmallestHoldingRectangleFirstOfEquals) {
  auto cand = [](std::string path, std::optional<ScreenRect> rect) { return WindowCandidate{":1.5", std::move(path), rect}; };
  const std::vector<WindowCandidate> list = {
      cand("/none", std::nullopt),
      cand("/huge", ScreenRect{-100000, -100000, 200000, 200000}),  // 4e10: beyond 32 bits
      cand("/big", ScreenRect{0, 0, 70000, 70000}),
      cand("/a", ScreenRect{10, 10, 100, 100}),
      cand("/b", ScreenRect{10, 10, 50, 200}),  // same area as /a: the first stays
      cand("/flat", ScreenRect{20, 20, 0, 500}),
      cand("/negative", ScreenRect{30, 30, -10, 40}),
  };
  auto path_at = [&](std::int32_t x, std::int32_t y) {
    auto w = window_at_point(list, x, y);
    return w ? w->path : std::string("none");
  };
  EXPECT_EQ(path_at(20, 20), "/a");
  EXPECT_EQ(path_at(15, 150), "/b");
  EXPECT_EQ(path_at(60000, 60000), "/big");  // 4.9e9 is smaller than 4e10 only in 64 bits
  EXPECT_EQ(path_at(-5, -5), "/huge");
  EXPECT_EQ(path_at(200000, 0), "none");
  EXPECT_EQ(window_at_point({}, 0, 0), std::nullopt);
}

}  // namespace
}  // namespace qm::desktop
