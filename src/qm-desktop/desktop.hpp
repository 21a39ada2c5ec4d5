#pragma once
// The seven interfaces through which the tool server sees and operates the desktop, the records
// that cross them, and the one `Desktop` that holds an implementation of each for the run.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qm-base/result.hpp"
#include "qm-desktop/image.hpp"

namespace qm::desktop {

// Nothing, or an error text.

struct ScreenRect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// width x height in 64 bits (two 32-bit sides overflow 32 bits); a negative side counts as 0.
std::uint64_t rect_area(const ScreenRect& rect) noexcept;
// x <= px < x + width and y <= py < y + height, without overflow at the edges of the range.
bool rect_contains(const ScreenRect& rect, std::int32_t px, std::int32_t py) noexcept;

// A top-level window on the accessibility bus that may lie under a point.
struct WindowCandidate {
  std::string bus_name;
  std::string path;
  std::optional<ScreenRect> rect;
  bool operator==(const WindowCandidate&) const = default;
};

// The candidate with the smallest rectangle holding the point; the first of equal areas wins.
std::optional<WindowCandidate> window_at_point(const std::vector<WindowCandidate>& candidates, std::int32_t x, std::int32_t y);

enum class MouseButton { left = 0, middle = 1, right = 2 };
std::string_view mouse_button_word(MouseButton button) noexcept;  // "left", "middle", "right"

struct A11yNode {
  std::string ref;
  std::string role;
  std::string name;
  std::string description;
  std::string text;
  std::vector<std::string> states;
  std::vector<std::string> actions;
  std::string app;
  std::optional<ScreenRect> rect;
  std::int32_t depth = 0;
  bool operator==(const A11yNode&) const = default;
};

struct ElementInfo {
  std::string role;
  std::string name;
  bool operator==(const ElementInfo&) const = default;
};

struct A11yBusStatus {
  std::optional<std::uint64_t> applications;
  std::string detail;
  bool bus_answers = false;
  std::optional<bool> is_enabled;
  bool operator==(const A11yBusStatus&) const = default;
};

struct TreeQuery {
  std::optional<std::string> app;
  std::uint32_t max_depth = 12;
  std::uint32_t max_nodes = 400;
  bool visible_only = true;
};

struct FindQuery {
  std::optional<std::string> name;
  std::optional<std::string> role;
  std::optional<std::string> app;
  std::uint32_t limit = 20;
};

struct WindowInfo {
  std::string id;
  std::string title;
  std::string app;
  std::string source;  // "x11", "atspi", "atspi+x11", "fake"
  std::optional<std::uint32_t> pid;
  std::optional<ScreenRect> rect;
  bool focused = false;
  bool operator==(const WindowInfo&) const = default;
};

// The first window whose focused flag is set.
std::optional<WindowInfo> find_focused_window(const std::vector<WindowInfo>& windows);

struct OcrWord {
  std::string text;
  std::int32_t left = 0, top = 0, width = 0, height = 0;
  float conf = 0;
  bool operator==(const OcrWord&) const = default;
};

struct Point {
  std::int32_t x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  std::uint32_t width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

// Every implementation guards its own state: any operation may be called from several threads.
class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  virtual std::string name() const = 0;
  [[nodiscard]] virtual qm::base::Result<Image> capture() = 0;
  // The same picture shared read-only: the tools' way, as they only read it. A backend may reuse
  // the buffer of a picture whose holders have all dropped it; this one wraps capture().
  [[nodiscard]] virtual qm::base::Result<SharedImage> capture_shared();
};

class InputBackend {
 public:
  virtual ~InputBackend() = default;
  virtual std::string name() const = 0;
  [[nodiscard]] virtual qm::base::Result<void> move_to(std::int32_t x, std::int32_t y) = 0;
  [[nodiscard]] virtual qm::base::Result<void> button(MouseButton button, bool down) = 0;
  [[nodiscard]] virtual qm::base::Result<void> scroll(std::int32_t dx, std::int32_t dy) = 0;
  [[nodiscard]] virtual qm::base::Result<void> key(std::uint32_t keysym, bool down) = 0;
  [[nodiscard]] virtual qm::base::Result<void> type_char(char32_t c) = 0;
  virtual void refresh_keymap() = 0;
  [[nodiscard]] virtual qm::base::Result<Point> pointer_position() = 0;
  // Present when input coordinates are not screenshot pixels (the portal's stream size).
  virtual std::optional<Size> input_size() = 0;
  virtual void release_all() = 0;
};

class AccessibilityBackend {
 public:
  virtual ~AccessibilityBackend() = default;
  virtual std::string name() const = 0;
  virtual A11yBusStatus status() = 0;
  [[nodiscard]] virtual qm::base::Result<std::vector<A11yNode>> tree(const TreeQuery& query) = 0;
  [[nodiscard]] virtual qm::base::Result<std::vector<A11yNode>> find(const FindQuery& query) = 0;
  // An empty action lets the backend take the element's default action.
  [[nodiscard]] virtual qm::base::Result<std::string> action(const std::string& ref, const std::string& action) = 0;
  virtual std::optional<ElementInfo> element_at(std::int32_t x, std::int32_t y) = 0;
  virtual std::optional<ElementInfo> focused_element() = 0;
  virtual std::optional<ElementInfo> element_info(const std::string& ref) = 0;
  [[nodiscard]] virtual qm::base::Result<std::vector<WindowInfo>> windows() = 0;
};

class WindowsBackend {
 public:
  virtual ~WindowsBackend() = default;
  virtual std::string name() const = 0;
  [[nodiscard]] virtual qm::base::Result<std::vector<WindowInfo>> list() = 0;
  [[nodiscard]] virtual qm::base::Result<void> focus(const std::string& id) = 0;
  [[nodiscard]] virtual qm::base::Result<std::optional<WindowInfo>> active() = 0;
};

class OcrEngine {
 public:
  virtual ~OcrEngine() = default;
  virtual std::string name() const = 0;
  [[nodiscard]] virtual qm::base::Result<void> check() = 0;
  [[nodiscard]] virtual qm::base::Result<std::vector<OcrWord>> recognize(const Image& image) = 0;
};

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  // The name of the program that spoke.
  [[nodiscard]] virtual qm::base::Result<std::string> speak(const std::string& text) = 0;
};

