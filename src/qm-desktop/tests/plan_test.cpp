// Planning a call and checking its target over the fake desktop: the own-window guard, every
// refusal text, the lenient readers, the risk notes, the time bounds, and the emergency stop.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "qm-proto/json.hpp"
#include "server_fixture.hpp"
#include "timing.hpp"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;
using proto::ActionClass;
using testing::FakeParts;
using testing::args;
using testing::make_server;
using testing::ScriptedWindows;

// Turns a plan into one comparable string: the error text itself, or the description prefixed
// "planned: ", so an accepted call can never equal a refusal constant.
std::string refusal(DesktopServer& server, std::string_view tool, std::string_view json) {
  auto plan = server.plan(std::string(tool), args(json));
  return plan ? "planned: " + plan->description : plan.error();
}

// The reverse prefixing: refusals get "refused: " and accepted plans carry their note after " |
// note: ", so one string shows the description and the note together.
std::string planned(DesktopServer& server, std::string_view tool, std::string_view json) {
  auto plan = server.plan(std::string(tool), args(json));
  if (!plan) return "refused: " + plan.error();
  return plan->description + (plan->note ? " | note: " + *plan->note : "");
}

// The expected refusal for any point or element inside the application's own window; the quoted
// name is the one that matched, so the a11y test below shows a lower-case app name instead.
const std::string kSpot =
    "that spot is inside Quellmark's own window ('Quellmark'): the agent does not click it (its approval buttons are "
    "the person's)";
// The expected refusal for the key-sending tools when the focused window is the application's own.
const std::string kFocus =
    "the window with the keyboard focus is Quellmark's own ('Quellmark'): the agent does not type into it. Use a11y or "
    "the shell for what you need, or ask the person";
// The note given in place of a refusal when the window list cannot be had in time or fails; the
// call is then planned with this warning.
const std::string kCaution = "cannot tell whether the target is one of Quellmark's own windows";

