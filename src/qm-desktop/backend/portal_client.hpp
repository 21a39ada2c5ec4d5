#pragma once
// The desktop-portal client over sd-bus: one session-bus connection, method calls and the portal
// request pattern (a fresh handle_token, the Request object, its Response), each waited for on
// the calling thread under the timers the caller gives. Not thread-safe: one user at a time.

#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm-base/expected.hpp"
#include "qm-base/result.hpp"
#include "qm-desktop/backend/portal_bridge.hpp"

namespace qm::desktop {

inline constexpr const char* kPortalBusName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kRemoteDesktopInterface = "org.freedesktop.portal.RemoteDesktop";
inline constexpr const char* kScreenCastInterface = "org.freedesktop.portal.ScreenCast";
inline constexpr const char* kScreenshotInterface = "org.freedesktop.portal.Screenshot";

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using BusMessage = std::unique_ptr<sd_bus_message, MessageUnref>;

// A timer that ends a wait with its own text when it fires first.
struct PortalTimer {
  PortalClock::time_point at;
  std::string text;
};
// "the portal did not answer ({step}, {limit} s)", `limit` from now.
PortalTimer step_timer(std::string_view step, std::uint64_t limit_seconds);

// Why an exchange ended without its result: a timer fired (its text is handed on as it is) or
// the client failed (the description that callers put after their own prefix).
struct PortalFailure {
  bool timed_out = false;
  std::string text;
};
template <class T>
using PortalResult = base::expected<T, PortalFailure>;

// The outcome of a portal request: the response code (0 is success) and the message read up to
// its results dictionary.
struct PortalResponse {
  std::uint32_t code = 0;
  BusMessage message;
};

// What a failed response code says.
std::string response_code_text(std::uint32_t code);

class PortalBus {
 public:
  ~PortalBus();
  PortalBus(const PortalBus&) = delete;
  PortalBus& operator=(const PortalBus&) = delete;

  // The user's session bus (DBUS_SESSION_BUS_ADDRESS), or the client's description of why not.
  [[nodiscard]] static qm::base::Result<std::unique_ptr<PortalBus>> open_session();

  // A method call message on the portal object, to be filled by the caller.
  [[nodiscard]] PortalResult<BusMessage> new_call(const char* interface, const char* member);
  // Sends `call` and waits for its reply; an error reply or a broken bus is a failure.
  [[nodiscard]] PortalResult<BusMessage> call(BusMessage call, const std::vector<PortalTimer>& timers);

  // The request pattern: `fill` appends the method's arguments up to, not including, the options;
  // `options` appends the entries of the options dictionary after handle_token. The Response is
  // taken only from the unique name that owns the portal's bus name and only on this request's path.
  [[nodiscard]] PortalResult<PortalResponse> request(const char* interface, const char* member,
                                       const std::function<int(sd_bus_message*)>& fill,
                                       const std::function<int(sd_bus_message*)>& options,
                                       const std::vector<PortalTimer>& call_timers,
                                       const std::vector<PortalTimer>& response_timers);

  // Reads the interface's "version" property under `timers`: whether a value came.
  bool read_version(const char* interface, const std::vector<PortalTimer>& timers);

  sd_bus* raw() { return bus_; }

 private:
  explicit PortalBus(sd_bus* bus) : bus_(bus) {}
  // Processes the bus until `done` holds or the earliest timer fires.
  [[nodiscard]] PortalResult<void> wait(const std::function<bool()>& done, const std::vector<PortalTimer>& timers);
  PortalResult<std::string> portal_owner(const std::vector<PortalTimer>& timers);

  sd_bus* bus_;
  std::optional<std::string> owner_;
};

// A fresh handle_token: letters and digits that fit an object path element.
std::string fresh_portal_token();

// Walks an a{sv} the message is positioned at; `entry` reads the variant of the keys it knows
// (entering and leaving the variant itself) and answers 0 to have it skipped. Negative on error.
int read_vardict(sd_bus_message* m, const std::function<int(std::string_view key, sd_bus_message* m)>& entry);

// The text of an sd-bus error return.
std::string bus_error_text(int r);

// "Screenshot yes, RemoteDesktop no, ScreenCast yes": which of the three portals answer their
// version within 2 s each, over a connection of its own. "no session bus" without one.
std::string probe_portals();
std::string probe_portals_blocking();

}  // namespace qm::desktop
