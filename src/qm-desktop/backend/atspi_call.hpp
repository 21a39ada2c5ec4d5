#pragma once
// The one timed call on the accessibility buses: every method call and property read that
// qm-desktop sends is raced against a limit, so that an application that does not answer can
// never hold up a tool call. Also the state and role words of the accessibility tree.

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qm-base/deadline.hpp"
#include "qm-base/lock_order.hpp"
#include "qm-base/result.hpp"

struct sd_bus;
struct sd_bus_message;

namespace qm::desktop {

// One client connection to a D-Bus bus. sd-bus is not safe across threads while the tool server
// calls the backend from several, so every use of the connection holds its lock; it calls
// nothing outside while holding it.
class BusConnection {
 public:
  // Opens a client connection to a D-Bus address and waits, at most until the deadline, for the
  // bus to accept it, so that a stale socket cannot hang the caller. The error is the client's
  // own text.
  [[nodiscard]] static qm::base::Result<std::shared_ptr<BusConnection>> open(const std::string& address,
                                                                             base::Deadline deadline);
  ~BusConnection();
  BusConnection(const BusConnection&) = delete;
  // The name the bus gave this connection (":1.42").
  std::string unique_name();
  BusConnection& operator=(const BusConnection&) = delete;

 private:
  explicit BusConnection(sd_bus* bus) : bus_(bus) {}
  friend class BusLock;
  base::OrderedMutex mutex_{base::LockRank::desktop_bus_connection, "bus connection"};
  sd_bus* const bus_;  // reached through a BusLock only, but at set-up and close
};

// An addressee on a connection: destination, object path and interface. Making one checks the
// names and sends nothing.
struct BusProxy {
  std::shared_ptr<BusConnection> connection;
  std::string destination;
  std::string path;
  std::string interface;
};

// The proxy, or the client's complaint about the names ("invalid object path /a|b").
[[nodiscard]] qm::base::Result<BusProxy> make_proxy(std::shared_ptr<BusConnection> connection, std::string destination,
                                  std::string path, std::string interface);

// The three ends of a call: its value, the D-Bus client's error (an error reply, a body of
// another type, a lost connection) as text, or no answer within the limit.
struct CallFailed {
  std::string message;
};
struct NoAnswer {};
template <class T>
using Outcome = std::variant<T, CallFailed, NoAnswer>;

template <class T>
bool answered(const Outcome<T>& outcome) {
  return std::holds_alternative<T>(outcome);
}

// The limits in use.
inline constexpr std::chrono::seconds kCallLimit{2};
inline constexpr std::chrono::seconds kAddressLimit{5};
inline constexpr std::chrono::seconds kDoActionLimit{8};

// An object on the accessibility bus.
struct ObjectRef {
  std::string bus_name;
  std::string path;
  bool operator==(const ObjectRef&) const = default;
};

struct Rect32 {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect32&) const = default;
};

// One call described before it is sent: the proxy it goes to, the member, how its arguments are
// written and how its reply body is read, and its limit.
using Append = std::function<int(sd_bus_message*)>;
template <class T>
struct BoundCall {
  BusProxy proxy;
  const char* interface;  // of the member: org.freedesktop.DBus.Properties for a property read
  const char* member;
  Append append;
  std::function<Outcome<T>(sd_bus_message*)> read;
  std::chrono::milliseconds limit;
};

namespace detail {
struct ErasedCall {
  BusProxy proxy;
  const char* interface;
  const char* member;
  Append append;
  std::chrono::milliseconds limit;
  std::function<void(sd_bus_message*)> on_reply;
  std::function<void(std::string)> on_failed;
};
template <class T>
ErasedCall erase(BoundCall<T> call, Outcome<T>& out) {
  out = NoAnswer{};
  return ErasedCall{std::move(call.proxy), call.interface, call.member, std::move(call.append), call.limit,
                    [read = std::move(call.read), &out](sd_bus_message* m) { out = read(m); },
                    [&out](std::string error) { out = CallFailed{std::move(error)}; }};
}
void run_calls(std::vector<ErasedCall>& calls);
}  // namespace detail