TEST(OwnWindow, NamesThatCount) {
  struct Case {
    const char* app;
    const char* title;
    bool own;
  };
  // An app id naming the application counts whatever the title. A title counts only when it begins
  // with the name, in any case, and what follows is accepted: a help page or an about box does not
  // count, and neither does a spelling with an accented letter.
  const Case cases[] = {
      {"quellmark-desktop", "anything", true}, {"org.Quellmark.App", "", true},     {"firefox", "Quellmark Help", false},
      {"firefox", "Quellmark", true},          {"x", "Quellmark \u2014 Settings", true}, {"x", "QUELLMARK history", true},
      {"x", "Quellmark Connectors", true},     {"x", "About Quellmark", false},    {"x", "Quellm\u00e4rk", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_own_window(c.app, c.title), c.own) << c.app << " / " << c.title;
}

class Guard : public ::testing::Test {
 protected:
  // Nothing is described under the points, so the descriptions show the guard alone.
  Guard() { parts.a11y = std::make_shared<FakeAccessibility>(std::vector<A11yNode>{}, std::nullopt); }
  // The optional delay makes the fake window list answer late; a screenshot is taken so that
  // coordinates are accepted.
  void use_windows(std::vector<WindowInfo> windows, std::chrono::milliseconds delay = {}) {
    parts.windows = std::make_shared<ScriptedWindows>(std::move(windows), delay);
    server = make_server(parts);
    ASSERT_TRUE(server->take_screenshot());
  }
  FakeParts parts;
  std::unique_ptr<DesktopServer> server;
  // A window whose title mentions the application but which belongs to another app; it covers (0,
  // 0) to (400, 300).
  const WindowInfo help{"b1", "Quellmark Help", "firefox", "fake", 9, ScreenRect{0, 0, 400, 300}, false};
};

TEST_F(Guard, PointsInsideTheApplicationsWindowAreRefused) {
  use_windows({help, testing::own_window()});
  struct Case {
    const char* tool;
    const char* json;
    std::string expected;
  };
  // Refusals at (500, 400) and acceptance at (700, 450) and (600, 500) show that the own window's
  // rectangle includes its left and top edges and excludes x + width and y + height.
  const Case cases[] = {
      {"left_click", R"({"coordinate":[600,450]})", "refused: " + kSpot},
      {"left_click", R"({"coordinate":[500,400]})", "refused: " + kSpot},
      {"left_click", R"({"coordinate":[700,450]})", "left click at (700, 450)"},  // px = x + width is outside
      {"left_click", R"({"coordinate":[600,500]})", "left click at (600, 500)"},
      {"left_click", R"({"coordinate":[100,100]})", "left click at (100, 100)"},  // a page about it is not its own
      {"mouse_move", R"({"coordinate":[600,450]})", "refused: " + kSpot},
      {"scroll", R"({"scroll_direction":"down","scroll_amount":1,"coordinate":[600,450]})", "refused: " + kSpot},
      {"left_click_drag", R"({"start_coordinate":[10,10],"coordinate":[600,450]})", "refused: " + kSpot},
      {"type", R"({"text":"hi"})", "type \"hi\" (2 characters)"},
  };
  // The typing case is planned because the own window is not the focused one here.
  for (const auto& c : cases) EXPECT_EQ(planned(*server, c.tool, c.json), c.expected) << c.tool << " " << c.json;
  // The pointer's own position is checked too.
  ASSERT_TRUE(parts.input->move_to(650, 420));
  // Tools with no coordinate are checked at the pointer's current position, which is now inside
  // the own window.
  EXPECT_EQ(refusal(*server, "left_mouse_down", "{}"), kSpot);
  EXPECT_EQ(refusal(*server, "right_click", "{}"), kSpot);
}

TEST_F(Guard, TheFocusedApplicationWindowTakesNoKeys) {
  use_windows({help, testing::own_window(true)});
  // own_window(true) makes the own window the focused one, so every tool that sends keys is
  // refused, whatever its text.
  for (auto [tool, json] : {std::pair{"type", R"({"text":"hi"})"}, {"key", R"({"text":"Return"})"},
                            {"hold_key", R"({"text":"shift","duration":1})"}})
    EXPECT_EQ(refusal(*server, tool, json), kFocus) << tool;
}

TEST_F(Guard, ALateWindowListIsACautionNotARefusal) {
  // The list answers after 900 ms, later than the planner waits, so even the focused own window
  // only produces a caution note.
  use_windows({testing::own_window(true)}, 900ms);
  EXPECT_EQ(planned(*server, "left_click", "{}"), "left click at the pointer | note: " + kCaution);
  EXPECT_EQ(planned(*server, "type", R"({"text":"hi"})"), "type \"hi\" (2 characters) | note: " + kCaution);
  EXPECT_EQ(planned(*server, "mouse_move", R"({"coordinate":[600,450]})"),
            "move the pointer to (600, 450) | note: " + kCaution);
  // A window source that fails outright also leads to the caution note instead of a refusal.
  auto failing = std::make_shared<ScriptedWindows>(std::vector<WindowInfo>{testing::own_window(true)});
  failing->set_failure("no window manager");
  parts.windows = failing;
  server = make_server(parts);
  EXPECT_EQ(planned(*server, "key", R"({"text":"a"})"), "press a | note: " + kCaution);
}

TEST_F(Guard, ElementActionsAndWindowFocusCannotReachTheApplication) {
  A11yNode allow = fake_node("app|/allow", "push button", "Allow", 1, std::nullopt, {"press"});
  // Two elements: this one belongs to an app with the application's own name, the other to an
  // unrelated app.
  allow.app = "quellmark";
  A11yNode other = fake_node("app|/ok", "push button", "OK", 1, std::nullopt, {"press"});
  parts.a11y = std::make_shared<FakeAccessibility>(std::vector<A11yNode>{allow, other}, std::nullopt);
  use_windows({help, testing::own_window()});
  // Lists both elements against the last screenshot, so they get the refs e1 and e2 in that order.
  server->element_listing(*parts.a11y->find(FindQuery{}), *server->last_screenshot(), false);
  // The element's app name decides here, and the refusal quotes it as given.
  EXPECT_EQ(refusal(*server, "a11y_action", R"({"ref":"e1"})"),
            "that spot is inside Quellmark's own window ('quellmark'): the agent does not click it (its approval "
            "buttons are the person's)");
  EXPECT_EQ(planned(*server, "a11y_action", R"({"ref":"e2"})"), "activate 'OK' (push button)");
  // q1 is the own window's id; b1, the help page, may still be focused.
  EXPECT_EQ(refusal(*server, "window_focus", R"({"id":"q1"})"), kSpot);
  EXPECT_EQ(planned(*server, "window_focus", R"({"id":"b1"})"), "bring window 'Quellmark Help' to the front");
  // An unknown id is still planned and described by the id itself; the lookup fails only when the
  // action is performed.
  EXPECT_EQ(planned(*server, "window_focus", R"({"id":"nope"})"), "bring window nope to the front");
}

TEST(Planning, RefusalTexts) {
  FakeParts parts;
  auto server = make_server(parts);
  struct Case {
    const char* tool;
    const char* json;
    const char* expected;
  };
  // Before any screenshot, coordinates cannot be mapped, but a click at the pointer needs none.
  const Case before_a_screenshot[] = {
      {"left_click", R"({"coordinate":[1,2]})", "take a screenshot first: coordinates are pixels of the last screenshot"},
      {"scroll", R"({"scroll_direction":"up","scroll_amount":1,"coordinate":[1,2]})",
       "take a screenshot first: coordinates are pixels of the last screenshot"},
      {"left_click", "{}", "planned: left click at the pointer"},
  };
  for (const auto& c : before_a_screenshot) EXPECT_EQ(refusal(*server, c.tool, c.json), c.expected) << c.json;
  ASSERT_TRUE(server->take_screenshot());
  // Tool names match exactly, so "Screenshot" is unknown, and the error quotes the name with
  // JSON-style escaping. 9223372036854775808 is one past the largest int64, so it is rejected
  // rather than wrapped.
  const Case cases[] = {
      {"Screenshot", "{}", R"(no tool named "Screenshot")"},
      {"a\"b\\c\n", "{}", R"(no tool named "a\"b\\c\n")"},
      {"type", "{}", "text (a string) is required"},
      {"type", R"({"text":5})", "text (a string) is required"},
      {"launch", R"({"command":null})", "command (a string) is required"},
      {"a11y_action", "{}", "ref (a string) is required"},
      {"window_focus", R"({"id":[]})", "id (a string) is required"},
      {"scroll", R"({"scroll_amount":1})", "scroll_direction (a string) is required"},
      {"scroll", R"({"scroll_direction":"Down","scroll_amount":1})",
       R"(scroll_direction must be up, down, left or right, not "Down")"},
      {"scroll", R"({"scroll_direction":"down","scroll_amount":2.5})", "scroll_amount (an integer) is required"},
      {"scroll", R"({"scroll_direction":"down","scroll_amount":9223372036854775808})",
       "scroll_amount (an integer) is required"},
      {"scroll", R"({"scroll_direction":"down"})", "scroll_amount (an integer) is required"},
      {"left_click", R"({"coordinate":[1,2,3]})", "coordinate must be [x, y]"},
      {"left_click", R"({"coordinate":"1,2"})", "coordinate must be [x, y]"},
      {"left_click", R"({"coordinate":[1,"2"]})", "coordinate must be two numbers"},
      {"left_click", R"({"text":"ctrl+nope"})", "text (modifier keys): "},
      {"zoom", "{}", "region ([x0, y0, x1, y1]) is required"},
      {"zoom", R"({"region":[1,2,3]})", "region must be [x0, y0, x1, y1]"},
      {"ocr", R"({"region":[1,2,3,true]})", "region must be four numbers"},
      {"mouse_move", "{}", "coordinate is required"},
      {"left_click_drag", R"({"coordinate":[1,2]})", "start_coordinate is required"},
      {"left_click_drag", R"({"start_coordinate":[1,2]})", "coordinate is required"},
      {"wait", R"({"duration":"5"})", "duration (seconds) is required"},
      {"hold_key", R"({"text":"a"})", "duration (seconds) is required"},
      {"a11y_action", R"({"ref":"e9"})", R"(unknown ref "e9": run a11y_tree or a11y_find first)"},
      {"a11y_action", R"({"ref":"e\"1"})", R"(unknown ref "e\"1": run a11y_tree or a11y_find first)"},
      {"launch", R"({"command":"ls; rm -rf /"})",
       "command must be a program and its arguments, not a shell line: pass the arguments in args"},
  };
  for (const auto& c : cases) {
    const std::string got = refusal(*server, c.tool, c.json);
    // Only the start is compared, since some messages go on with detail from other parsers, such
    // as the reason after "text (modifier keys): ".
    EXPECT_EQ(got.substr(0, std::string(c.expected).size()), c.expected) << c.tool << " " << c.json;
    // No case may have been planned.
    EXPECT_EQ(got.rfind("planned: ", 0), std::string::npos) << c.tool << " " << c.json;
  }
}

