/*
 * Builds and runs timed D-Bus calls over sd-bus for the accessibility backend. BusConnection::open
 * drives the connection's handshake against a deadline, and make_proxy checks an addressee's names
 * before anything is sent. Each member factory packages one request as a BoundCall: its append
 * writes the arguments and its read parses the reply body. CallBatch erases these into
 * ErasedCalls, and run_calls sends all of them under the connection's lock, then pumps the bus
 * until every call has a reply, a failure, or has used up its own limit. Two tables turn AT-SPI
 * state bits and role numbers into words.
 */
#include "qm-desktop/backend/atspi_call.hpp"

#include <systemd/sd-bus.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "qm-base/os_error.hpp"

namespace qm::desktop {

namespace {

// sd-bus reports errors as negated errno values, so the code is negated back before its text is
// looked up; for example, -ECONNREFUSED becomes ECONNREFUSED.
std::string errno_text(int negative_errno) { return base::errno_text(-negative_errno); }

// Waits for the bus without passing the deadline; false when it has passed.
bool wait_bus(sd_bus* bus, base::Deadline deadline) {
  if (deadline.expired()) return false;
  // Rounding up keeps a remainder below one microsecond from turning into a zero wait, which would
  // return at once and spin.
  auto left = std::chrono::ceil<std::chrono::microseconds>(deadline.remaining()).count();
  int r = sd_bus_wait(bus, static_cast<std::uint64_t>(left));
  // An interrupted wait counts as success because every caller loops and checks the deadline
  // again. A false result covers both an expired deadline and any other wait error.
  return r >= 0 || r == -EINTR;
}

}  // namespace

// Holds a connection's lock for one use of its sd_bus.
class QM_SCOPED_CAPABILITY BusLock {
 public:
  // Locks in the constructor and unlocks in the destructor, so the pointer from bus() is only used
  // while the lock is held. Copying is deleted so that the unlock happens exactly once.
  explicit BusLock(BusConnection& connection) QM_ACQUIRE(connection.mutex_)
      : mu_(connection.mutex_), bus_(connection.bus_) {
    mu_.lock();
  }
  ~BusLock() QM_RELEASE() { mu_.unlock(); }
  BusLock(const BusLock&) = delete;
  BusLock& operator=(const BusLock&) = delete;
  sd_bus* bus() const noexcept { return bus_; }

