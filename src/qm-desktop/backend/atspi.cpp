/*
 * Connects to AT-SPI in two hops: it finds the session bus address from the environment, asks
 * org.a11y.Bus on that bus for the accessibility bus address, and opens that address too. `Atspi`
 * keeps both connections: element questions go to the accessibility bus, and `status` also asks
 * the session bus. Each `a11y_call` result is a variant holding the value, `NoAnswer` or
 * `CallFailed`, and the code checks these cases in that order. Proxy failures are prefixed with
 * "accessibility bus: ".
 */
#include "qm-desktop/backend/atspi.hpp"

#include <fmt/format.h>

#include <utility>

namespace qm::desktop {

namespace {

// Opening either bus may not take longer than this: a stale socket must not hang the start.
constexpr std::chrono::seconds kOpenLimit{5};

std::string bus_error(const std::string& text) { return fmt::format("accessibility bus: {}", text); }

}  // namespace

std::optional<std::string> session_bus_address(const EnvLookup& env) {
  // An empty variable is treated as unset and falls through. For example,
  // XDG_RUNTIME_DIR=/run/user/1000 gives "unix:path=/run/user/1000/bus".
  if (auto address = env("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) return address;
  if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) return "unix:path=" + *runtime + "/bus";
  return std::nullopt;
}

base::Result<std::shared_ptr<Atspi>> A11y::connect(const std::optional<std::string>& session_address) {
  if (!session_address) return base::fail("no session bus: neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set");
  auto session = BusConnection::open(*session_address, base::Deadline::after(kOpenLimit));
  if (!session) return base::fail("no session bus: " + session.error());

  auto launcher = make_proxy(*session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus");
  if (!launcher) return base::fail(bus_error(launcher.error()));
  auto address = a11y_call(get_address(*launcher));
  // A missing reply and an error reply give different messages. Past both checks, the variant
  // holds the address string.
  if (std::holds_alternative<NoAnswer>(address)) return base::fail("org.a11y.Bus did not answer");
  if (auto* failed = std::get_if<CallFailed>(&address)) return base::fail(bus_error(failed->message));

  // This open gets its own 5 s deadline, so the two openings together may wait about 10 s, plus
  // the address call.
  auto accessibility = BusConnection::open(std::get<std::string>(address), base::Deadline::after(kOpenLimit));
  if (!accessibility) return base::fail(bus_error(accessibility.error()));
  // The session bus is kept beside the accessibility bus because `status` asks org.a11y.Status on
  // it later.
  return std::make_shared<Atspi>(std::move(*accessibility), std::move(*session));
}

base::Result<std::shared_ptr<Atspi>> a11y_status_blocking() {
  return A11y::connect(session_bus_address(process_env()));
}

namespace {

[[nodiscard]] base::Result<BusProxy> element_proxy(const std::shared_ptr<BusConnection>& bus,
                                                   const std::string& bus_name, const std::string& path,
                                                   const char* interface) {
  auto proxy = make_proxy(bus, bus_name, path, interface);
  if (!proxy) return base::fail(bus_error(proxy.error()));
  return proxy;
}

}  // namespace

base::Result<BusProxy> accessible_proxy(const std::shared_ptr<BusConnection>& bus, const std::string& bus_name,
                                        const std::string& path) {
  return element_proxy(bus, bus_name, path, "org.a11y.atspi.Accessible");
}
base::Result<BusProxy> action_proxy(const std::shared_ptr<BusConnection>& bus, const std::string& bus_name, const std::string& path) {
  return element_proxy(bus, bus_name, path, "org.a11y.atspi.Action");
}
base::Result<BusProxy> component_proxy(const std::shared_ptr<BusConnection>& bus, const std::string& bus_name,
                                       const std::string& path) {
  return element_proxy(bus, bus_name, path, "org.a11y.atspi.Component");
}
base::Result<BusProxy> text_proxy(const std::shared_ptr<BusConnection>& bus, const std::string& bus_name, const std::string& path) {
  return element_proxy(bus, bus_name, path, "org.a11y.atspi.Text");
}

std::optional<ObjectRef> split_element_ref(const std::string& ref) {
  auto bar = ref.find('|');
  // The cut is at the first bar, so "a|b|c" gives bus name "a" and path "b|c". A lone "|" gives
  // two empty parts rather than nothing.
  if (bar == std::string::npos) return std::nullopt;
  return ObjectRef{ref.substr(0, bar), ref.substr(bar + 1)};
}

base::Result<std::vector<ObjectRef>> Atspi::registry_applications() const {
  auto root = accessible_proxy(accessibility_bus_, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root");
  if (!root) return base::fail(root.error());
  auto children = a11y_call(get_children(*root));
  if (std::holds_alternative<NoAnswer>(children)) return base::fail(std::string(kRegistryDidNotAnswer));
  if (auto* failed = std::get_if<CallFailed>(&children)) return base::fail(bus_error(failed->message));
  std::vector<ObjectRef> apps;
  // Children with an empty bus name are dropped, so the count in `status` only includes entries
  // that can be addressed.
  for (auto& child : std::get<0>(children))
    if (!child.bus_name.empty()) apps.push_back(std::move(child));
  return apps;
}

std::string Atspi::application_name(const ObjectRef& app) const {
  auto proxy = accessible_proxy(accessibility_bus_, app.bus_name, app.path);
  // A failed proxy and a failed read both give an empty name, the same as an application whose
  // name is really empty.
  if (!proxy) return "";
  auto read = a11y_call(qm::desktop::name(*proxy));
  if (auto* value = std::get_if<std::string>(&read)) return std::move(*value);
  return "";
}

A11yBusStatus Atspi::status() {
  A11yBusStatus status;
  // When the proxy or the call fails, `is_enabled` keeps the struct's default value.
  if (auto proxy = make_proxy(session_bus_, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Status")) {
    auto enabled = a11y_call(is_enabled(*proxy));
    if (auto* value = std::get_if<bool>(&enabled)) status.is_enabled = *value;
  }
  auto apps = registry_applications();
  // `bus_answers` depends only on the registry listing, not on the IsEnabled flag. `detail` holds
  // either the fixed "answers" text or the registry error.
  if (apps) {
    status.applications = apps->size();
    status.detail = std::string(kAccessibilityBusAnswers);
    status.bus_answers = true;
  } else {
    status.detail = apps.error();
    status.bus_answers = false;
  }
  return status;
}

}  // namespace qm::desktop