TEST(Planning, ASecondMonitorRefusesCoordinatesButNotThePointer) {
  FakeParts parts;
  // A 2560-wide capture with a 1280-wide input space makes the screenshot carry a warning, which
  // the coordinate tools return as their refusal.
  parts.capture->set_frames({filled_image(2560, 800, 0)});
  parts.input->set_input_size(Size{1280, 800});
  auto server = make_server(parts);
  ASSERT_TRUE(server->take_screenshot());
  const std::string warning = *server->last_screenshot()->warning;
  for (auto [tool, json] : {std::pair{"left_click", R"({"coordinate":[10,10]})"}, {"mouse_move", R"({"coordinate":[1,1]})"},
                            {"left_click_drag", R"({"start_coordinate":[1,1],"coordinate":[2,2]})"},
                            {"scroll", R"({"scroll_direction":"up","scroll_amount":1,"coordinate":[1,1]})"}})
    EXPECT_EQ(refusal(*server, tool, json), warning) << tool;
  // Actions at the pointer need no mapping from screenshot pixels, so they are still planned.
  EXPECT_EQ(refusal(*server, "left_click", "{}"), "planned: left click at the pointer");
  EXPECT_EQ(refusal(*server, "left_mouse_down", "{}"), "planned: press the left mouse button at the pointer");
}