 private:
  base::OrderedMutex& mu_;
  sd_bus* bus_;
};

base::Result<std::shared_ptr<BusConnection>> BusConnection::open(const std::string& address, base::Deadline deadline) {
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  if (r < 0) return base::fail(errno_text(r));
  // The owner is created straight after sd_bus_new, so every early return below closes the bus
  // through the destructor.
  std::shared_ptr<BusConnection> connection(new BusConnection(raw));
  if ((r = sd_bus_set_address(raw, address.c_str())) < 0) return base::fail(fmt::format("bad address {}: {}", address, errno_text(r)));
  // Marks the connection as a bus client, so the handshake the loop below waits for includes
  // Hello.
  if ((r = sd_bus_set_bus_client(raw, 1)) < 0) return base::fail(errno_text(r));
  // File descriptor passing is turned off.
  if ((r = sd_bus_negotiate_fds(raw, 0)) < 0) return base::fail(errno_text(r));
  if ((r = sd_bus_start(raw)) < 0) return base::fail(fmt::format("cannot connect to {}: {}", address, errno_text(r)));
  // Authentication and Hello run in the background of the connection; drive them here so that
  // the deadline covers them.
  for (;;) {
    r = sd_bus_is_ready(raw);
    // Positive means authentication and Hello are done. Negative means they failed.
    if (r > 0) break;
    if (r < 0) return base::fail(fmt::format("cannot connect to {}: {}", address, errno_text(r)));
    r = sd_bus_process(raw, nullptr);
    if (r < 0) return base::fail(fmt::format("cannot connect to {}: {}", address, errno_text(r)));
    // Processing did some work, so there may be more ready at once: loop again without waiting.
    // Zero means nothing is pending, so wait for I/O up to the deadline.
    if (r > 0) continue;
    if (!wait_bus(raw, deadline)) return base::fail(fmt::format("{} did not answer", address));
  }
  return connection;
}

// No flush: every call was waited for, and flushing a connection that never became ready would
// wait for the client's own 90 s authentication limit.
BusConnection::~BusConnection() { sd_bus_close_unref(bus_); }

// Takes the lock for the lookup and returns an empty string when the name cannot be read or is
// unset.
std::string BusConnection::unique_name() {
  BusLock lock(*this);
  const char* name = nullptr;
  if (sd_bus_get_unique_name(lock.bus(), &name) < 0 || name == nullptr) return "";
  return name;
}

base::Result<BusProxy> make_proxy(std::shared_ptr<BusConnection> connection, std::string destination, std::string path,
                                  std::string interface) {
  // All three names are checked with sd-bus's own predicates, so a malformed name fails here with
  // a readable message instead of later as a failed call.
  if (!sd_bus_service_name_is_valid(destination.c_str())) return base::fail(fmt::format("invalid bus name {}", destination));
  if (!sd_bus_object_path_is_valid(path.c_str())) return base::fail(fmt::format("invalid object path {}", path));
  if (!sd_bus_interface_name_is_valid(interface.c_str())) return base::fail(fmt::format("invalid interface {}", interface));
  return BusProxy{std::move(connection), std::move(destination), std::move(path), std::move(interface)};
}

namespace {

// The error text of a failed read of a reply body.
CallFailed body_error(int r) { return CallFailed{fmt::format("unexpected reply: {}", errno_text(r))}; }

// Falls back step by step: "error reply" when there is no error name, the name alone when there is
// no message, otherwise "name: message".
std::string error_reply_text(sd_bus_message* reply) {
  const sd_bus_error* error = sd_bus_message_get_error(reply);
  if (error == nullptr || error->name == nullptr) return "error reply";
  if (error->message == nullptr) return error->name;
  return fmt::format("{}: {}", error->name, error->message);
}

}  // namespace

void detail::run_calls(std::vector<ErasedCall>& calls) {
  // An empty batch returns without taking the lock.
  if (calls.empty()) return;
  BusConnection& connection = *calls.front().proxy.connection;
  for (const auto& call : calls)
    if (call.proxy.connection.get() != &connection) std::abort();  // one batch, one connection
  // The lock is held for the whole batch, including the waits. Another thread using this
  // connection blocks until the slowest call in the batch is settled.
  BusLock lock(connection);
  sd_bus* bus = lock.bus();

  // One entry per call. The slot keeps the async call registered, reply is filled in by the
  // callback, done marks that the outcome has been delivered, and timer starts lazily in the first
  // wait round.
  struct State {
    sd_bus_slot* slot = nullptr;
    sd_bus_message* reply = nullptr;
    bool done = false;
    std::optional<base::Deadline> timer;
  };
  // The vector is sized once and never resized, so each &states[i] handed to sd-bus as userdata
  // stays valid until the slots are dropped at the end.
  std::vector<State> states(calls.size());
  // The callback only keeps a reference to the reply. The call's own on_reply and on_failed run
  // later in the loop, outside sd-bus dispatch.
  auto on_reply = [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
    static_cast<State*>(userdata)->reply = sd_bus_message_ref(m);
    return 1;
  };

  // Everything is sent first; then the replies are awaited together.
  std::size_t open = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    ErasedCall& call = calls[i];
    sd_bus_message* message = nullptr;
    int r = sd_bus_message_new_method_call(bus, &message, call.proxy.destination.c_str(), call.proxy.path.c_str(),
                                           call.interface, call.member);
    // A null append means the member takes no arguments.
    if (r >= 0 && call.append) r = call.append(message);
    // The client's own time-out lies past ours, so that ours always ends the call.
    auto client_limit = std::chrono::duration_cast<std::chrono::microseconds>(call.limit + std::chrono::seconds(5)).count();
    if (r >= 0) r = sd_bus_call_async(bus, &states[i].slot, message, on_reply, &states[i], static_cast<std::uint64_t>(client_limit));
    // The local reference is dropped whether or not sending succeeded.
    sd_bus_message_unref(message);
    // A call that could not be built or sent gets its failure at once and is never counted in
    // open.
    if (r < 0) {
      call.on_failed(errno_text(r));
      states[i].done = true;
    } else {
      ++open;
    }
  }

