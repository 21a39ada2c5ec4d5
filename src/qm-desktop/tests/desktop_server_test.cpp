// The server's shared state: the pixel mappings, screenshots and what they remember, the element
// listings and their references, the recognised-text listing and phrase search, cropping, and
// the worker-thread queries that must never hold the caller past their limit.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "server_fixture.hpp"
#include "timing.hpp"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;
using testing::FakeParts;
using testing::make_server;

constexpr auto kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr auto kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr auto kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();

// Builds a shot whose captured image, screen and picture sizes are set independently, so each
// mapping can be checked under a chosen scale; the Image's first member is left empty because only
// the captured width and height are read.
LastShot shot_of(std::uint32_t captured_w, std::uint32_t captured_h, std::uint32_t screen_w, std::uint32_t screen_h,
                 std::uint32_t picture_w, std::uint32_t picture_h) {
  LastShot shot;
  shot.image = std::make_shared<const Image>(Image{{}, captured_w, captured_h});
  shot.screen_width = screen_w;
  shot.screen_height = screen_h;
  shot.picture_width = picture_w;
  shot.picture_height = picture_h;
  return shot;
}

// The picture-to-screen scale is screen size over picture size; for `half` it is 2560 / 1280 = 2,
// so picture (100, 50) lands on screen (200, 100), and screen (201, 101) halves to 100.5 and 50.5,
// which round away from zero to (101, 51).
TEST(PixelMappings, Table) {
  const LastShot half = shot_of(2560, 1440, 2560, 1440, 1280, 720);
  const LastShot no_width = shot_of(100, 100, 100, 100, 0, 0);
  const LastShot same = shot_of(100, 100, 100, 100, 100, 100);
  const LastShot twice = shot_of(200, 200, 200, 200, 100, 100);
  struct Case {
    const char* what;
    Point64 got, expected;
  };
  // Widens the 32-bit results so they share one table with picture_to_capture, which already
  // yields a Point64.
  auto p = [](Point q) { return Point64{q.x, q.y}; };
  const Case cases[] = {
      {"picture to screen", p(picture_to_screen(half, 100, 50)), {200, 100}},
      {"screen to picture, halves away from zero", p(screen_to_picture(half, 201, 101)), {101, 51}},
      {"negative halves away from zero", p(screen_to_picture(half, -201, -101)), {-101, -51}},
      {"capture to picture", p(capture_to_picture(half, 2560, 1440)), {1280, 720}},
      {"picture to capture", picture_to_capture(half, 1280, 720), {2560, 1440}},
      {"a picture width of 0 counts as 1", p(picture_to_screen(no_width, 5, 7)), {500, 700}},
      {"beyond 32 bits saturates", p(picture_to_screen(twice, kI64Max, kI64Min)), {kI32Max, kI32Min}},
      {"just beyond 32 bits saturates", p(picture_to_screen(same, std::int64_t{kI32Max} + 1, std::int64_t{kI32Min} - 1)),
       {kI32Max, kI32Min}},
      {"beyond 64 bits saturates", picture_to_capture(twice, kI64Max, kI64Min), {kI64Max, kI64Min}},
  };
  // Each row reports its label on failure, so a broken case names itself.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;

  // A rectangle maps by its corners: (201, 101) -> (101, 51) and (204, 104) -> (102, 52).
  EXPECT_EQ(screen_rect_to_picture(half, ScreenRect{201, 101, 3, 3}), (ScreenRect{101, 51, 1, 1}));
  // An application may report a rectangle whose far edge lies beyond 32 bits.
  EXPECT_EQ(screen_rect_to_picture(same, ScreenRect{kI32Max - 10, kI32Min, 100, kI32Max}),
            (ScreenRect{kI32Max - 10, kI32Min, 10, kI32Max}));
}

// Only the line feed becomes the return symbol; a carriage return before it stays, so "\r\n" turns
// into "\r" plus the symbol.
TEST(MarkNewlines, LineFeedsOnly) {
  EXPECT_EQ(mark_newlines("hello\nworld\r\n"), "hello\u23ceworld\r\u23ce");
}

// `input` is the size the input backend reports as the screen the pointer can reach; when it is
// empty the screen is taken to be the captured size.
struct ShotCase {
  const char* what;
  std::uint32_t w, h, max_edge;
  std::optional<Size> input;
  std::uint32_t picture_w, picture_h;
  std::optional<std::string> warning;
};