// On a refused plan the test records a failure and returns a default A, so later checks still run;
// std::get throws std::bad_variant_access if the plan holds another action.
template <class A>
A action_of(const qm::base::Result<Plan>& plan) {
  if (!plan) {
    ADD_FAILURE() << plan.error();
    return A{};
  }
  return std::get<A>(plan->action);
}

TEST(Planning, LenientReaders) {
  FakeParts parts;
  auto server = make_server(parts);
  ASSERT_TRUE(server->take_screenshot());
  auto plan = [&](std::string_view tool, std::string_view json) { return server->plan(std::string(tool), args(json)); };
  // Coordinates round half away from zero: 10.5 becomes 11, -10.5 becomes -11 and 20.4 becomes 20;
  // values beyond int64 saturate.
  EXPECT_EQ(action_of<action::MouseMove>(plan("mouse_move", R"({"coordinate":[10.5,20.4]})")).point, (Point64{11, 20}));
  EXPECT_EQ(action_of<action::MouseMove>(plan("mouse_move", R"({"coordinate":[-10.5,3]})")).point, (Point64{-11, 3}));
  EXPECT_EQ(action_of<action::MouseMove>(plan("mouse_move", R"({"coordinate":[1e300,-1e300]})")).point,
            (Point64{INT64_MAX, INT64_MIN}));
  struct Scroll {
    const char* json;
    std::int32_t dx, dy;
  };
  // Amounts are clamped to 1..100 and the direction comes only from scroll_direction: 0 becomes 1,
  // -3 upward is one notch up and 500 becomes 100.
  for (const auto& c : {Scroll{R"({"scroll_direction":"down","scroll_amount":0})", 0, 1},
                        Scroll{R"({"scroll_direction":"up","scroll_amount":-3})", 0, -1},
                        Scroll{R"({"scroll_direction":"right","scroll_amount":500})", 100, 0},
                        Scroll{R"({"scroll_direction":"left","scroll_amount":7})", -7, 0}}) {
    const auto s = action_of<action::Scroll>(plan("scroll", c.json));
    EXPECT_EQ(std::pair(s.dx, s.dy), std::pair(c.dx, c.dy)) << c.json;
  }
  // The description shows the clamped amount.
  EXPECT_EQ(plan("scroll", R"({"scroll_direction":"down","scroll_amount":500})")->description, "scroll down 100");
  // Repeats clamp to 1..100, and the description shows "× n" only when the repeat is above 1.
  EXPECT_EQ(action_of<action::Key>(plan("key", R"({"text":"a","repeat":0})")).repeat, 1u);
  EXPECT_EQ(action_of<action::Key>(plan("key", R"({"text":"a","repeat":1000})")).repeat, 100u);
  EXPECT_EQ(plan("key", R"({"text":"ctrl+shift+t","repeat":3})")->description, "press ctrl+shift+t \u00d7 3");
  EXPECT_EQ(plan("key", R"({"text":"a","repeat":1})")->description, "press a");
  // Wait durations clamp to 0..300 seconds.
  EXPECT_EQ(action_of<action::Wait>(plan("wait", R"({"duration":-5})")).seconds, 0.0);
  EXPECT_EQ(action_of<action::Wait>(plan("wait", R"({"duration":1000})")).seconds, 300.0);
  // Durations are printed without trailing zeros.
  EXPECT_EQ(plan("hold_key", R"({"text":"shift","duration":1.5})")->description, "hold shift for 1.5 s");
  EXPECT_EQ(plan("hold_key", R"({"text":"shift","duration":2})")->description, "hold shift for 2 s");
  struct Tree {
    const char* json;
    std::uint32_t max_nodes, max_depth;
    bool visible_only;
  };
  // max_nodes 0 becomes 1 and 5000 becomes 2000, while -1 gives 400; max_depth 99 becomes 30,
  // while 2.5 gives 12; visible_only stays true unless it is a boolean.
  for (const auto& c : {Tree{R"({"max_nodes":0})", 1, 12, true}, Tree{R"({"max_nodes":5000,"max_depth":99})", 2000, 30, true},
                        Tree{R"({"max_nodes":-1,"max_depth":2.5})", 400, 12, true},
                        Tree{R"({"visible_only":"x"})", 400, 12, true}, Tree{R"({"visible_only":false})", 400, 12, false}}) {
    const auto q = action_of<action::A11yTree>(plan("a11y_tree", c.json)).query;
    EXPECT_EQ(std::tuple(q.max_nodes, q.max_depth, q.visible_only), std::tuple(c.max_nodes, c.max_depth, c.visible_only))
        << c.json;
  }
  // The find limit clamps at 200, and a role that is not a string is dropped.
  EXPECT_EQ(action_of<action::A11yFind>(plan("a11y_find", R"({"limit":1000,"name":"x","role":7})")).query.limit, 200u);
  EXPECT_EQ(action_of<action::A11yFind>(plan("a11y_find", R"({"role":7})")).query.role, std::nullopt);
  // Arguments that are not strings are dropped, and the rest keep their order.
  EXPECT_EQ(action_of<action::Launch>(plan("launch", R"({"command":"xterm","args":[1,"-e",null,"top"]})")).args,
            (std::vector<std::string>{"-e", "top"}));
  // Modifier names become key codes in the order they are written.
  EXPECT_EQ(action_of<action::Click>(plan("left_click", R"({"text":"ctrl+shift"})")).modifiers,
            (std::vector<std::uint32_t>{0xffe3, 0xffe1}));
  // Blank modifier text means no modifiers, and double_click sets the count to 2.
  EXPECT_EQ(action_of<action::Click>(plan("double_click", R"({"text":"  "})")).count, 2);
}