  while (open > 0) {
    int r = 0;
    // Drains all queued work, so r ends at zero or at a negative error. A negative r marks every
    // call still without a reply as failed in the pass below.
    do r = sd_bus_process(bus, nullptr);
    while (r > 0);
    // Replies are looked at before timers, so that an answer that is there wins over a timer
    // that ran out at the same moment.
    std::optional<base::Deadline> next;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      State& state = states[i];
      if (state.done) continue;
      if (state.reply != nullptr) {
        // An error reply becomes a CallFailed with the error's name and message. Any other reply
        // is parsed by the call's read.
        if (sd_bus_message_is_method_error(state.reply, nullptr)) calls[i].on_failed(error_reply_text(state.reply));
        else calls[i].on_reply(state.reply);
        sd_bus_message_unref(state.reply);
        state.reply = nullptr;
      } else if (r < 0) {
        calls[i].on_failed(errno_text(r));  // the connection is lost
      } else {
        // Each limit is counted from the first pass after everything was sent, not from the moment
        // each call was queued.
        if (!state.timer) state.timer = base::Deadline::after(calls[i].limit);
        if (!state.timer->expired()) {
          // next tracks the earliest timer still running, so the wait below wakes in time for the
          // first one that expires.
          next = next ? next->min(*state.timer) : *state.timer;
          continue;
        }
        // No answer: the outcome stays so.
      }
      // Reached for a delivered reply, a lost connection, or an expired timer. In the last case
      // the outcome is left at the NoAnswer that erase set.
      state.done = true;
      --open;
    }
    // The wait also ends early when bus traffic arrives, and the loop then processes it.
    if (open > 0 && next) wait_bus(bus, *next);
  }
  // Dropping the slots forgets the calls: a reply that comes later finds nobody and is discarded.
  for (State& state : states) sd_bus_slot_unref(state.slot);
}