// Worked scaling: 3840 x 2160 with a longest edge of 2576 gives 2160 * 2576 / 3840 = 1449; 5120 x
// 1440 at 1920 gives 540; 2580 x 1440 at 1920 gives 1071.6, rounded to 1072. The side-by-side case
// warns because its capture is twice the reported input width, while 2580 x 1440 against 2560 x
// 1440 differs in aspect by about 0.014 and does not.
TEST(TakeScreenshot, ScalesToTheBudgetAndWarnsAboutASecondMonitor) {
  const ShotCase cases[] = {
      {"4K at the default edge: 69 x 39 = 2691 tiles", 3840, 2160, 1920, {}, 1920, 1080, {}},
      {"4K at 2576: 92 x 52 = 4784 tiles, just within", 3840, 2160, 2576, {}, 2576, 1449, {}},
      {"1920 x 1080 unscaled", 1920, 1080, 1920, {}, 1920, 1080, {}},
      {"two monitors side by side", 5120, 1440, 1920, Size{2560, 1440}, 1920, 540,
       "the screenshot (5120x1440) covers more than the 2560x1440 screen the pointer can be placed on (more than one "
       "monitor): clicking by coordinates is not supported here yet. Use a11y_action, or the keyboard"},
      {"a stream of the same aspect within 0.02", 2580, 1440, 1920, Size{2560, 1440}, 1920, 1072, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeParts parts;
    parts.capture->set_frames({filled_image(c.w, c.h, 0x123456)});
    parts.input->set_input_size(c.input);
    ServeConfig config;
    config.max_edge = c.max_edge;
    auto server = make_server(parts, config);
    auto taken = server->take_screenshot();
    ASSERT_TRUE(taken) << taken.error();
    const auto& [shot, picture] = *taken;
    EXPECT_EQ(picture.width, c.picture_w);
    EXPECT_EQ(picture.height, c.picture_h);
    EXPECT_EQ(shot->picture_width, c.picture_w);
    EXPECT_EQ(shot->image->width, c.w);
    // The screen size comes from the input backend when it reports one, otherwise from the capture
    // itself.
    EXPECT_EQ(shot->screen_width, c.input ? c.input->width : c.w);
    EXPECT_EQ(shot->screen_height, c.input ? c.input->height : c.h);
    EXPECT_EQ(shot->warning, c.warning);
    // The returned shot is also the one the server now remembers.
    EXPECT_EQ(server->last_screenshot(), shot);
    // Only unscaled cases compare pixels, since a scaled picture cannot equal the captured image.
    if (c.picture_w == c.w) {
      EXPECT_EQ(picture, *shot->image);
    }
  }
}

// A failing capture returns the backend's text unchanged and must not replace or clear the
// remembered shot.
TEST(TakeScreenshot, AFailedCaptureKeepsThePreviousShot) {
  FakeParts parts;
  auto server = make_server(parts);
  EXPECT_FALSE(server->last_screenshot());
  auto first = server->take_screenshot();
  ASSERT_TRUE(first);
  parts.capture->set_failure("the portal said no");
  auto second = server->take_screenshot();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "the portal said no");
  // `first` holds a pair of the shot and its picture; `first->first` is the shot.
  EXPECT_EQ(server->last_screenshot(), first->first);
  // With a shot in hand nothing is captured again.
  auto again = server->last_screenshot_or_take();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, first->first);
}

TEST(TakeScreenshot, LastOrTakeTakesOneWhenThereIsNone) {
  FakeParts parts;
  auto server = make_server(parts);
  auto shot = server->last_screenshot_or_take();
  ASSERT_TRUE(shot);
  EXPECT_EQ(server->last_screenshot(), *shot);
  // One capture in total, which shows `last_screenshot_or_take` captured only because no shot
  // existed.
  EXPECT_EQ(parts.capture->captures(), 1u);
}

// `half` maps every screen coordinate to half its value; `fake_nodes` dereferences the tree result
// without checking it, relying on the fake always answering.
class Listings : public ::testing::Test {
 protected:
  FakeParts parts;
  std::unique_ptr<DesktopServer> server = make_server(parts);
  const LastShot unscaled = shot_of(1280, 800, 1280, 800, 1280, 800);
  const LastShot half = shot_of(2560, 1600, 2560, 1600, 1280, 800);

