/*
 * Builds the fixed catalogue of tools offered to the model, each a name, a description, a JSON
 * Schema for its input, a read-only flag and a gate. Small helpers build the schema pieces.
 * `make_tool` wraps a set of properties into a closed object schema, and `desktop_tool` or
 * `tab_tool` picks the gate. `desktop_tools` builds the 28 desktop tools, all gated by plan, and
 * `qm_tools` builds the 4 tab tools, which are not gated. Nothing is shared between calls: each
 * call builds a new vector.
 */
#include "qm-desktop/tool_catalogue.hpp"

#include <utility>

namespace qm::desktop {

namespace {

using proto::Object;
using proto::Tool;
using proto::ToolGate;
using proto::Value;

// Desktop tools are gated by the class of the plan each call makes; the tab tools are the
// terminal application's affair.
Tool desktop_tool(std::string name, std::string description, bool read_only, Value schema) {
  // Tool's fields take the schema before the read-only flag, the reverse of this helper's
  // parameters. Every desktop tool gets `ToolGate::by_plan`.
  return Tool{std::move(name), std::move(description), std::move(schema), read_only, ToolGate::by_plan};
}

// Same layout as `desktop_tool`, but with `ToolGate::none`, so the per-plan gating is not applied
// to the tab tools.
Tool tab_tool(std::string name, std::string description, bool read_only, Value schema) {
  return Tool{std::move(name), std::move(description), std::move(schema), read_only, ToolGate::none};
}

// A bare type with no description or bounds; for example, typed("string") gives {"type":
// "string"}.
Value typed(const char* type) { return Object{{"type", type}}; }

Value described(const char* type, const char* description) {
  return Object{{"type", type}, {"description", description}};
}

// An integer or number with its bounds, written as JSON integers whatever the type.
Value bounded(const char* type, int minimum, int maximum) {
  // For example, bounded("number", 0, 300) gives {"type": "number", "minimum": 0, "maximum": 300}.
  return Object{{"type", type}, {"minimum", minimum}, {"maximum", maximum}};
}

Value region_property(bool with_description) {
  // Exactly four integers, with no bounds on their values.
  Object region{{"type", "array"}, {"items", Object{{"type", "integer"}}}, {"minItems", 4}, {"maxItems", 4}};
  // Only zoom passes true; the region of ocr goes without this description.
  if (with_description) region.insert_or_assign("description", "[x0, y0, x1, y1]: top-left and bottom-right corners");
  return region;
}

// Shared by hold_key and wait: 0 to 300 seconds, which matches the "at most 300" in their
// descriptions.
Value duration_property() { return bounded("number", 0, 300); }

}  // namespace

// The required names are copied as given. An empty vector gives an empty "required" array, which
// makes every property optional.
Value make_tool(Object properties, const std::vector<std::string>& required) {
  Value::Array names;
  names.reserve(required.size());
  // Each name becomes a JSON string in the array, in the order of `required`.
  for (const std::string& name : required) names.emplace_back(name);
  // With "additionalProperties" false, a validator that follows JSON Schema turns away any
  // argument key not listed in `properties`.
  return Object{{"type", "object"},
                {"properties", std::move(properties)},
                {"required", std::move(names)},
                {"additionalProperties", false}};
}

// Exactly two integers, with no bounds on the values; they are read against the last screenshot's
// size.
Value coordinate_property() {
  return Object{{"type", "array"},
                {"items", Object{{"type", "integer"}}},
                {"minItems", 2},
                {"maxItems", 2},
                {"description", "[x, y] in the pixels of the last screenshot"}};
}

// Callers put this under the key "text", so in the click, drag and scroll tools "text" means
// modifiers, not typed text.
Value modifiers_property() {
  return described("string",
                   "Modifier keys held during the action: shift, ctrl, alt, super, or a +-joined combination such as "
                   "ctrl+shift");
}

// Neither property is required, which is how left_click can act where the pointer is when no
// coordinate is given. Not read-only.
Tool click_tool(std::string name, std::string description) {
  return desktop_tool(std::move(name), std::move(description), false,
                      make_tool(Object{{"coordinate", coordinate_property()}, {"text", modifiers_property()}}, {}));
}

std::vector<Tool> desktop_tools() {
  std::vector<Tool> tools;
  // Matches the 28 push_backs below.
  tools.reserve(28);
  // The one property, grid, is optional, so a screenshot can be asked for with no arguments at
  // all.
  tools.push_back(desktop_tool(
      "screenshot",
      "Take a picture of the whole screen. Every coordinate you give to other tools is in the pixels of the last "
      "screenshot. Set grid to draw a coordinate grid on the picture. Prefer a11y_tree and a11y_find for GTK and Qt "
      "apps; use the picture for what has no tree.",
      true,
      make_tool(Object{{"grid", described("boolean", "Draw a labelled coordinate grid (every 100 px of the picture)")}},
                {})));
  // Region is the only property and is required.
  tools.push_back(desktop_tool("zoom",
                               "Look closer at part of the screen: the region is captured at full resolution and "
                               "scaled to fit. Coordinates stay in the pixels of the full screenshot.",
                               true, make_tool(Object{{"region", region_property(true)}}, {"region"})));
  // The five click tools share one schema and differ only in name and description.
  tools.push_back(click_tool("left_click",
                             "Click the left button at coordinate, or where the pointer is when coordinate is left "
                             "out. Asks the person first, depending on the autonomy mode."));
  tools.push_back(click_tool("right_click", "Click the right button."));
  tools.push_back(click_tool("middle_click", "Click the middle button."));
  tools.push_back(click_tool("double_click", "Double-click the left button."));
  tools.push_back(click_tool("triple_click", "Triple-click the left button (selects a line or paragraph)."));
  // Both coordinates are required; the modifiers stay optional.
  tools.push_back(desktop_tool(
      "left_click_drag", "Press the left button at start_coordinate, drag to coordinate and release.", false,
      make_tool(Object{{"start_coordinate", coordinate_property()},
                       {"coordinate", coordinate_property()},
                       {"text", modifiers_property()}},
                {"start_coordinate", "coordinate"})));
  tools.push_back(desktop_tool("mouse_move", "Move the pointer without clicking.", false,
                               make_tool(Object{{"coordinate", coordinate_property()}}, {"coordinate"})));
  // An empty schema: this and left_mouse_up act at the pointer, so a press, a mouse_move and a
  // release make a drag by hand.
  tools.push_back(desktop_tool("left_mouse_down",
                               "Press the left button where the pointer is (move first with mouse_move).", false,
                               make_tool(Object{}, {})));
  tools.push_back(desktop_tool("left_mouse_up", "Release the left button.", false, make_tool(Object{}, {})));
  // Read-only, with no input.
  tools.push_back(desktop_tool("cursor_position", "Report where the pointer is, in screenshot pixels.", true,
                               make_tool(Object{}, {})));
  // The direction is one of four strings and the amount is 1 to 100 wheel clicks, both required.
  // The coordinate and the modifiers are optional.
  tools.push_back(desktop_tool(
      "scroll", "Scroll the wheel at coordinate (or where the pointer is).", false,
      make_tool(Object{{"coordinate", coordinate_property()},
                       {"scroll_direction", Object{{"type", "string"}, {"enum", Value::Array{"up", "down", "left", "right"}}}},
                       {"scroll_amount",
                        Object{{"type", "integer"}, {"minimum", 1}, {"maximum", 100}, {"description", "Wheel clicks"}}},
                       {"text", modifiers_property()}},
                {"scroll_direction", "scroll_amount"})));
  // Here "text" is the literal text to type, unlike its use as modifiers in the pointer tools.
  tools.push_back(desktop_tool("type",
                               "Type literal text at the keyboard focus. For a command in a terminal, a shell is "
                               "usually better than typing.",
                               false, make_tool(Object{{"text", typed("string")}}, {"text"})));
  // Here "text" names a key or chord. Repeat is optional, from 1 to 100.
  tools.push_back(desktop_tool("key",
                               "Press a key or chord such as Return, Escape, ctrl+s, alt+Tab, super, ctrl+shift+Left; "
                               "repeat presses it several times.",
                               false,
                               make_tool(Object{{"text", typed("string")}, {"repeat", bounded("integer", 1, 100)}},
                                         {"text"})));
  // Both the chord and the duration are required.
  tools.push_back(desktop_tool("hold_key", "Hold a key or chord for a number of seconds (at most 300).", false,
                               make_tool(Object{{"text", typed("string")}, {"duration", duration_property()}},
                                         {"text", "duration"})));
  // Marked read-only: it only pauses.
  tools.push_back(desktop_tool("wait", "Pause before the next action (seconds, at most 300).", true,
                               make_tool(Object{{"duration", duration_property()}}, {"duration"})));
  // All four filters are optional; depth is bounded 1 to 30 and nodes 1 to 2000.
  tools.push_back(desktop_tool(
      "a11y_tree",
      "The accessibility tree of the running applications: roles, names, states, positions (in screenshot pixels, "
      "with the centre) and the actions each element offers. Far more reliable than pixels for GTK and Qt apps; "
      "sparse for Chromium and Electron unless they were started with launch. Narrow it with app.",
      true,
      make_tool(Object{{"app", described("string", "Only applications whose name contains this")},
                       {"max_depth", bounded("integer", 1, 30)},
                       {"max_nodes", bounded("integer", 1, 2000)},
                       {"visible_only", described("boolean", "Leave out elements that are not showing (default true)")}},
                {})));
  // No property is required, so a call with none is still valid against the schema.
  tools.push_back(desktop_tool(
      "a11y_find",
      "Find elements by name and/or role (case-insensitive substrings). Returns each match with its centre, ready "
      "for left_click, and its ref for a11y_action.",
      true,
      make_tool(Object{{"name", typed("string")},
                       {"role", typed("string")},
                       {"app", typed("string")},
                       {"limit", bounded("integer", 1, 200)}},
                {})));
  // Only ref is required; the description says a missing action means the element's first one.
  tools.push_back(desktop_tool(
      "a11y_action",
      "Do an element's own action (press, click, activate, ...) through the accessibility API, with no pointer. ref "
      "comes from a11y_tree or a11y_find. Asks the person like any input.",
      false,
      make_tool(Object{{"ref", typed("string")},
                       {"action", described("string", "One of the element's actions; the first when left out")}},
                {"ref"})));
  // Read-only, with no input.
  tools.push_back(desktop_tool(
      "windows_list",
      "The open windows: title, application, which one has the focus and where it is. On GNOME Wayland this comes "
      "from the accessibility tree.",
      true, make_tool(Object{}, {})));
  // The id is a string, as returned by windows_list.
  tools.push_back(desktop_tool("window_focus",
                               "Bring a window to the front by its id from windows_list. Not possible on every "
                               "desktop (GNOME Wayland needs the Shell extension).",
                               false, make_tool(Object{{"id", typed("string")}}, {"id"})));
  // Region is optional here, so OCR can read the whole screen.
  tools.push_back(desktop_tool(
      "ocr",
      "Read the text on the screen (or a region) with tesseract, with the position of every word, for applications "
      "with no accessibility tree. Needs tesseract installed.",
      true, make_tool(Object{{"region", region_property(false)}}, {})));
  // The text to look for is required.
  tools.push_back(desktop_tool("ocr_find",
                               "Find a word or phrase on the screen with tesseract and return where it is (the "
                               "centre, ready for left_click).",
                               true, make_tool(Object{{"text", typed("string")}}, {"text"})));
  // The command is required; args is an optional array of strings, each passed separately.
  tools.push_back(desktop_tool(
      "launch",
      "Start a program detached, with accessibility switched on for it: Chromium-family browsers and Electron apps "
      "get --force-renderer-accessibility, Qt gets QT_LINUX_ACCESSIBILITY_ALWAYS_ON, Firefox and GTK their "
      "variables. command is a program name or path; args are separate.",
      false,
      make_tool(Object{{"command", typed("string")}, {"args", Object{{"type", "array"}, {"items", typed("string")}}}},
                {"command"})));
  // Read-only status query, with no input.
  tools.push_back(desktop_tool("a11y_status",
                               "Is the desktop's accessibility switched on (toolkit-accessibility), does the "
                               "accessibility bus answer, how many applications are on it.",
                               true, make_tool(Object{}, {})));
  // Not read-only, since it changes a desktop setting, though it takes no input.
  tools.push_back(desktop_tool(
      "a11y_enable",
      "Switch on the desktop's accessibility (gsettings org.gnome.desktop.interface toolkit-accessibility). It "
      "changes a setting of the desktop, so the person is always asked, in every mode; applications started before "
      "may need a restart to show a tree.",
      false, make_tool(Object{}, {})));
  // Marked read-only even though it speaks; the text is required.
  tools.push_back(desktop_tool(
      "qm_speak",
      "Say something aloud to the user with the local text-to-speech engine, if spoken replies are on in "
      "Quellmark's settings and an engine is installed; silent otherwise. Keep it to a sentence.",
      true, make_tool(Object{{"text", typed("string")}}, {"text"})));
  // Returned in the order the tools were pushed.
  return tools;
}

// Every tool here is built with `tab_tool`, so none is gated by plan.
std::vector<Tool> qm_tools() {
  std::vector<Tool> tools;
  // Matches the 4 push_backs below.
  tools.reserve(4);
  // Read-only, with no input.
  tools.push_back(tab_tool("qm_list_tabs",
                           "The tabs of Quellmark's overlay: id, profile, title, and whether the program in it has "
                           "exited.",
                           true, make_tool(Object{}, {})));
  // Profile is not required, since the required list is empty.
  tools.push_back(tab_tool("qm_open_tab",
                           "Open a new tab in the overlay with a profile (shell, claude, quellmark, drovan, ...) and "
                           "return its id.",
                           false, make_tool(Object{{"profile", typed("string")}}, {})));
  // Tab and text are required; enter is an optional boolean.
  tools.push_back(tab_tool("qm_send",
                           "Put text into a tab as a bracketed paste, and press Enter when enter is true. This runs "
                           "commands, so the person's autonomy mode applies: they may be asked.",
                           false,
                           make_tool(Object{{"tab", typed("integer")}, {"text", typed("string")}, {"enter", typed("boolean")}},
                                     {"tab", "text"})));
  // Lines may be 0 to 2000; only tab is required.
  tools.push_back(tab_tool("qm_read_tab",
                           "What a tab shows now: the screen text, with the last lines of scrollback before it when "
                           "lines is given.",
                           true,
                           make_tool(Object{{"tab", typed("integer")}, {"lines", bounded("integer", 0, 2000)}}, {"tab"})));
  // Returned in the order the tools were pushed.
  return tools;
}

}  // namespace qm::desktop