namespace {

// A property read through org.freedesktop.DBus.Properties.Get.
// One basic value of D-Bus type `type` at the message's read position.
template <class T>
Outcome<T> read_basic_value(sd_bus_message* m, char type) {
  int r = 0;
  // Strings arrive as a pointer into the message, so they are copied out, with a null pointer read
  // as an empty string.
  if constexpr (std::is_same_v<T, std::string>) {
    const char* s = nullptr;
    if ((r = sd_bus_message_read_basic(m, type, &s)) < 0) return body_error(r);
    return std::string(s ? s : "");
  } else if constexpr (std::is_same_v<T, bool>) {
    // D-Bus booleans are read into an int and then narrowed to bool.
    int b = 0;
    if ((r = sd_bus_message_read_basic(m, type, &b)) < 0) return body_error(r);
    return b != 0;
  } else {
    // Any other T is read in place, so T must match the width of the D-Bus type given, for example
    // std::uint32_t for 'u'.
    T value{};
    if ((r = sd_bus_message_read_basic(m, type, &value)) < 0) return body_error(r);
    return value;
  }
}

// Properties.Get takes the interface and property names ("ss") and answers a variant. The read
// enters that variant, expecting exactly the one basic type given.
template <class T>
BoundCall<T> property(const BusProxy& proxy, const char* property_name, char type, std::chrono::milliseconds limit) {
  Append append = [interface = proxy.interface, property_name](sd_bus_message* m) {
    return sd_bus_message_append(m, "ss", interface.c_str(), property_name);
  };
  auto read = [type](sd_bus_message* m) -> Outcome<T> {
    // The variant's contents signature is the single type character, for example "s" for a string
    // property.
    const char contents[2] = {type, '\0'};
    int r = sd_bus_message_enter_container(m, 'v', contents);
    if (r < 0) return body_error(r);
    return read_basic_value<T>(m, type);
  };
  return BoundCall<T>{proxy, "org.freedesktop.DBus.Properties", "Get", std::move(append), std::move(read), limit};
}

// A method answering one basic value.
template <class T>
BoundCall<T> basic(const BusProxy& proxy, const char* interface, const char* member, char type, Append append,
                   std::chrono::milliseconds limit) {
  // The reply body holds the value directly, with no variant around it.
  auto read = [type](sd_bus_message* m) -> Outcome<T> {
    return read_basic_value<T>(m, type);
  };
  return BoundCall<T>{proxy, interface, member, std::move(append), std::move(read), limit};
}

// One (so) reference; a null reference reads with an empty bus name. Toolkits send the null
// element with their own bus name and the path /org/a11y/atspi/null, which is no element either.
int read_reference(sd_bus_message* m, ObjectRef& out) {
  const char* name = nullptr;
  const char* path = nullptr;
  // Returns positive when a struct was read, zero at the end of an enclosing array, and negative
  // on error. The array readers use this as their loop condition, and out is left untouched unless
  // a struct was read.
  int r = sd_bus_message_read(m, "(so)", &name, &path);
  if (r > 0) {
    std::string_view p = path ? path : "";
    // Both forms of null end up as the default ObjectRef with an empty bus name, which is what
    // callers test.
    if (p == "/org/a11y/atspi/null") out = ObjectRef{};
    else out = ObjectRef{name ? name : "", std::string(p)};
  }
  return r;
}

Outcome<std::vector<std::string>> read_strings(sd_bus_message* m) {
  int r = sd_bus_message_enter_container(m, 'a', "s");
  if (r < 0) return body_error(r);
  std::vector<std::string> out;
  const char* s = nullptr;
  while ((r = sd_bus_message_read_basic(m, 's', &s)) > 0) out.emplace_back(s ? s : "");
  if (r < 0) return body_error(r);
  return out;
}

Outcome<std::vector<ObjectRef>> read_references(sd_bus_message* m) {
  int r = sd_bus_message_enter_container(m, 'a', "(so)");
  if (r < 0) return body_error(r);
  std::vector<ObjectRef> out;
  ObjectRef ref;
  while ((r = read_reference(m, ref)) > 0) out.push_back(std::move(ref));
  if (r < 0) return body_error(r);
  return out;
}

Outcome<std::vector<std::string>> read_action_names(sd_bus_message* m) {
  int r = sd_bus_message_enter_container(m, 'a', "(sss)");
  if (r < 0) return body_error(r);
  std::vector<std::string> names;
  const char *action_name = nullptr, *action_description = nullptr, *keys = nullptr;
  // Only the first field of each struct is kept, so position i in the result is the index that
  // DoAction takes for that action.
  while ((r = sd_bus_message_read(m, "(sss)", &action_name, &action_description, &keys)) > 0)
    names.emplace_back(action_name ? action_name : "");
  if (r < 0) return body_error(r);
  return names;
}

Outcome<std::uint64_t> read_state_set(sd_bus_message* m) {
  int r = sd_bus_message_enter_container(m, 'a', "u");
  if (r < 0) return body_error(r);
  // The first word holds states 0 to 31, the second 32 to 63.
  std::uint64_t set = 0;
  std::uint32_t word = 0;
  for (int i = 0; (r = sd_bus_message_read_basic(m, 'u', &word)) > 0; ++i)
    if (i < 2) set |= std::uint64_t{word} << (32 * i);
  if (r < 0) return body_error(r);
  return set;
}

Outcome<ObjectRef> read_one_reference(sd_bus_message* m) {
  ObjectRef ref;
  int r = read_reference(m, ref);
  // Zero means no struct was there. It is turned into -EBADMSG so that an empty body fails instead
  // of reading as a null reference.
  if (r <= 0) return body_error(r < 0 ? r : -EBADMSG);
  return ref;
}

Outcome<Rect32> read_rect(sd_bus_message* m) {
  Rect32 rect;
  // As with the reference, a missing struct becomes -EBADMSG instead of a zero rectangle.
  int r = sd_bus_message_read(m, "(iiii)", &rect.x, &rect.y, &rect.width, &rect.height);
  if (r <= 0) return body_error(r < 0 ? r : -EBADMSG);
  return rect;
}

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kComponent = "org.a11y.atspi.Component";

}  // namespace