TEST(Planning, Classes) {
  FakeParts parts;
  auto server = make_server(parts);
  ASSERT_TRUE(server->take_screenshot());
  struct Case {
    const char* tool;
    const char* json;
    ActionClass expected;
  };
  // The class decides how the stop treats an action at entry: wait, speech and OCR count as
  // observing, a launch is a command and enabling accessibility a system change.
  const Case cases[] = {
      {"screenshot", "{}", ActionClass::observe},        {"qm_speak", R"({"text":"hi"})", ActionClass::observe},
      {"wait", R"({"duration":0})", ActionClass::observe}, {"ocr", "{}", ActionClass::observe},
      {"windows_list", "{}", ActionClass::observe},       {"a11y_status", "{}", ActionClass::observe},
      {"left_click", "{}", ActionClass::input},           {"type", R"({"text":"a"})", ActionClass::input},
      {"launch", R"({"command":"xterm"})", ActionClass::command}, {"a11y_enable", "{}", ActionClass::system},
  };
  for (const auto& c : cases) {
    auto plan = server->plan(c.tool, args(c.json));
    ASSERT_TRUE(plan) << c.tool << ": " << plan.error();
    EXPECT_EQ(plan->action_class, c.expected) << c.tool;
  }
  // The description of a11y_enable is the exact settings command it will run.
  EXPECT_EQ(server->plan("a11y_enable", args("{}"))->description,
            "gsettings set org.gnome.desktop.interface toolkit-accessibility true");
}

