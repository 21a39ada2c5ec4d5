// Planning a desktop tool call: lenient argument readers, the checks of the target, the words
// the person reads and the risk note, before anything touches the desktop.

#include "qm-desktop/plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "qm-agents/command_line.hpp"
#include "qm-agents/ui_label.hpp"
#include "qm-unicode/unicode_text.hpp"
#include "qm-base/message_text.hpp"
#include "qm-base/utf8.hpp"
#include "qm-desktop/desktop_server.hpp"
#include "qm-desktop/key_chord.hpp"
#include "qm-desktop/launch.hpp"

namespace qm::desktop {
namespace {

using base::fail;
using proto::ActionClass;
using proto::Value;

// Turns a tool name and its JSON arguments into a Plan without touching the desktop. A Plan holds
// the description the person reads, an optional risk note, the DesktopAction to run and its action
// class. The argument readers are lenient: JSON null counts as absent, numbers are rounded and
// clamped, and mostly a wrong shape or a missing required value is an error. Pointer tools convert
// and guard their points and describe what lies under them, while keyboard tools pass
// own_window_guard first. The X keysyms for Return, keypad Enter and Delete below are the keys
// that can get a typing risk note.
constexpr std::uint32_t kReturn = 0xFF0D, kKpEnter = 0xFF8D, kDelete = 0xFFFF;

const Value* arg(const Value& arguments, std::string_view key) {
  // A JSON null counts as absent, so every reader treats it like a missing key.
  const Value* v = arguments.find(key);
  return v && !v->is_null() ? v : nullptr;
}

std::optional<std::string> reason_text_of(std::optional<agents::RiskReason> r) {
  if (!r) return std::nullopt;
  return std::string(agents::reason_text(*r));
}

// A number as a whole 64-bit value: rounded half away from zero, saturated.
std::int64_t whole(const Value& v) {
  double d = 0;
  switch (v.kind()) {
    case Value::Kind::u64: d = static_cast<double>(v.as_u64()); break;
    case Value::Kind::i64: d = static_cast<double>(v.as_i64()); break;
    default: d = v.as_f64(); break;
  }
  // std::round rounds halves away from zero, so 2.5 gives 3 and -2.5 gives -3. NaN gives 0, and
  // anything at or beyond ±2^63, including a u64 above the int64 range, saturates.
  d = std::round(d);
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

[[nodiscard]] qm::base::Result<std::vector<std::int64_t>> read_numbers(const proto::Value& arguments,
                                                                       std::string_view key, std::size_t count,
                                                                       std::string_view shape,
                                                                       std::string_view numbers) {
  const Value* v = arg(arguments, key);
  std::vector<std::int64_t> out;
  // A missing key is not an error: the empty vector tells callers nothing was given, and they
  // decide whether that is allowed.
  if (!v) return out;
  // For example, coordinate [10, 20.6] reads as {10, 21}. [10] fails with "coordinate must be [x,
  // y]", and [10, "a"] fails with "must be two numbers".
  if (!v->is_array() || v->as_array().size() != count) return fail(fmt::format("{} must be {}", key, shape));
  for (const auto& e : v->as_array()) {
    if (!e.is_number()) return fail(fmt::format("{} must be {}", key, numbers));
    out.push_back(whole(e));
  }
  return out;
}

bool needs_quoting(std::string_view word) {
  if (word.empty()) return true;
  for (std::size_t at = 0; at < word.size();) {
    auto d = base::decode_next(word, at);
    // Invalid UTF-8, white space, the listed shell metacharacters and control characters all make
    // the word need quoting.
    if (!d.valid || base::is_white_space(d.ch)) return true;
    if (d.ch < 0x80 && std::string_view("'\"\\$`|&;<>()*?[]{}~#!").find(static_cast<char>(d.ch)) != std::string_view::npos)
      return true;
    if (d.ch < 0x20 || d.ch == 0x7f) return true;
    at += d.len;
  }
  return false;
}

std::string point_text(Point64 p) { return fmt::format("({}, {})", p.x, p.y); }

}  // namespace

qm::base::Result<std::string> required_text(const proto::Value& arguments, std::string_view key) {
  const Value* v = arg(arguments, key);
  // A present value that is not a string fails the same way as a missing key.
  if (!v || !v->is_string()) return fail(fmt::format("{} (a string) is required", key));
  return v->as_string();
}

std::optional<std::string> optional_text(const proto::Value& arguments, std::string_view key) {
  const Value* v = arg(arguments, key);
  // A value of the wrong type is treated as absent rather than as an error.
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

qm::base::Result<std::optional<Point64>> read_point(const proto::Value& arguments, std::string_view key) {
  auto n = read_numbers(arguments, key, 2, "[x, y]", "two numbers");
  if (!n) return fail(n.error());
  // An absent point is a valid answer: it yields an empty optional, not a failure.
  if (n->empty()) return std::optional<Point64>();
  return std::optional<Point64>(Point64{(*n)[0], (*n)[1]});
}

qm::base::Result<std::optional<Region>> read_region(const proto::Value& arguments) {
  auto n = read_numbers(arguments, "region", 4, "[x0, y0, x1, y1]", "four numbers");
  if (!n) return fail(n.error());
  if (n->empty()) return std::optional<Region>();
  return std::optional<Region>(Region{(*n)[0], (*n)[1], (*n)[2], (*n)[3]});
}

qm::base::Result<std::vector<std::uint32_t>> read_modifiers(const proto::Value& arguments) {
  const Value* v = arg(arguments, "text");
  // A missing, non-string or blank text means no modifiers.
  if (!v || !v->is_string() || base::trim_white_space(v->as_string()).empty()) return std::vector<std::uint32_t>{};
  // space is appended so the parser sees a whole chord, and only its modifiers are kept. For
  // example, "ctrl+shift" is parsed as "ctrl+shift+space".
  auto chord = parse_key_chord(v->as_string() + "+space");
  if (!chord) return fail("text (modifier keys): " + chord.error());
  return std::move(chord->modifiers);
}

std::uint32_t read_bounded(const proto::Value& arguments, std::string_view key, std::uint32_t fallback,
                           std::uint32_t max) {
  const Value* v = arg(arguments, key);
  // Only a value of kind u64 counts; a negative, fractional or non-number value falls back to the
  // default. Values are clamped to 1..max, so a max_nodes of 0 becomes 1 and 5000 becomes 2000.
  if (!v || v->kind() != Value::Kind::u64) return fallback;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(v->as_u64(), 1, max));
}

qm::base::Result<double> read_seconds(const proto::Value& arguments) {
  const Value* v = arg(arguments, "duration");
  if (!v || !v->is_number()) return fail("duration (seconds) is required");
  double d = v->kind() == Value::Kind::u64   ? static_cast<double>(v->as_u64())
             : v->kind() == Value::Kind::i64 ? static_cast<double>(v->as_i64())
                                             : v->as_f64();
  // NaN becomes 0 and the result is clamped to 0..300 seconds, so a negative duration gives 0 s.
  if (std::isnan(d)) d = 0;
  return std::clamp(d, 0.0, 300.0);
}

bool read_flag(const proto::Value& arguments, std::string_view key, bool fallback) {
  const Value* v = arg(arguments, key);
  return v && v->is_bool() ? v->as_bool() : fallback;
}

std::string bullets(std::size_t count) {
  std::string out;
  // One bullet per character, so the person sees the length but not the content.
  for (std::size_t i = 0; i < count; ++i) out += "\u2022";
  return out;
}

std::optional<std::string> classify_text_lines(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // A CR before the LF is dropped, so CRLF text is rated like LF text. A final line with no LF
    // keeps its characters.
    if (!line.empty() && line.back() == '\r' && end != std::string_view::npos) line.remove_suffix(1);
    if (!base::trim_white_space(line).empty()) {
      // Each non-blank line is rated on its own, and the first reason found is returned.
      if (auto r = agents::classify_command(line).reason) return std::string(agents::reason_text(*r));
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

std::string launch_command_line(std::string_view command, const std::vector<std::string>& args) {
  // The command itself is shown as given, and only arguments that need it are quoted. The line is
  // used for the plan's description.
  std::string line(command);
  for (const auto& a : args) {
    line += ' ';
    line += needs_quoting(a) ? agents::shell_quoted(a) : a;
  }
  return line;
}

Plan DesktopServer::make_plan(std::string description, std::optional<std::string> note, DesktopAction action,
                             proto::ActionClass action_class) {
  return Plan(std::move(description), std::move(note), std::move(action), action_class);
}

std::optional<std::string> DesktopServer::typing_risk_note(std::uint32_t keysym) {
  // Only Return, keypad Enter and Delete can get a note, and only when a focused element is known.
  if (keysym != kReturn && keysym != kKpEnter && keysym != kDelete) return std::nullopt;
  auto focused = focused_element_within();
  if (!focused) return std::nullopt;
  const std::string role = unicode::lower_case(focused->role);
  // A focused role that contains one of these words in lower case gets no note; for example, "Text
  // Entry" matches "text".
  for (std::string_view field : {"text", "entry", "terminal", "password", "editor"})
    if (role.find(field) != std::string::npos) return std::nullopt;
  if (keysym == kDelete) return std::string(kDeletesNote);
  // Enter on any other element is rated by the words of the focused element's name.
  return reason_text_of(agents::classify_ui_words(focused->name));
}

qm::base::Result<Plan> DesktopServer::plan_activate(const proto::Value& arguments) {
  auto ref = required_text(arguments, "ref");
  if (!ref) return fail(ref.error());
  auto entry = lookup_ref(*ref);
  // A ref must come from an earlier a11y_tree or a11y_find, and an unknown ref fails before
  // anything else is asked.
  if (!entry)
    return fail(fmt::format("unknown ref {}: run a11y_tree or a11y_find first", base::quote_for_message(*ref)));
  // The terminal application's approval buttons are the person's, whichever way they are reached.
  if (is_own_window(entry->app, "")) return fail(own_spot_text(entry->app));
  std::string description = "activate element " + *ref;
  std::optional<std::string> note;
  // When the element's details can be read, the description names it and its name is rated.
  // Otherwise the description keeps the bare ref and there is no note.
  if (auto info = element_info_on_worker(entry->element); info && *info) {
    description = fmt::format("activate '{}' ({})", base::truncate_text((*info)->name, 60), (*info)->role);
    note = reason_text_of(agents::classify_ui_words((*info)->name));
  }
  return make_plan(std::move(description), std::move(note),
                   action::A11yAction{entry->element, entry->app, optional_text(arguments, "action").value_or("")},
                   ActionClass::input);
}

qm::base::Result<Plan> DesktopServer::plan_focus(const proto::Value& arguments) {
  auto id = required_text(arguments, "id");
  if (!id) return fail(id.error());
  std::string label = *id;
  // A failed listing or an unknown id is not an error. The label then stays the raw id and the
  // own-window check is not made.
  if (auto listed = backends_.windows->list()) {
    if (auto w = find_window_by_id(*listed, *id)) {
      if (is_own_window(w->app, w->title)) return fail(own_spot_text(w->title));
      label = "'" + base::truncate_text(w->title, 60) + "'";
    }
  }
  return make_plan(fmt::format("bring window {} to the front", label), std::nullopt, action::WindowFocus{*id},
                   ActionClass::input);
}

// Tools are matched by name in turn. Observe tools get plans with no note, pointer and keyboard
// tools run the target and own-window checks, and an unknown name fails at the end.
qm::base::Result<Plan> DesktopServer::plan(const std::string& name, const proto::Value& args) {
  using enum ActionClass;
  // Observe tools.
  if (name == "screenshot") return make_plan("take a screenshot", {}, action::Screenshot{read_flag(args, "grid", false)}, observe);
  if (name == "zoom") {
    auto region = read_region(args);
    if (!region) return fail(region.error());
    // Zoom, unlike ocr, requires a region.
    if (!*region) return fail("region ([x0, y0, x1, y1]) is required");
    return make_plan("zoom into part of the screen", {}, action::Zoom{**region}, observe);
  }
  if (name == "cursor_position") return make_plan("read the pointer position", {}, action::CursorPosition{}, observe);
  if (name == "wait") {
    auto seconds = read_seconds(args);
    if (!seconds) return fail(seconds.error());
    return make_plan("wait", {}, action::Wait{*seconds}, observe);
  }
  if (name == "a11y_tree") {
    TreeQuery q;
    q.app = optional_text(args, "app");
    // Limits outside their range are clamped: depth to 1..30 (default 12) and nodes to 1..2000
    // (default 400).
    q.max_depth = read_bounded(args, "max_depth", 12, 30);
    q.max_nodes = read_bounded(args, "max_nodes", 400, 2000);
    q.visible_only = read_flag(args, "visible_only", true);
    return make_plan("read the accessibility tree", {}, action::A11yTree{q}, observe);
  }
  if (name == "a11y_find") {
    FindQuery q;
    q.name = optional_text(args, "name");
    q.role = optional_text(args, "role");
    q.app = optional_text(args, "app");
    q.limit = read_bounded(args, "limit", 20, 200);
    return make_plan("search the accessibility tree", {}, action::A11yFind{q}, observe);
  }
  if (name == "windows_list") return make_plan("list the windows", {}, action::WindowsList{}, observe);
  if (name == "ocr") {
    auto region = read_region(args);
    if (!region) return fail(region.error());
    return make_plan("read the text on the screen", {}, action::Ocr{*region}, observe);
  }
  if (name == "ocr_find") {
    auto text = required_text(args, "text");
    if (!text) return fail(text.error());
    return make_plan("find text on the screen", {}, action::OcrFind{*text}, observe);
  }
  if (name == "a11y_status") return make_plan("read the accessibility status", {}, action::A11yStatus{}, observe);
  if (name == "qm_speak") {
    auto text = required_text(args, "text");
    if (!text) return fail(text.error());
    return make_plan("speak", {}, action::Speak{*text}, observe);
  }

  // Pointer tools.
  struct ClickKind {
    std::string_view tool, words;
    MouseButton button;
    std::uint8_t count;
  };
  // Each click tool maps to a button and a click count; double and triple clicks use the left
  // button.
  static constexpr ClickKind kClicks[] = {{"left_click", "left click", MouseButton::left, 1},
                                          {"right_click", "right click", MouseButton::right, 1},
                                          {"middle_click", "middle click", MouseButton::middle, 1},
                                          {"double_click", "double click", MouseButton::left, 2},
                                          {"triple_click", "triple click", MouseButton::left, 3}};
  for (const auto& kind : kClicks) {
    if (name != kind.tool) continue;
    auto point = read_point(args, "coordinate");
    if (!point) return fail(point.error());
    auto modifiers = read_modifiers(args);
    if (!modifiers) return fail(modifiers.error());
    std::string location;
    std::optional<std::string> caution, element_note;
    // With a point, it must map to the screen and pass the guard. Without one, the click lands at
    // the pointer and check_target rates what is there.
    if (*point) {
      if (auto screen = to_screen_point(**point); !screen) return fail(screen.error());
      GuardOutcome guard = guard_points({**point});
      if (guard.kind == GuardOutcome::Kind::refused) return fail(guard.text);
      caution = guard.caution_text();
      Described d = describe_at(**point);
      location = " at " + point_text(**point) + d.target;
      element_note = std::move(d.note);
    } else {
      auto target = check_target();
      if (!target) return fail(target.error());
      caution = std::move(target->caution);
      location = " at the pointer" + target->target;
      element_note = std::move(target->note);
    }
    // A note about the element under the point is preferred over the guard's general caution.
    return make_plan(std::string(kind.words) + location, element_note ? element_note : caution,
                     action::Click{*point, std::move(*modifiers), kind.button, kind.count}, input);
  }
  if (name == "left_click_drag") {
    auto start = read_point(args, "start_coordinate");
    if (!start) return fail(start.error());
    if (!*start) return fail("start_coordinate is required");
    auto end = read_point(args, "coordinate");
    if (!end) return fail(end.error());
    if (!*end) return fail("coordinate is required");
    // Only the start is converted here, but both ends go through the guard. The note prefers what
    // lies under the start.
    if (auto screen = to_screen_point(**start); !screen) return fail(screen.error());
    GuardOutcome guard = guard_points({**start, **end});
    if (guard.kind == GuardOutcome::Kind::refused) return fail(guard.text);
    Described d = describe_at(**start);
    auto modifiers = read_modifiers(args);
    if (!modifiers) return fail(modifiers.error());
    return make_plan(fmt::format("drag from {}{} to {}", point_text(**start), d.target, point_text(**end)),
                     d.note ? d.note : guard.caution_text(), action::Drag{std::move(*modifiers), **start, **end}, input);
  }
  if (name == "mouse_move") {
    auto point = read_point(args, "coordinate");
    if (!point) return fail(point.error());
    if (!*point) return fail("coordinate is required");
    if (auto screen = to_screen_point(**point); !screen) return fail(screen.error());
    GuardOutcome guard = guard_points({**point});
    if (guard.kind == GuardOutcome::Kind::refused) return fail(guard.text);
    Described d = describe_at(**point);
    return make_plan(fmt::format("move the pointer to {}{}", point_text(**point), d.target), guard.caution_text(),
                     action::MouseMove{**point}, input);
  }
  if (name == "left_mouse_down" || name == "left_mouse_up") {
    auto target = check_target();
    if (!target) return fail(target.error());
    const bool down = name == "left_mouse_down";
    std::string description =
        fmt::format("{} the left mouse button at the pointer{}", down ? "press" : "release", target->target);
    auto note = target->note ? target->note : target->caution;
    if (down) return make_plan(std::move(description), std::move(note), action::MouseDown{}, input);
    return make_plan(std::move(description), std::move(note), action::MouseUp{}, input);
  }
  if (name == "scroll") {
    auto direction = required_text(args, "scroll_direction");
    if (!direction) return fail(direction.error());
    const Value* amount = arg(args, "scroll_amount");
    std::int64_t n = 0;
    // scroll_amount must be an integer: a u64 within the int64 range or an i64. A float or a
    // missing value fails.
    if (amount && amount->kind() == Value::Kind::u64 &&
        amount->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      n = static_cast<std::int64_t>(amount->as_u64());
    else if (amount && amount->kind() == Value::Kind::i64)
      n = amount->as_i64();
    else
      return fail("scroll_amount (an integer) is required");
    // The amount is clamped to 1..100 notches, so 0 or -5 scrolls one notch and 250 scrolls 100.
    const auto notches = static_cast<std::int32_t>(std::clamp<std::int64_t>(n, 1, 100));
    std::int32_t dx = 0, dy = 0;
    // Up and left are negative steps, down and right are positive, and only one axis is set.
    if (*direction == "up") dy = -notches;
    else if (*direction == "down") dy = notches;
    else if (*direction == "left") dx = -notches;
    else if (*direction == "right") dx = notches;
    else
      return fail("scroll_direction must be up, down, left or right, not " + base::quote_for_message(*direction));
    auto point = read_point(args, "coordinate");
    if (!point) return fail(point.error());
    std::string location;
    std::optional<std::string> caution;
    if (*point) {
      if (auto screen = to_screen_point(**point); !screen) return fail(screen.error());
      GuardOutcome guard = guard_points({**point});
      if (guard.kind == GuardOutcome::Kind::refused) return fail(guard.text);
      caution = guard.caution_text();
      location = " at " + point_text(**point);
    } else {
      auto target = check_target();
      if (!target) return fail(target.error());
      caution = std::move(target->caution);
    }
    auto modifiers = read_modifiers(args);
    if (!modifiers) return fail(modifiers.error());
    return make_plan(fmt::format("scroll {} {}{}", *direction, notches, location), std::move(caution),
                     action::Scroll{*point, std::move(*modifiers), dx, dy}, input);
  }

  // Keyboard tools.
  if (name == "type") {
    // The own-window guard can refuse typing before the text is even read.
    GuardOutcome guard = own_window_guard({});
    if (guard.kind == GuardOutcome::Kind::refused) return fail(guard.text);
    auto text = required_text(args, "text");
    if (!text) return fail(text.error());
    Plan plan = make_plan("", std::nullopt, action::Type{*text}, input);
    // The focused element is always asked: a password must never be shown or recorded, even
    // when the text also carries a command's reason.
    auto focused = focused_on_worker();
    // No answer from the worker marks the focus as unknown. An answer that is an error means the
    // field is not treated as a password.
    plan.focus_unknown = !focused.has_value();
    plan.password_field =
        focused && *focused && unicode::lower_case((*focused)->role).find("password") != std::string::npos;
    // The note follows this order: a command reason from any line, then the password note, then
    // the guard's caution.
    if (auto reason = classify_text_lines(*text)) plan.note = std::move(reason);
    else if (plan.password_field) plan.note = std::string(kPasswordNote);
    else plan.note = guard.caution_text();
    const std::size_t count = base::char_count(*text);
    // A password field shows bullets instead of the text. The count is of characters as
    // base::char_count counts them, and it is taken before truncation.
    const std::string shown = plan.password_field ? bullets(count) : mark_newlines(*text);
    plan.description = fmt::format("type \"{}\" ({} characters)", base::truncate_text(shown, 200), count);
    return plan;
  }
  if (name == "key" || name == "hold_key") {
    GuardOutcome guard = own_window_guard({});
    if (guard.kind == GuardOutcome::Kind::refused) return fail(guard.text);
    auto text = required_text(args, "text");
    if (!text) return fail(text.error());
    auto chord = parse_key_chord(*text);
    if (!chord) return fail(chord.error());
    if (name == "key") {
      // repeat defaults to 1 and is clamped to 1..100; the × suffix appears only from 2 on.
      const std::uint32_t repeat = read_bounded(args, "repeat", 1, 100);
      auto note = typing_risk_note(chord->key);
      return make_plan(fmt::format("press {}{}", *text, repeat >= 2 ? fmt::format(" \u00d7 {}", repeat) : ""),
                       note ? note : guard.caution_text(),
                       action::Key{std::move(chord->modifiers), chord->key, repeat}, input);
    }
    // hold_key reads its time from duration, clamped to 0..300 seconds.
    auto seconds = read_seconds(args);
    if (!seconds) return fail(seconds.error());
    return make_plan(fmt::format("hold {} for {} s", *text, base::plain_float_text(*seconds)), guard.caution_text(),
                     action::HoldKey{std::move(chord->modifiers), chord->key, *seconds}, input);
  }
  if (name == "a11y_action") return plan_activate(args);
  if (name == "window_focus") return plan_focus(args);
  if (name == "launch") {
    auto command = required_text(args, "command");
    if (!command) return fail(command.error());
    std::vector<std::string> list;
    // Entries of args that are not strings are dropped, and a missing or non-array args means no
    // arguments.
    if (const Value* a = arg(args, "args"); a && a->is_array())
      for (const auto& e : a->as_array())
        if (e.is_string()) list.push_back(e.as_string());
    auto planned = launch_plan(*command, list);
    if (!planned) return fail(planned.error());
    // Rated as what runs: the program and its argument list, no shell in between.
    std::vector<std::string> argv{planned->program()};
    argv.insert(argv.end(), planned->args().begin(), planned->args().end());
    // The description shows the command as typed, while the risk note comes from the planned argv.
    return make_plan("start " + base::truncate_text(launch_command_line(*command, list), 200),
                     reason_text_of(agents::classify_argument_list(argv)), action::Launch{*command, list}, ActionClass::command);
  }
  // Changing the desktop setting is given its own system class, apart from input and command
  // actions.
  if (name == "a11y_enable")
    return make_plan("gsettings set org.gnome.desktop.interface toolkit-accessibility true", {}, action::A11yEnable{},
                     ActionClass::system);
  // Any name not matched above fails, with the name quoted in the message.
  return fail("no tool named " + base::quote_for_message(name));
}

}  // namespace qm::desktop