  std::vector<A11yNode> fake_nodes() { return *parts.a11y->tree(TreeQuery{}); }
};

// The tree form indents two spaces per depth and centres at left plus half the width: 100 + 900 /
// 2 = 550 and 80 + 640 / 2 = 400. The search form is flat and adds the application name; under
// `half` the Dark style button at 400,300 160x40 becomes 200,150 80x20 with centre (240, 160), and
// it keeps e3 because references are given per element, not per listing.
TEST_F(Listings, TreeAndSearchFormsOverTheFakeTree) {
  EXPECT_EQ(server->element_listing(fake_nodes(), unscaled, true),
            "e1 frame \"Settings\" 100,80 900x640 centre=(550, 400)\n"
            "  e2 list item \"Appearance\" 110,200 200x36 centre=(210, 218) actions=click\n"
            "  e3 toggle button \"Dark style\" 400,300 160x40 centre=(480, 320) actions=click\n"
            "  e4 push button \"Delete account\" 700,600 120x32 centre=(760, 616) actions=click\n"
            "(4 elements; coordinates are pixels of the last screenshot)\n");
  // The same elements keep their references; positions follow the shot's scale.
  EXPECT_EQ(server->element_listing(*parts.a11y->find(FindQuery{std::string("d"), {}, {}, 20}), half, false),
            "e3 toggle button \"Dark style\" 200,150 80x20 centre=(240, 160) actions=click app=gnome-control-center\n"
            "e4 push button \"Delete account\" 350,300 60x16 centre=(380, 308) actions=click app=gnome-control-center\n"
            "(2 elements; coordinates are pixels of the last screenshot)\n");
  // An empty listing still prints its count line.
  EXPECT_EQ(server->element_listing({}, unscaled, true), "(0 elements; coordinates are pixels of the last screenshot)\n");
}

// Depth 2 gives four spaces of indent; the newline in the name and in the text becomes a space;
// only the kept states are shown, in their given order; a text equal to the name is left out; the
// 100-character name is cut to 79 characters plus an ellipsis and the 130-character text to 119
// plus one. Elements without a rectangle get no coordinates, and their presence adds the closing
// line about positions.
TEST_F(Listings, StatesTextsCutsAndTheLineAboutPositions) {
  A11yNode deep = fake_node("x|/1", "push button", "Send\nnow", 2, ScreenRect{412, 230, 80, 24}, {"click", "press"});
  deep.states = {"showing", "modal", "active", "focused", "checked", "pressed", "selected", "expanded", "editable",
                 "disabled", "collapsed", "insensitive", "visible", "enabled", "sensitive"};
  deep.text = "Body\ntext";
  A11yNode same_text = fake_node("x|/2", "label", "Title", 0, std::nullopt, {});
  same_text.text = "Title";
  A11yNode long_one = fake_node("x|/3", "entry", std::string(100, 'n'), 1, std::nullopt, {"activate"});
  long_one.text = std::string(130, 't');
  A11yNode another_unplaced = fake_node("x|/4", "link", "", 0, std::nullopt, {"jump"});
  const std::string listed = server->element_listing({deep, same_text, long_one, another_unplaced}, unscaled, true);
  EXPECT_EQ(listed,
            "    e1 push button \"Send now\" text=\"Body text\" "
            "[modal,active,focused,checked,pressed,selected,expanded,editable,disabled,collapsed,insensitive] "
            "412,230 80x24 centre=(452, 242) actions=click,press\n"
            "e2 label \"Title\"\n"
            "  e3 entry \"" + std::string(79, 'n') + "\u2026\" text=\"" + std::string(119, 't') +
                "\u2026\" actions=activate\n"
                "e4 link \"\" actions=jump\n"
                "(4 elements; coordinates are pixels of the last screenshot)\n"
                "(an element with no position has none the desktop would give: GTK 4 does not say where its "
                "elements are; reach it with a11y_action)\n");
  // The kept states are matched exactly: a capitalised "Focused" or an empty string is dropped.
  for (std::string_view kept : {"modal", "active", "focused", "checked", "pressed", "selected", "expanded", "editable",
                                "disabled", "collapsed", "insensitive"})
    EXPECT_TRUE(is_kept_state(kept)) << kept;
  for (std::string_view dropped : {"showing", "visible", "enabled", "sensitive", "focusable", "Focused", ""})
    EXPECT_FALSE(is_kept_state(dropped)) << dropped;
}

