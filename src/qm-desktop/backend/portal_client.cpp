#include "qm-desktop/backend/portal_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "qm-base/encoding.hpp"
#include "qm-base/os_error.hpp"

namespace qm::desktop {

namespace {

struct SlotUnref {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using BusSlot = std::unique_ptr<sd_bus_slot, SlotUnref>;

PortalFailure client_failure(std::string text) { return PortalFailure{false, std::move(text)}; }

base::unexpected<PortalFailure> failed(int r, std::string_view what) {
  return base::unexpected(client_failure(fmt::format("{}: {}", what, bus_error_text(r))));
}

std::string message_error_text(sd_bus_message* m) {
  const sd_bus_error* e = sd_bus_message_get_error(m);
  if (e && e->name) return e->message && *e->message ? fmt::format("{}: {}", e->name, e->message) : e->name;
  return "an error reply";
}

// The sd-bus timeout of a call: a little past the last timer, so ours always speak first.
std::uint64_t call_usec(const std::vector<PortalTimer>& timers) {
  auto latest = PortalClock::now() + std::chrono::seconds(25);
  for (const auto& t : timers) latest = std::max(latest, t.at);
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(latest - PortalClock::now()) + std::chrono::seconds(1);
  return static_cast<std::uint64_t>(left.count());
}

// The element of a request path made from a unique name: ":1.42" -> "1_42".
std::string sender_element(std::string_view unique_name) {
  std::string out;
  for (char c : unique_name.substr(unique_name.starts_with(':') ? 1 : 0)) out += c == '.' ? '_' : c;
  return out;
}

class BusWait final : public PortalExchange<PortalResult<void>> {
 public:
  BusWait(sd_bus* bus, const std::function<bool()>& done, const std::vector<PortalTimer>& timers)
      : bus_(bus), done_(done), timers_(timers) {
    std::sort(timers_.begin(), timers_.end(), [](const PortalTimer& a, const PortalTimer& b) { return a.at < b.at; });
  }

  std::optional<PortalResult<void>> poll(Parker& parker) override {
    // The exchange goes first: a reply that came with the timer still counts.
    for (;;) {
      int r = sd_bus_process(bus_, nullptr);
      if (r < 0) return base::unexpected(client_failure(fmt::format("the bus connection failed: {}", bus_error_text(r))));
      if (done_()) return PortalResult<void>{};
      if (r == 0) break;
    }
    auto now = PortalClock::now();
    for (const auto& t : timers_)
      if (now >= t.at) return base::unexpected(PortalFailure{true, t.text});
    int fd = sd_bus_get_fd(bus_);
    int events = sd_bus_get_events(bus_);
    if (fd < 0 || events < 0) return base::unexpected(client_failure("the bus connection is closed"));
    parker.watch(fd, static_cast<short>(events));
    if (!timers_.empty()) parker.wake_at(timers_.front().at);
    std::uint64_t usec = 0;
    if (sd_bus_get_timeout(bus_, &usec) >= 0 && usec != UINT64_MAX) {
      // sd-bus speaks CLOCK_MONOTONIC, which is what steady_clock reads on Linux.
      timespec ts{};
      clock_gettime(CLOCK_MONOTONIC, &ts);
      auto mono_now = std::uint64_t(ts.tv_sec) * 1'000'000u + std::uint64_t(ts.tv_nsec) / 1000u;
      auto wait = usec > mono_now ? usec - mono_now : 0;
      parker.wake_at(now + std::chrono::microseconds(wait));
    }
    return std::nullopt;
  }

 private:
  sd_bus* bus_;
  const std::function<bool()>& done_;
  std::vector<PortalTimer> timers_;
};

struct CallState {
  BusMessage reply;
  bool done = false;
};

int on_reply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* st = static_cast<CallState*>(userdata);
  st->reply.reset(sd_bus_message_ref(m));
  st->done = true;
  return 1;
}

struct ResponseState {
  std::string owner;
  std::string path;
  BusMessage response;
};

int on_response(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* st = static_cast<ResponseState*>(userdata);
  // The rule already names them; checking again costs nothing and holds if the rule is widened.
  const char* sender = sd_bus_message_get_sender(m);
  const char* path = sd_bus_message_get_path(m);
  if (!sender || !path || st->owner != sender || st->path != path || st->response) return 0;
  st->response.reset(sd_bus_message_ref(m));
  return 1;
}

}  // namespace

std::string bus_error_text(int r) { return base::os_error_text(r < 0 ? -r : r); }

PortalTimer step_timer(std::string_view step, std::uint64_t limit_seconds) {
  return PortalTimer{PortalClock::now() + std::chrono::seconds(limit_seconds),
                     fmt::format("the portal did not answer ({}, {} s)", step, limit_seconds)};
}

std::string response_code_text(std::uint32_t code) {
  switch (code) {
    case 1: return "the request was cancelled (response 1)";
    case 2: return "the request was ended another way (response 2)";
    default: return fmt::format("the request failed (response {})", code);
  }
}

std::string fresh_portal_token() { return "qm" + base::base32_lower(base::random_bytes(10)); }

PortalBus::~PortalBus() { sd_bus_flush_close_unref(bus_); }

base::Result<std::unique_ptr<PortalBus>> PortalBus::open_session() {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  if (r < 0) return base::fail(fmt::format("cannot connect to the session bus: {}", bus_error_text(r)));
  return std::unique_ptr<PortalBus>(new PortalBus(bus));
}

PortalResult<void> PortalBus::wait(const std::function<bool()>& done, const std::vector<PortalTimer>& timers) {
  BusWait exchange(bus_, done, timers);
  return block_on(exchange);
}

PortalResult<BusMessage> PortalBus::new_call(const char* interface, const char* member) {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &m, kPortalBusName, kPortalPath, interface, member);
  if (r < 0) return failed(r, "cannot make the call");
  return BusMessage(m);
}