class Notes : public ::testing::Test {
 protected:
  // Each call builds a fresh server whose accessibility side has the fake tree with the given
  // element focused, or none.
  void focus(std::optional<ElementInfo> focused) {
    parts.a11y = std::make_shared<FakeAccessibility>(*fake_tree()->tree(TreeQuery{}), std::move(focused));
    server = make_server(parts);
    ASSERT_TRUE(server->take_screenshot());
  }
  // Refusals come back as text beginning "refused: ", so they cannot be mistaken for a note or for
  // no note.
  std::optional<std::string> note(std::string_view tool, std::string_view json) {
    auto plan = server->plan(std::string(tool), args(json));
    if (!plan) return "refused: " + plan.error();
    return plan->note;
  }
  FakeParts parts;
  std::unique_ptr<DesktopServer> server;
};

TEST_F(Notes, TypedTextAndKeys) {
  focus(ElementInfo{"push button", "Delete account"});
  // A shell line that deletes files, followed by the newline that would run it, gets the note; the
  // second text runs only echo and ls.
  EXPECT_EQ(note("type", R"({"text":"echo hi\nrm -rf ~/work\n"})"), "deletes or overwrites data");
  EXPECT_EQ(note("type", R"({"text":"echo hi\r\nls\n"})"), std::nullopt);
  // With a destructive button focused, keys that would press it get the note: Delete, Return and
  // ctrl with keypad Enter, but not space.
  EXPECT_EQ(note("key", R"({"text":"Delete"})"), "deletes or overwrites data");
  EXPECT_EQ(note("key", R"({"text":"Return"})"), "deletes or overwrites data");  // Enter presses the button
  EXPECT_EQ(note("key", R"({"text":"ctrl+KP_Enter"})"), "deletes or overwrites data");
  EXPECT_EQ(note("key", R"({"text":"space"})"), std::nullopt);
  // A button that spends money gives that note for the same key.
  focus(ElementInfo{"push button", "Buy now"});
  EXPECT_EQ(note("key", R"({"text":"Return"})"), "spends money");
  // When the focused element takes text, with roles matched in any case, a key only edits it, so
  // no note is added.
  for (const char* role : {"text", "Password Text", "entry", "terminal", "editor"}) {
    focus(ElementInfo{role, "Delete account"});
    EXPECT_EQ(note("key", R"({"text":"Delete"})"), std::nullopt) << role;
  }
}

