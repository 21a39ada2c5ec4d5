// The windows of the applications on the accessibility bus, and giving one of them the focus.

#include <fmt/format.h>

#include <array>
#include <utility>

#include "qm-desktop/backend/atspi.hpp"

namespace qm::desktop {

namespace {


// alert, dialog, file chooser, frame, window
bool window_role(std::uint32_t role) {
  static constexpr std::array<std::uint32_t, 5> kWindowRoles = {2, 16, 19, 23, 69};
  return std::find(kWindowRoles.begin(), kWindowRoles.end(), role) != kWindowRoles.end();
}

std::string read_name(const BusProxy& accessible) {
  auto read = a11y_call(name(accessible));
  if (auto* value = std::get_if<std::string>(&read)) return std::move(*value);
  return "";
}

}  // namespace

base::Result<std::vector<WindowInfo>> Atspi::windows() {
  auto apps = registry_applications();
  if (!apps) return base::fail(apps.error());
  auto daemon = make_proxy(accessibility_bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus");

  std::vector<WindowInfo> out;
  for (const ObjectRef& app : *apps) {
    // The proxy checks the bus name, so a made proxy means a name worth asking the daemon about.
    auto accessible = accessible_proxy(accessibility_bus_, app.bus_name, app.path);
    if (!accessible) continue;
    std::string app_name = read_name(*accessible);
    std::optional<std::uint32_t> pid;
    if (daemon) {
      auto asked = a11y_call(get_connection_unix_process_id(*daemon, app.bus_name));
      if (auto* value = std::get_if<std::uint32_t>(&asked)) pid = *value;
    }
    auto listed = a11y_call(get_children(*accessible));
    auto* children = std::get_if<std::vector<ObjectRef>>(&listed);
    if (children == nullptr) continue;

    for (const ObjectRef& child : *children) {
      if (child.bus_name.empty()) continue;
      auto element = accessible_proxy(accessibility_bus_, child.bus_name, child.path);
      if (!element) continue;
      auto role = a11y_call(get_role(*element));
      if (!answered(role) || !window_role(std::get<0>(role))) continue;
      // A window whose state cannot be read is kept: the listing must not lose a window to a
      // busy application.
      auto states = a11y_call(get_state(*element));
      std::optional<std::uint64_t> state_set;
      if (answered(states)) state_set = std::get<0>(states);
      if (state_set && (*state_set & (kStateActive | kStateShowing)) == 0) continue;

      WindowInfo window;
      window.id = fmt::format("atspi:{}|{}", child.bus_name, child.path);
      window.title = read_name(*element);
      window.app = app_name;
      window.source = "atspi";
      window.pid = pid;
      if (auto component = component_proxy(accessibility_bus_, child.bus_name, child.path)) {
        auto extents = a11y_call(get_extents(*component));
        if (auto* r = std::get_if<Rect32>(&extents); r && r->width >= 1 && r->height >= 1)
          window.rect = ScreenRect{r->x, r->y, r->width, r->height};
      }
      window.focused = state_set && (*state_set & kStateActive) != 0;
      out.push_back(std::move(window));
    }
  }
  return out;
}

qm::base::Result<void> atspi_focus(Atspi& atspi, const std::string& bus_name, const std::string& path) {
  auto component = component_proxy(atspi.accessibility_bus(), bus_name, path);
  if (!component) return base::fail(component.error());
  auto grabbed = a11y_call(grab_focus(*component));
  if (std::holds_alternative<NoAnswer>(grabbed)) return base::fail(std::string(kApplicationDidNotAnswer));
  if (auto* failed = std::get_if<CallFailed>(&grabbed)) return base::fail(fmt::format("accessibility bus: {}", failed->message));
  if (!std::get<0>(grabbed))
    return base::fail(
        "the application did not take the focus (on GNOME Wayland a window cannot be raised without the Shell extension)");
  return {};
}

qm::base::Result<void> focus_atspi_window(Atspi& atspi, const std::string& element) {
  auto ref = split_element_ref(element);
  if (!ref) return base::fail(fmt::format("{} is not an element id", element));
  return atspi_focus(atspi, ref->bus_name, ref->path);
}

}  // namespace qm::desktop