// Without a shot the windows show screen coordinates; with `half` they are halved, 100,80 900x640
// becoming 50,40 450x320. A window with no rectangle gets no position, and a 90-character title is
// cut to 79 plus an ellipsis.
TEST_F(Listings, WindowLinesWithAndWithoutAShot) {
  const auto windows = *parts.windows->list();
  EXPECT_EQ(window_lines(windows, nullptr),
            "w1 \"Settings\" (gnome-control-center) [active] 100,80 900x640\n"
            "w2 \"Terminal\" (gnome-terminal)\n");
  EXPECT_EQ(window_lines(windows, &half),
            "w1 \"Settings\" (gnome-control-center) [active] 50,40 450x320\n"
            "w2 \"Terminal\" (gnome-terminal)\n");
  WindowInfo long_title{"x11:0x1", std::string(90, 'T'), "app", "x11", {}, {}, false};
  EXPECT_EQ(window_lines({long_title}, nullptr), "x11:0x1 \"" + std::string(79, 'T') + "\u2026\" (app)\n");
}

// Only "e" followed by digits resolves, with at most one leading plus and any leading zeros.
// Uppercase, surrounding characters, zero, negatives and numbers never issued fail; 4294967297 is
// 2^32 + 1, which would read as e1 if cut to 32 bits, and must not resolve to it.
TEST_F(Listings, ReferencesResolveOnlyInTheirOneForm) {
  server->element_listing(fake_nodes(), unscaled, true);
  const RefEntry first{"fake|/w", "gnome-control-center"};
  struct Case {
    const char* text;
    std::optional<RefEntry> expected;
  };
  const Case cases[] = {
      {"e1", first},  {"e+1", first},      {"e01", first},       {"e4", RefEntry{"fake|/delete", "gnome-control-center"}},
      {"e0", {}},     {"e-1", {}},         {"E1", {}},           {"e", {}},
      {"e+", {}},     {"e1x", {}},         {" e1", {}},          {"e5", {}},
      {"e4294967297", {}}, {"e99999999999999999999999", {}}, {"e++1", {}}, {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(server->lookup_ref(c.text), c.expected) << c.text;
}

// Listing kCapacity nodes numbers them e1 upwards; because the next number handed out is e20002,
// the table holds exactly 20001 entries and each new element evicts the least recently listed one.
TEST_F(Listings, AFullTableDropsTheOldestAndNeverReusesANumber) {
  std::vector<A11yNode> many;
  for (std::size_t i = 1; i <= ElementRefs::kCapacity; ++i)
    many.push_back(fake_node("n" + std::to_string(i), "label", "x", 0, std::nullopt, {}));
  server->element_listing(many, unscaled, false);
  ASSERT_EQ(server->lookup_ref("e20001"), (RefEntry{"n20001", "gnome-control-center"}));
  // n1 is listed again, so n2 is now the least recently listed.
  EXPECT_EQ(server->element_listing({many[0]}, unscaled, false).substr(0, 3), "e1 ");
  const std::string listed =
      server->element_listing({fake_node("new", "label", "y", 0, std::nullopt, {})}, unscaled, false);
  EXPECT_EQ(listed.substr(0, 7), "e20002 ");
  EXPECT_EQ(server->lookup_ref("e2"), std::nullopt);  // dropped, never someone else
  EXPECT_EQ(server->lookup_ref("e1"), (RefEntry{"n1", "gnome-control-center"}));
  EXPECT_EQ(server->lookup_ref("e20002"), (RefEntry{"new", "gnome-control-center"}));
  // n2 comes back under a new number.
  EXPECT_EQ(server->element_listing({many[1]}, unscaled, false).substr(0, 7), "e20003 ");
}

// Builds a recognised word with a fixed last field of 90, which none of these cases depend on.
OcrWord word(std::string text, std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height) {
  return OcrWord{std::move(text), left, top, width, height, 90};
}

// A word joins a row when its top lies within half the row's height of the row's top, with a
// height of at least 8 counted. The row is labelled by its leftmost word's position, so "Hello" at
// (10, 103) names the row even though "world" sits at top 100.
TEST(TextLines, RowsByTopThenLeftWithOriginAndScale) {
  const LastShot unscaled = shot_of(1000, 1000, 1000, 1000, 1000, 1000);
  // Tops 3 apart with height 10 share a row (3 < 5); 5 apart do not.
  EXPECT_EQ(text_lines({word("world", 70, 100, 40, 10), word("Hello", 10, 103, 50, 10), word("below", 10, 105, 40, 10)},
                       unscaled, 0, 0),
            "[10, 103] Hello world\n[10, 105] below\n");
  // A short word still counts as 8 high: tops 3 apart share a row.
  EXPECT_EQ(text_lines({word("a", 0, 0, 5, 2), word("b", 9, 3, 5, 2)}, unscaled, 0, 0), "[0, 0] a b\n");
  // Rows come out in order of their tops.
  EXPECT_EQ(text_lines({word("second", 0, 50, 5, 10), word("first", 0, 10, 5, 10)}, unscaled, 0, 0),
            "[0, 10] first\n[0, 50] second\n");
  // The crop origin is added in captured pixels, then mapped to the picture.
  const LastShot half = shot_of(2000, 1000, 2000, 1000, 1000, 500);
  // (10, 20) plus the crop origin (100, 50) is (110, 70) in captured pixels, halved to (55, 35) in
  // the picture.
  EXPECT_EQ(text_lines({word("x", 10, 20, 5, 10)}, half, 100, 50), "[55, 35] x\n");
  // With no words the result is a fixed sentence without a trailing newline.
  EXPECT_EQ(text_lines({}, half, 0, 0), "no text found");
}

// Matching ignores case and collapses runs of whitespace. The first piece may be the end of a word
// and the last piece its start, but every piece in between must be a whole word, and the words
// must follow each other on one line. The rectangle is their union: "Save" spans 10..50 and "as"
// 55..75, giving width 65; tops 10 and 11 with height 12 give a bottom of 23 and a height of 13.
TEST(FindPhrase, PiecesMayBeginAndEndInsideWordsButTheMiddleIsWhole) {
  const std::vector<OcrWord> save = {word("Save", 10, 10, 40, 12), word("as", 55, 11, 20, 12), word("PDF", 80, 10, 30, 12)};
  const std::vector<OcrWord> submit = {word("Submit", 0, 0, 60, 12), word("order", 70, 0, 50, 12)};
  struct Case {
    std::vector<OcrWord> words;
    const char* phrase;
    std::optional<ScreenRect> expected;
  };
  const Case cases[] = {
      {save, "save as", ScreenRect{10, 10, 65, 13}},
      {save, "ave a", ScreenRect{10, 10, 65, 13}},
      {save, "SAVE  AS\tpdf", ScreenRect{10, 10, 100, 13}},
      {save, "pd", ScreenRect{80, 10, 30, 12}},
      {submit, "ubmit ord", ScreenRect{0, 0, 120, 12}},
      {save, "save a pdf", std::nullopt},  // "a" is only part of "as"
      {save, "", std::nullopt},
      {save, "   ", std::nullopt},
      {save, "as pdf save", std::nullopt},
      {{word("Save", 10, 10, 40, 12), word("as", 55, 30, 20, 12)}, "save as", std::nullopt},  // not one line
  };
  for (const auto& c : cases) EXPECT_EQ(find_phrase(c.words, c.phrase), c.expected) << c.phrase;
}

// The region runs from one corner to the other and is clamped to the 1280 x 800 capture:
// 1200..1400 by 700..900 keeps 80 x 100. A reversed region or one entirely off screen is refused,
// and -50..10 is clamped to start at 0 with width 10.
TEST(CropRegion, ClampsToTheScreenAndRefusesWhatIsLeft) {
  FakeParts parts;
  auto server = make_server(parts);
  auto shot = server->last_screenshot_or_take();
  ASSERT_TRUE(shot);
  const std::string empty = "the region is empty or outside the screen";
  EXPECT_EQ(server->crop_region(Region{2000, 2000, 2100, 2100}, **shot).error(), empty);
  EXPECT_EQ(server->crop_region(Region{100, 100, 50, 50}, **shot).error(), empty);
  auto edge = server->crop_region(Region{1200, 700, 1400, 900}, **shot);
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->image->width, 80u);
  EXPECT_EQ(edge->image->height, 100u);
  EXPECT_EQ(std::pair(edge->origin_x, edge->origin_y), std::pair(1200, 700));
  auto before = server->crop_region(Region{-50, -50, 10, 10}, **shot);
  ASSERT_TRUE(before);
  EXPECT_EQ(std::pair(before->origin_x, before->origin_y), std::pair(0, 0));
  EXPECT_EQ(before->image->width, 10u);
  auto whole = server->crop_region(std::nullopt, **shot);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->image->width, 1280u);
  // With no region, the crop takes a fresh capture instead of using the shot passed in, so the
  // capture failure set here reaches it.
  parts.capture->set_failure("no display");
  EXPECT_EQ(server->crop_region(std::nullopt, **shot).error(), "no display");
}