TEST_F(Notes, TheElementUnderThePointerAndTheLaunchedCommand) {
  focus(std::nullopt);
  // The fake desktop's "Delete account" button sits at (700..820, 600..632).
  EXPECT_EQ(planned(*server, "left_click", R"({"coordinate":[760,616]})"),
            "left click at (760, 616) on 'Delete account' (push button) | note: deletes or overwrites data");
  // Moving the pointer gets the element in its description but no note.
  EXPECT_EQ(planned(*server, "mouse_move", R"({"coordinate":[760,616]})"),
            "move the pointer to (760, 616) on 'Delete account' (push button)");
  // For a drag, the element at the start point gives the note.
  EXPECT_EQ(planned(*server, "left_click_drag", R"({"start_coordinate":[760,616],"coordinate":[1,2]})"),
            "drag from (760, 616) on 'Delete account' (push button) to (1, 2) | note: deletes or overwrites data");
  // Makes every point report an unnamed panel, which is described by its role alone.
  std::dynamic_pointer_cast<FakeAccessibility>(parts.a11y)->set_point_override(ElementInfo{"panel", ""});
  EXPECT_EQ(planned(*server, "left_click", R"({"coordinate":[5,5]})"), "left click at (5, 5) on a panel");

  // Launch descriptions quote arguments shell-style: one with spaces or "~" is put in single
  // quotes, and an embedded single quote becomes '\''.
  EXPECT_EQ(planned(*server, "launch", R"({"command":"sh","args":["-c","rm -rf ~"]})"),
            "start sh -c 'rm -rf ~' | note: deletes or overwrites data");
  EXPECT_EQ(planned(*server, "launch", R"({"command":"rm","args":["-rf","~"]})"),
            "start rm -rf '~' | note: deletes or overwrites data");
  EXPECT_EQ(planned(*server, "launch", R"j({"command":"python3","args":["-c","import shutil; shutil.rmtree('/home')"]})j"),
            "start python3 -c 'import shutil; shutil.rmtree('\\''/home'\\'')' | note: deletes or overwrites data");
  // Reading a private key file earns the secrets note.
  EXPECT_EQ(planned(*server, "launch", R"({"command":"cat","args":["/home/u/.ssh/id_ed25519"]})"),
            "start cat /home/u/.ssh/id_ed25519 | note: reads passwords, keys or tokens");
  // An ordinary program with an ordinary file gets no note.
  EXPECT_EQ(planned(*server, "launch", R"({"command":"gedit","args":["notes.txt"]})"), "start gedit notes.txt");
}

TEST_F(Notes, APasswordFieldShowsBulletsAndSaysSo) {
  focus(ElementInfo{"password text", "Password"});
  auto plan = server->plan("type", args(R"({"text":"hunter2"})"));
  ASSERT_TRUE(plan);
  // One bullet per character, and the count is of characters, not bytes.
  EXPECT_EQ(plan->description, "type \"\u2022\u2022\u2022\u2022\u2022\u2022\u2022\" (7 characters)");
  EXPECT_EQ(plan->note, "types into a password field");
  EXPECT_TRUE(plan->password_field);
  EXPECT_FALSE(plan->focus_unknown);
  // Only the description is masked; the action still types the real text.
  EXPECT_EQ(std::get<action::Type>(plan->action).text, "hunter2");

  // A reason from the classifier stays the note; the text is still hidden.
  plan = server->plan("type", args(R"({"text":"rm -rf ~/x"})"));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->note, "deletes or overwrites data");
  EXPECT_TRUE(plan->password_field);
  EXPECT_EQ(plan->description.find("rm"), std::string::npos);

  std::string long_secret(250, 's');
  plan = server->plan("type", args(R"({"text":")" + long_secret + "\"}"));
  std::string shown;
  for (int i = 0; i < 199; ++i) shown += "\u2022";
  // Past 199 bullets the description ends in an ellipsis, while the count still says 250.
  EXPECT_EQ(plan->description, "type \"" + shown + "\u2026\" (250 characters)");

  focus(ElementInfo{"text", "Name"});
  plan = server->plan("type", args(R"({"text":"hello\nworld"})"));
  // In a normal field the newline shows as a return symbol and counts as one of the 11 characters.
  EXPECT_EQ(plan->description, "type \"hello\u23ceworld\" (11 characters)");
  EXPECT_FALSE(plan->password_field);
}

