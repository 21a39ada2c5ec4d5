/*
 * Shared helpers for desktop backends: the default shared capture, rectangle geometry, picking the
 * window under a point or the focused one, and NoAccessibility. NoAccessibility gives the same
 * explanatory message from every list query and plain emptiness from element lookups.
 */
#include "qm-desktop/desktop.hpp"

#include <fmt/format.h>

namespace qm::desktop {

qm::base::Result<SharedImage> ScreenCapture::capture_shared() {
  auto picture = capture();
  if (!picture) return qm::base::fail(picture.error());
  // Moves the captured pixels into a const Image so every holder reads one buffer.
  return std::make_shared<const Image>(std::move(*picture));
}

std::uint64_t rect_area(const ScreenRect& rect) noexcept {
  // A negative side counts as 0: width -5 and height 10 give area 0.
  auto side = [](std::int32_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : 0; };
  return side(rect.width) * side(rect.height);
}

bool rect_contains(const ScreenRect& rect, std::int32_t px, std::int32_t py) noexcept {
  // Widened to 64 bits so x + width cannot overflow: x = 2147483000 with width 1000 would wrap in
  // 32 bits.
  const std::int64_t x = px, y = py;
  return x >= rect.x && x < std::int64_t{rect.x} + rect.width && y >= rect.y && y < std::int64_t{rect.y} + rect.height;
}

std::optional<WindowCandidate> window_at_point(const std::vector<WindowCandidate>& candidates, std::int32_t x, std::int32_t y) {
  const WindowCandidate* best = nullptr;
  std::uint64_t best_area = 0;
  for (const auto& c : candidates) {
    if (!c.rect || !rect_contains(*c.rect, x, y)) continue;
    std::uint64_t area = rect_area(*c.rect);
    // Candidates without a rectangle were skipped; strict < keeps the earlier of two equal areas.
    if (!best || area < best_area) best = &c, best_area = area;
  }
  if (!best) return std::nullopt;
  return *best;
}

std::optional<WindowInfo> find_focused_window(const std::vector<WindowInfo>& windows) {
  for (const auto& w : windows)
    if (w.focused) return w;
  return std::nullopt;
}

std::string_view mouse_button_word(MouseButton button) noexcept {
  switch (button) {
    case MouseButton::left: return "left";
    case MouseButton::middle: return "middle";
    case MouseButton::right: return "right";
  }
  // Reached only for a value outside the enumerators, such as static_cast<MouseButton>(7), which
  // reads as "left".
  return "left";
}

std::string NoAccessibility::unavailable() const {
  return fmt::format(
      "no accessibility tree: {}. Switch accessibility on with a11y_enable (or gsettings set "
      "org.gnome.desktop.interface toolkit-accessibility true), restart the application, or use screenshot and ocr.",
      reason_);
}

// The bus is reported as not answering, with the reason as detail and the application count and
// enabled flag unknown.
A11yBusStatus NoAccessibility::status() { return A11yBusStatus{std::nullopt, reason_, false, std::nullopt}; }

qm::base::Result<std::vector<A11yNode>> NoAccessibility::tree(const TreeQuery&) { return qm::base::fail(unavailable()); }

qm::base::Result<std::vector<A11yNode>> NoAccessibility::find(const FindQuery&) { return qm::base::fail(unavailable()); }

qm::base::Result<std::string> NoAccessibility::action(const std::string&, const std::string&) {
  return qm::base::fail(unavailable());
}

qm::base::Result<std::vector<WindowInfo>> NoAccessibility::windows() { return qm::base::fail(unavailable()); }

}  // namespace qm::desktop