// The backend sleeps three times the lateness allowance. The element query must give up no sooner
// than its limit and no later than limit plus lateness; the focus query is only bounded above.
TEST(WorkerQueries, AHungBackendCostsTheCallerItsLimitOnly) {
  FakeParts parts;
  // Hung far longer than the bounds below: only giving up on it passes.
  parts.a11y = std::make_shared<testing::SlowAccessibility>(fake_tree(), 3 * qm::testing::kLateness);
  auto server = make_server(parts);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(server->element_info_on_worker("fake|/dark"), std::nullopt);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, kElementInfoLimit);
  EXPECT_LE(took, kElementInfoLimit + qm::testing::kLateness);
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(server->focused_element_within(), std::nullopt);
  took = std::chrono::steady_clock::now() - started;
  EXPECT_LE(took, kFocusedLimit + qm::testing::kLateness);
}

// The outer optional says whether the worker answered in time, and the inner one is the backend's
// own answer, so an element that is gone comes back as an answer holding nothing, not as a
// timeout.
TEST(WorkerQueries, AnAnswerInTimeIsTheBackendsOwn) {
  FakeParts parts;
  auto server = make_server(parts);
  EXPECT_EQ(server->element_info_on_worker("fake|/dark"), std::optional<std::optional<ElementInfo>>(
                                                                ElementInfo{"toggle button", "Dark style"}));
  EXPECT_EQ(server->element_info_on_worker("fake|/gone"), std::optional<std::optional<ElementInfo>>(std::in_place, std::nullopt));
  auto windows = server->windows_on_worker();
  ASSERT_TRUE(windows && *windows);
  EXPECT_EQ((*windows)->size(), 1u);
}