PortalResult<BusMessage> PortalBus::call(BusMessage msg, const std::vector<PortalTimer>& timers) {
  CallState st;
  sd_bus_slot* raw = nullptr;
  int r = sd_bus_call_async(bus_, &raw, msg.get(), on_reply, &st, call_usec(timers));
  if (r < 0) return failed(r, "cannot send the call");
  BusSlot slot(raw);  // dropped with the wait: an abandoned call's late reply goes nowhere
  auto waited = wait([&] { return st.done; }, timers);
  if (!waited) return base::unexpected(std::move(waited).error());
  if (sd_bus_message_is_method_error(st.reply.get(), nullptr))
    return base::unexpected(client_failure(message_error_text(st.reply.get())));
  return std::move(st.reply);
}

PortalResult<std::string> PortalBus::portal_owner(const std::vector<PortalTimer>& timers) {
  if (owner_) return *owner_;
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &m, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                         "GetNameOwner");
  if (r < 0) return failed(r, "cannot make the call");
  BusMessage msg(m);
  if ((r = sd_bus_message_append(m, "s", kPortalBusName)) < 0) return failed(r, "cannot make the call");
  auto reply = call(std::move(msg), timers);
  if (!reply) return base::unexpected(std::move(reply).error());
  const char* owner = nullptr;
  if ((r = sd_bus_message_read(reply->get(), "s", &owner)) < 0) return failed(r, "cannot read the portal's owner");
  owner_ = owner;
  return *owner_;
}

PortalResult<PortalResponse> PortalBus::request(const char* interface, const char* member,
                                                const std::function<int(sd_bus_message*)>& fill,
                                                const std::function<int(sd_bus_message*)>& options,
                                                const std::vector<PortalTimer>& call_timers,
                                                const std::vector<PortalTimer>& response_timers) {
  auto owner = portal_owner(call_timers);
  if (!owner) return base::unexpected(std::move(owner).error());
  const char* unique = nullptr;
  int r = sd_bus_get_unique_name(bus_, &unique);
  if (r < 0) return failed(r, "no unique name on the bus");
  std::string token = fresh_portal_token();
  ResponseState st{*owner, fmt::format("{}/request/{}/{}", kPortalPath, sender_element(unique), token), nullptr};

  // Subscribed before the call is sent, so a fast Response cannot pass unseen.
  auto subscribe = [&](BusSlot& slot) -> int {
    sd_bus_slot* raw = nullptr;
    int rr = sd_bus_match_signal_async(bus_, &raw, st.owner.c_str(), st.path.c_str(), "org.freedesktop.portal.Request",
                                       "Response", on_response, nullptr, &st);
    slot.reset(raw);
    return rr;
  };
  BusSlot match;
  if ((r = subscribe(match)) < 0) return failed(r, "cannot subscribe to the response");

  auto msg = new_call(interface, member);
  if (!msg) return base::unexpected(std::move(msg).error());
  sd_bus_message* m = msg->get();
  if ((r = fill(m)) < 0 || (r = sd_bus_message_open_container(m, 'a', "{sv}")) < 0 ||
      (r = sd_bus_message_append(m, "{sv}", "handle_token", "s", token.c_str())) < 0 || (r = options(m)) < 0 ||
      (r = sd_bus_message_close_container(m)) < 0)
    return failed(r, "cannot build the call");
  auto reply = call(std::move(*msg), call_timers);
  if (!reply) return base::unexpected(std::move(reply).error());
  const char* handle = nullptr;
  if ((r = sd_bus_message_read(reply->get(), "o", &handle)) < 0) return failed(r, "cannot read the request handle");
  if (st.path != handle) {
    // A portal that picks its own path: follow it.
    st.path = handle;
    if ((r = subscribe(match)) < 0) return failed(r, "cannot subscribe to the response");
  }
  auto waited = wait([&] { return st.response != nullptr; }, response_timers);
  if (!waited) return base::unexpected(std::move(waited).error());
  PortalResponse out;
  if ((r = sd_bus_message_read(st.response.get(), "u", &out.code)) < 0) return failed(r, "cannot read the response");
  out.message = std::move(st.response);
  return out;
}

int read_vardict(sd_bus_message* m, const std::function<int(std::string_view, sd_bus_message*)>& entry) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
    if ((r = entry(key, m)) < 0) return r;
    if (r == 0 && (r = sd_bus_message_skip(m, "v")) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

bool PortalBus::read_version(const char* interface, const std::vector<PortalTimer>& timers) {
  sd_bus_message* m = nullptr;
  if (sd_bus_message_new_method_call(bus_, &m, kPortalBusName, kPortalPath, "org.freedesktop.DBus.Properties", "Get") < 0)
    return false;
  BusMessage msg(m);
  if (sd_bus_message_append(m, "ss", interface, "version") < 0) return false;
  auto reply = call(std::move(msg), timers);
  if (!reply) return false;
  std::uint32_t version = 0;
  return sd_bus_message_read(reply->get(), "v", "u", &version) >= 0;
}

std::string probe_portals() {
  auto bus = PortalBus::open_session();
  if (!bus) return "no session bus";
  std::string out;
  for (auto [interface, label] : {std::pair{kScreenshotInterface, "Screenshot"}, std::pair{kRemoteDesktopInterface, "RemoteDesktop"},
                                  std::pair{kScreenCastInterface, "ScreenCast"}}) {
    bool yes = (*bus)->read_version(interface, {step_timer("version", 2)});
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", label, yes ? "yes" : "no");
  }
  return out;
}

std::string probe_portals_blocking() { return probe_portals(); }

}  // namespace qm::desktop