BoundCall<std::vector<ObjectRef>> get_children(const BusProxy& accessible, std::chrono::milliseconds limit) {
  // A null append sends the method without arguments.
  return {accessible, kAccessible, "GetChildren", nullptr, read_references, limit};
}

BoundCall<std::vector<std::string>> get_actions(const BusProxy& action, std::chrono::milliseconds limit) {
  return {action, "org.a11y.atspi.Action", "GetActions", nullptr, read_action_names, limit};
}

BoundCall<std::string> get_text(const BusProxy& text, std::int32_t start, std::int32_t end, std::chrono::milliseconds limit) {
  return basic<std::string>(text, "org.a11y.atspi.Text", "GetText", 's',
                            [start, end](sd_bus_message* m) { return sd_bus_message_append(m, "ii", start, end); }, limit);
}

BoundCall<std::string> description(const BusProxy& accessible, std::chrono::milliseconds limit) {
  return property<std::string>(accessible, "Description", 's', limit);
}

BoundCall<std::string> name(const BusProxy& accessible, std::chrono::milliseconds limit) {
  return property<std::string>(accessible, "Name", 's', limit);
}

BoundCall<std::string> get_address(const BusProxy& bus, std::chrono::milliseconds limit) {
  return basic<std::string>(bus, "org.a11y.Bus", "GetAddress", 's', nullptr, limit);
}

BoundCall<ObjectRef> get_accessible_at_point(const BusProxy& component, std::int32_t x, std::int32_t y,
                                             std::chrono::milliseconds limit) {
  // Appends the two coordinates and a third uint32 argument fixed at 0, matching the "iiu"
  // signature.
  Append append = [x, y](sd_bus_message* m) { return sd_bus_message_append(m, "iiu", x, y, std::uint32_t{0}); };
  return {component, kComponent, "GetAccessibleAtPoint", std::move(append), read_one_reference, limit};
}

BoundCall<std::uint32_t> get_role(const BusProxy& accessible, std::chrono::milliseconds limit) {
  return basic<std::uint32_t>(accessible, kAccessible, "GetRole", 'u', nullptr, limit);
}

BoundCall<std::uint64_t> get_state(const BusProxy& accessible, std::chrono::milliseconds limit) {
  return {accessible, kAccessible, "GetState", nullptr, read_state_set, limit};
}

BoundCall<std::vector<std::string>> get_interfaces(const BusProxy& accessible, std::chrono::milliseconds limit) {
  return {accessible, kAccessible, "GetInterfaces", nullptr, read_strings, limit};
}

BoundCall<Rect32> get_extents(const BusProxy& component, std::chrono::milliseconds limit) {
  // A single uint32 argument fixed at 0.
  Append append = [](sd_bus_message* m) { return sd_bus_message_append(m, "u", std::uint32_t{0}); };
  return {component, kComponent, "GetExtents", std::move(append), read_rect, limit};
}

BoundCall<bool> is_enabled(const BusProxy& status, std::chrono::milliseconds limit) {
  // Read as a property of the proxy's own interface, through Properties.Get.
  return property<bool>(status, "IsEnabled", 'b', limit);
}

BoundCall<bool> do_action(const BusProxy& action, std::int32_t index, std::chrono::milliseconds limit) {
  // The index is an action's position in the GetActions list, as read_action_names keeps it.
  return basic<bool>(action, "org.a11y.atspi.Action", "DoAction", 'b',
                     [index](sd_bus_message* m) { return sd_bus_message_append(m, "i", index); }, limit);
}

BoundCall<bool> grab_focus(const BusProxy& component, std::chrono::milliseconds limit) {
  return basic<bool>(component, kComponent, "GrabFocus", 'b', nullptr, limit);
}

BoundCall<std::int32_t> character_count(const BusProxy& text, std::chrono::milliseconds limit) {
  return property<std::int32_t>(text, "CharacterCount", 'i', limit);
}