// The backend outlasts the element limit by 200 ms, so the server and its parts are destroyed
// while the worker is still inside the call.
TEST(WorkerQueries, ALateWorkerOutlivesTheServerSafely) {
  {
    FakeParts parts;
    parts.a11y = std::make_shared<testing::SlowAccessibility>(fake_tree(), kElementInfoLimit + 200ms);
    auto server = make_server(parts);
    EXPECT_EQ(server->element_info_on_worker("fake|/dark"), std::nullopt);
  }
  // The worker finishes on the backend it holds after the server and the test's handles are gone.
  std::this_thread::sleep_for(400ms);
}

// The child process is allowed to exit with 0 only when the query timed out; the worker there
// still sleeps three times the lateness allowance.
TEST(WorkerQueries, TheProcessExitsWhileAWorkerStillHoldsItsHandle) {
  const auto started = std::chrono::steady_clock::now();
  int code = qm::testing::run_in_child([] {
    FakeParts parts;
    parts.a11y = std::make_shared<testing::SlowAccessibility>(fake_tree(), 3 * qm::testing::kLateness);
    auto server = make_server(parts);
    bool late = !server->element_info_on_worker("fake|/dark");
    server.reset();
    // A normal exit: destructors, the sanitizers' checks at exit and all.
    std::exit(late ? 0 : 3);
    return 4;
  });
  EXPECT_EQ(code, 0);
  // The whole child finishes well before the worker's sleep would end, showing that process exit
  // does not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, qm::testing::kLateness);  // not the worker's minute
}

}  // namespace
}  // namespace qm::desktop