TEST(PlanningTime, HangingHelpersCostAboutTheirLimits) {
  FakeParts parts;
  // The helpers hang far longer than any bound below, so that only giving up on them passes.
  const auto hang = 3 * qm::testing::kLateness;
  parts.a11y = std::make_shared<testing::SlowAccessibility>(fake_tree(), hang);
  parts.windows = std::make_shared<ScriptedWindows>(std::vector<WindowInfo>{}, hang);
  auto server = make_server(parts);
  ASSERT_TRUE(server->take_screenshot());
  auto timed = [&](std::string_view tool, std::string_view json) {
    auto started = std::chrono::steady_clock::now();
    auto plan = server->plan(std::string(tool), args(json));
    EXPECT_TRUE(plan) << tool;
    if (plan) {
      // Each plan still succeeds, with the caution note because the helpers were given up on.
      EXPECT_EQ(plan->note, kCaution) << tool;
    }
    return std::chrono::steady_clock::now() - started;
  };
  // The slack only absorbs scheduling on a loaded machine.
  constexpr auto slack = qm::testing::kLateness;
  // Point lookups must end near 1300 ms and the typing focus lookup near 1200 ms; the hang is
  // three times the slack, so waiting the helpers out would overshoot.
  EXPECT_LE(timed("left_click", R"({"coordinate":[1,1]})"), 1300ms + slack);
  EXPECT_LE(timed("left_click", "{}"), 1300ms + slack);
  auto typed = timed("type", R"({"text":"x"})");
  EXPECT_LE(typed, 1200ms + slack);
  auto plan = server->plan("type", args(R"({"text":"x"})"));
  // focus_unknown marks a plan whose focused element could not be learned in time.
  EXPECT_TRUE(plan->focus_unknown);
}

class EmergencyStop : public ::testing::Test {
 protected:
  qm::testing::TempDir run;
  std::string stop = run / "quellmark-estop";
  FakeParts parts;
  // The second ServeConfig field is the stop file's path; the file does not exist yet.
  std::unique_ptr<DesktopServer> server = make_server(parts, ServeConfig{"s", stop});
};

TEST_F(EmergencyStop, ThePresentOrUnreadableFileStops) {
  // With no file the check passes, a zero-length wait returns at once, and nothing is released.
  EXPECT_TRUE(server->emergency_stop_check());
  EXPECT_TRUE(server->wait_watching_stop(std::chrono::duration<double>(0)));
  EXPECT_TRUE(parts.input->events().empty());

  qm::testing::write_file(stop, "");
  auto stopped = server->emergency_stop_check();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "the emergency stop is on");
  // A stop found by the check also releases every held input.
  EXPECT_EQ(parts.input->events().back(), "release_all");
  // A zero-length wait still looks once.
  EXPECT_EQ(server->wait_watching_stop(std::chrono::duration<double>(0)).error(), "the emergency stop came while waiting");
  std::remove(stop.c_str());

  // A stop file nobody may look at counts as present (it fails closed, like the gate).
  if (!qm::testing::running_as_root()) GTEST_SKIP() << "needs root to drop to another uid";
  const std::string hidden_dir = run / "hidden";
  // A 0700 directory made by root keeps nobody from looking at the file inside it.
  ASSERT_EQ(::mkdir(hidden_dir.c_str(), 0700), 0);
  const std::string hidden = hidden_dir + "/quellmark-estop";
  qm::testing::write_file(hidden, "");
  // Runs in a process as nobody; the code 0 means the check refused with the stop message.
  int code = qm::testing::run_as_nobody([&] {
    FakeParts child_parts;
    auto child = make_server(child_parts, ServeConfig{"s", hidden});
    auto r = child->emergency_stop_check();
    return !r && r.error() == "the emergency stop is on" ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(EmergencyStop, AStopDuringAWaitReleasesEverythingQuickly) {
  std::chrono::steady_clock::time_point created;
  std::thread later([&] {
    // The file appears 200 ms into a wait far longer than the bound checked below.
    std::this_thread::sleep_for(200ms);
    created = std::chrono::steady_clock::now();
    qm::testing::write_file(stop, "");
  });
  auto waited = server->wait_watching_stop(std::chrono::duration<double>(3 * qm::testing::kLateness));
  const auto ended = std::chrono::steady_clock::now();
  later.join();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), "the emergency stop came while waiting");
  // Within the wait, not at its end.
  EXPECT_LE(ended - created, 50ms + qm::testing::kLateness);
  // The only event is the release_all that the stop causes.
  EXPECT_EQ(parts.input->events(), (std::vector<std::string>{"release_all"}));
}

}  // namespace
}  // namespace qm::desktop