class A11ySetting {
 public:
  virtual ~A11ySetting() = default;
  [[nodiscard]] virtual qm::base::Result<std::string> get(const std::string& schema, const std::string& key) = 0;
  [[nodiscard]] virtual qm::base::Result<void> set(const std::string& schema, const std::string& key,
                                                   const std::string& value) = 0;
};

inline constexpr std::string_view kA11ySchema = "org.gnome.desktop.interface";
inline constexpr std::string_view kA11yKey = "toolkit-accessibility";

struct Desktop {
  std::string description;
  std::shared_ptr<ScreenCapture> capture;
  std::shared_ptr<InputBackend> input;
  std::shared_ptr<WindowsBackend> windows;
  std::shared_ptr<AccessibilityBackend> a11y;
  std::shared_ptr<OcrEngine> ocr;
  std::shared_ptr<SpeechEngine> speech;
  std::shared_ptr<A11ySetting> a11y_setting;
  bool is_fake = false;
};

// The accessibility backend when the bus cannot be reached: it says why, everywhere.
class NoAccessibility final : public AccessibilityBackend {
 public:
  explicit NoAccessibility(std::string reason) : reason_(std::move(reason)) {}
  std::string name() const override { return "none"; }
  A11yBusStatus status() override;
  [[nodiscard]] qm::base::Result<std::vector<A11yNode>> tree(const TreeQuery& query) override;
  [[nodiscard]] qm::base::Result<std::vector<A11yNode>> find(const FindQuery& query) override;
  [[nodiscard]] qm::base::Result<std::string> action(const std::string& ref, const std::string& action) override;
  std::optional<ElementInfo> element_at(std::int32_t, std::int32_t) override { return std::nullopt; }
  std::optional<ElementInfo> focused_element() override { return std::nullopt; }
  std::optional<ElementInfo> element_info(const std::string&) override { return std::nullopt; }
  [[nodiscard]] qm::base::Result<std::vector<WindowInfo>> windows() override;

 private:
  std::string unavailable() const;
  const std::string reason_;
};

}  // namespace qm::desktop
