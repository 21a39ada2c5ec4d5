#pragma once
// A desktop tool call as planning leaves it: the checked action with every parameter, the words
// the person reads, the risk note and the class that decides whether anyone is asked.

#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qm-base/result.hpp"
#include "qm-desktop/desktop.hpp"
#include "qm-proto/json_value.hpp"
#include "qm-proto/records.hpp"

namespace qm::desktop {

// A point of the last screenshot as the model gave it (saturated to 64 bits).
struct Point64 {
  std::int64_t x = 0, y = 0;
  bool operator==(const Point64&) const = default;
};

// Two corners in last-screenshot pixels, in the order given.
struct Region {
  std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool operator==(const Region&) const = default;
};

namespace action {
using Modifiers = std::vector<std::uint32_t>;
struct Screenshot { bool grid = false; };
struct Zoom { Region region; };
struct Click {
  std::optional<Point64> point;
  Modifiers modifiers;
  MouseButton button = MouseButton::left;
  std::uint8_t count = 1;
};
struct Drag {
  Modifiers modifiers;
  Point64 start, end;
};
struct MouseMove { Point64 point; };
struct MouseDown {};
struct MouseUp {};
struct CursorPosition {};
struct Scroll {
  std::optional<Point64> point;
  Modifiers modifiers;
  std::int32_t dx = 0, dy = 0;
};
struct Type { std::string text; };
struct Key {
  Modifiers modifiers;
  std::uint32_t keysym = 0;
  std::uint32_t repeat = 1;
};
struct HoldKey {
  Modifiers modifiers;
  std::uint32_t keysym = 0;
  double seconds = 0;
};
struct Wait { double seconds = 0; };
struct A11yTree { TreeQuery query; };
struct A11yFind { FindQuery query; };
struct A11yAction {
  std::string element;  // the backend's identity, from the reference table
  std::string app;      // the element's application when it was listed
  std::string action;   // empty: the element's default action
};
struct WindowsList {};
struct WindowFocus { std::string id; };
struct Ocr { std::optional<Region> region; };
struct OcrFind { std::string text; };
struct Launch {
  std::string command;
  std::vector<std::string> args;
};
struct A11yStatus {};
struct A11yEnable {};
struct Speak { std::string text; };
}  // namespace action

using DesktopAction =
    std::variant<action::Screenshot, action::Zoom, action::Click, action::Drag, action::MouseMove, action::MouseDown,
                 action::MouseUp, action::CursorPosition, action::Scroll, action::Type, action::Key, action::HoldKey,
                 action::Wait, action::A11yTree, action::A11yFind, action::A11yAction, action::WindowsList,
                 action::WindowFocus, action::Ocr, action::OcrFind, action::Launch, action::A11yStatus,
                 action::A11yEnable, action::Speak>;

inline constexpr std::string_view kPasswordNote = "types into a password field";
inline constexpr std::string_view kDeletesNote = "deletes or overwrites data";


// Only planning makes one: what is carried out and put to the person is what was checked.
class Plan {
 public:
  std::string description;
  std::optional<std::string> note;
  DesktopAction action;
  proto::ActionClass action_class = proto::ActionClass::observe;
  // For `type`: the focused element is a password field, or its answer came too late to tell.
  // The record of the call keys on these, never on the note.
  bool password_field = false;
  bool focus_unknown = false;

 private:
  friend class DesktopServer;
  Plan(std::string d, std::optional<std::string> n, DesktopAction a, proto::ActionClass c)
      : description(std::move(d)), note(std::move(n)), action(std::move(a)), action_class(c) {}
};

// The argument readers: absent and null read the same.
[[nodiscard]] qm::base::Result<std::string> required_text(const proto::Value& arguments, std::string_view key);
std::optional<std::string> optional_text(const proto::Value& arguments, std::string_view key);
[[nodiscard]] qm::base::Result<std::optional<Point64>> read_point(const proto::Value& arguments, std::string_view key);
[[nodiscard]] qm::base::Result<std::optional<Region>> read_region(const proto::Value& arguments);
[[nodiscard]] qm::base::Result<std::vector<std::uint32_t>> read_modifiers(const proto::Value& arguments);
// A whole number that is not negative, 0 taken as 1 and capped at max; else the default.
std::uint32_t read_bounded(const proto::Value& arguments, std::string_view key, std::uint32_t fallback,
                           std::uint32_t max);
// Seconds 0..300 from any number; "duration (seconds) is required" otherwise.
[[nodiscard]] qm::base::Result<double> read_seconds(const proto::Value& arguments);
bool read_flag(const proto::Value& arguments, std::string_view key, bool fallback);

// One bullet per character, as a password is shown and recorded.
std::string bullets(std::size_t count);

// The first reason a line of text about to be typed would carry as a command.
std::optional<std::string> classify_text_lines(std::string_view text);

// "start {command line}" as the person reads it: arguments holding blanks, quotes or shell
// characters in single quotes.
std::string launch_command_line(std::string_view command, const std::vector<std::string>& args);

}  // namespace qm::desktop