BoundCall<std::uint32_t> get_connection_unix_process_id(const BusProxy& dbus, const std::string& bus_name,
                                                        std::chrono::milliseconds limit) {
  // Sent to the bus daemon itself, asking for the process ID behind bus_name.
  return basic<std::uint32_t>(dbus, "org.freedesktop.DBus", "GetConnectionUnixProcessID", 'u',
                              [bus_name](sd_bus_message* m) { return sd_bus_message_append(m, "s", bus_name.c_str()); }, limit);
}

namespace {

// Index is the bit number: "active" at 1, "focused" at 12, "showing" at 25 and "visible" at 30,
// matching the header's kState constants.
constexpr std::array<std::string_view, 44> kStateNames = {
    "invalid",        "active",        "armed",      "busy",        "checked",    "collapsed",
    "defunct",        "editable",      "enabled",    "expandable",  "expanded",   "focusable",
    "focused",        "hastooltip",    "horizontal", "iconified",   "modal",      "multiline",
    "multiselectable", "opaque",       "pressed",    "resizable",   "selectable", "selected",
    "sensitive",      "showing",       "singleline", "stale",       "transient",  "vertical",
    "visible",        "managesdescendants", "indeterminate", "required", "truncated", "animated",
    "invalidentry",   "supportsautocompletion", "selectabletext", "isdefault", "visited", "checkable",
    "haspopup",       "readonly"};

// Index is the role number, for example 43 gives "button".
constexpr std::array<std::string_view, 130> kRoleNames = {
    "invalid", "accelerator label", "alert", "animation", "arrow", "calendar", "canvas", "check box",
    "check menu item", "color chooser", "column header", "combo box", "date editor", "desktop icon",
    "desktop frame", "dial", "dialog", "directory pane", "drawing area", "file chooser", "filler",
    "focus traversable", "font chooser", "frame", "glass pane", "html container", "icon", "image",
    "internal frame", "label", "layered pane", "list", "list item", "menu", "menu bar", "menu item",
    "option pane", "page tab", "page tab list", "panel", "password text", "popup menu", "progress bar",
    "button", "radio button", "radio menu item", "root pane", "row header", "scroll bar", "scroll pane",
    "separator", "slider", "spin button", "split pane", "status bar", "table", "table cell",
    "table column header", "table row header", "tearoff menu item", "terminal", "text", "toggle button",
    "tool bar", "tool tip", "tree", "tree table", "unknown", "viewport", "window", "extended", "header",
    "footer", "paragraph", "ruler", "application", "autocomplete", "editbar", "embedded", "entry", "chart",
    "caption", "document frame", "heading", "page", "section", "redundant object", "form", "link",
    "input method window", "table row", "tree item", "document spreadsheet", "document presentation",
    "document text", "document web", "document email", "comment", "list box", "grouping", "image map",
    "notification", "info bar", "level bar", "title bar", "block quote", "audio", "video", "definition",
    "article", "landmark", "log", "marquee", "math", "rating", "timer", "static", "math fraction",
    "math root", "subscript", "superscript", "description list", "description term", "description value",
    "footnote", "content deletion", "content insertion", "mark", "suggestion", "push button menu"};

}  // namespace

std::vector<std::string> state_names(std::uint64_t states) {
  std::vector<std::string> out;
  while (states != 0) {
    // Walks the set bits from lowest to highest. ctz finds the lowest set bit and states &= states
    // - 1 clears it. For example, 0x1002 gives "active" and then "focused". Bits 44 and up are
    // skipped, and 0 gives an empty list.
    int bit = __builtin_ctzll(states);
    if (static_cast<std::size_t>(bit) < kStateNames.size()) out.emplace_back(kStateNames[static_cast<std::size_t>(bit)]);
    states &= states - 1;
  }
  return out;
}

std::optional<std::string_view> role_name(std::uint32_t role) {
  // Numbers past the table give nothing instead of a guess.
  if (role >= kRoleNames.size()) return std::nullopt;
  return kRoleNames[role];
}

}  // namespace qm::desktop