// Calls on one connection sent together and then awaited together, so that the facts of one
// element cost one round trip rather than one each. Every call keeps its own limit and its own
// outcome, exactly as if it had been made alone; the outcomes stay valid after `run`.
class CallBatch {
 public:
  template <class T>
  void add(BoundCall<T> call, Outcome<T>& out) {
    calls_.push_back(detail::erase(std::move(call), out));
  }
  // Blocks until every call has its outcome; a late reply is discarded.
  void run() {
    detail::run_calls(calls_);
    calls_.clear();
  }

 private:
  std::vector<detail::ErasedCall> calls_;
};

// The one timed call: sends it and blocks the calling thread until its outcome.
template <class T>
Outcome<T> a11y_call(BoundCall<T> call) {
  Outcome<T> out = NoAnswer{};
  CallBatch batch;
  batch.add(std::move(call), out);
  batch.run();
  return out;
}

// The sixteen members, as calls to send. The limit is the one the calling site states (2 s
// unless named otherwise).
BoundCall<std::vector<ObjectRef>> get_children(const BusProxy& accessible, std::chrono::milliseconds limit = kCallLimit);
BoundCall<std::vector<std::string>> get_actions(const BusProxy& action, std::chrono::milliseconds limit = kCallLimit);
BoundCall<std::string> get_text(const BusProxy& text, std::int32_t start, std::int32_t end, std::chrono::milliseconds limit = kCallLimit);
BoundCall<std::string> description(const BusProxy& accessible, std::chrono::milliseconds limit = kCallLimit);
BoundCall<std::string> name(const BusProxy& accessible, std::chrono::milliseconds limit = kCallLimit);
BoundCall<std::string> get_address(const BusProxy& bus, std::chrono::milliseconds limit = kAddressLimit);
BoundCall<ObjectRef> get_accessible_at_point(const BusProxy& component, std::int32_t x, std::int32_t y,
                                             std::chrono::milliseconds limit = kCallLimit);
BoundCall<std::uint32_t> get_role(const BusProxy& accessible, std::chrono::milliseconds limit = kCallLimit);
BoundCall<std::uint64_t> get_state(const BusProxy& accessible, std::chrono::milliseconds limit = kCallLimit);
BoundCall<std::vector<std::string>> get_interfaces(const BusProxy& accessible, std::chrono::milliseconds limit = kCallLimit);
BoundCall<Rect32> get_extents(const BusProxy& component, std::chrono::milliseconds limit = kCallLimit);
BoundCall<bool> is_enabled(const BusProxy& status, std::chrono::milliseconds limit = kCallLimit);
BoundCall<bool> do_action(const BusProxy& action, std::int32_t index, std::chrono::milliseconds limit = kDoActionLimit);
BoundCall<bool> grab_focus(const BusProxy& component, std::chrono::milliseconds limit = kCallLimit);
BoundCall<std::int32_t> character_count(const BusProxy& text, std::chrono::milliseconds limit = kCallLimit);
BoundCall<std::uint32_t> get_connection_unix_process_id(const BusProxy& dbus, const std::string& bus_name,
                                                        std::chrono::milliseconds limit = kCallLimit);

// The bits of an AT-SPI state set that the backend itself looks at.
inline constexpr std::uint64_t kStateActive = std::uint64_t{1} << 1;
inline constexpr std::uint64_t kStateShowing = std::uint64_t{1} << 25;
inline constexpr std::uint64_t kStateVisible = std::uint64_t{1} << 30;

// The state words of a 64-bit AT-SPI state set, lowest bit first; bits past the 44 named ones
// are left out.
std::vector<std::string> state_names(std::uint64_t states);

// The word of an AT-SPI role number (43 is "button"); nothing past the 130 known roles.
std::optional<std::string_view> role_name(std::uint32_t role);

}  // namespace qm::desktop
