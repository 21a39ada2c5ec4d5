/*
 * Dials the relay, answers its challenge by signing the box id and the relay's nonce with the box
 * key, and then serves the connection on the relay thread until a stop, a cut, a close or a
 * time-out. RelayConnection keeps a table from channel id to inbox: a client-open text spawns one
 * session thread over a RelayChannel, each binary frame goes to the inbox its 4-byte id names, and
 * the RelayForwarder hands the shared outbox to the socket. When the connection object dies it
 * closes the outbox and every inbox, so the channel sessions end. start_relay checks the address
 * and wraps run_relay_session in a Link whose timing comes from RelayOptions.
 */
#include "qm-hub/relay/relay_client.hpp"

#include <map>
#include <thread>

#include <fmt/format.h>

#include "qm-base/deadline.hpp"
#include "qm-base/os_error.hpp"
#include "qm-hub/net/http_client.hpp"
#include "qm-hub/net/http_server.hpp"
#include "qm-hub/core/hub_links.hpp"
#include "qm-hub/core/session_loop.hpp"
#include "qm-hub/util/encoding.hpp"
#include "qm-proto/json_reader.hpp"
#include "qm-proto/json_writer.hpp"

namespace qm::hub {

namespace {

using qm::base::fail;
using qm::proto::Object;
using qm::proto::Value;
using Clock = std::chrono::steady_clock;

// Stack size for each channel's session thread, given to the channel task group.
constexpr std::size_t kChannelStack = 512 * 1024;
// Pause between drain rounds when the forwarder has nothing ready, so the drain polls every 20 ms
// instead of spinning until cut_grace runs out.
constexpr std::chrono::milliseconds kDrainStep{20};

// The pointer points into `v` and is valid only while `v` lives. It is null when `v` is not an
// object, the key is absent, or the field is not a string; callers take null as a message to
// reject.
const std::string* text_field(const Value& v, std::string_view key) {
  const Value* f = v.is_object() ? v.find(key) : nullptr;
  return f && f->is_string() ? &f->as_string() : nullptr;
}

// The relay's name in statuses: the address after its scheme.
std::string relay_name(const std::string& address) {
  auto at = address.find("://");
  return at == std::string::npos ? address : address.substr(at + 3);
}

// The state of one serving connection, owned by the relay thread.
class RelayConnection {
 public:
  RelayConnection(RelayContext& relay, WsClient& ws) : relay_(relay), ws_(ws), outbox_(std::make_shared<RelayOutbox>()) {}
  // Runs when serve returns. Closing the outbox drops any later put from a channel thread, and
  // closing every inbox lets each channel session see the close and end.
  ~RelayConnection() {
    outbox_->close();
    for (auto& [id, inbox] : table_) inbox->close();
  }

  // From `connected`, when the relay said ready.
  qm::base::Result<void> serve(const std::stop_token& stop, Clock::time_point connected);

 private:
  Clock::time_point now() const { return relay_.options.now(); }
  // Any one of the three ends serving: the dial's stop token, the hub stopping, or the hub being
  // cut.
  bool ending(const std::stop_token& stop) const {
    return stop.stop_requested() || relay_.hub->is_stopping() || relay_.hub->is_cut();
  }
  void on_text(const std::string& text);
  void on_binary(const std::string& bytes);
  void open_channel(const std::string& id);
  void drop_channel(const std::string& id, bool replaced = false);
  void drain();

  RelayContext& relay_;
  WsClient& ws_;
  std::shared_ptr<RelayOutbox> outbox_;
  // Built from *outbox_, which is valid only because outbox_ is declared, and so initialised,
  // before this member.
  RelayForwarder forwarder_{*outbox_, ws_};
  // Keyed by the raw 4-byte channel id. An entry whose thread has ended stays until the next open
  // prunes it.
  std::map<std::string, std::shared_ptr<RelayInbox>> table_;
};

// An unknown id does nothing. Erasing drops only the connection's reference; the channel thread
// keeps its own shared pointer to the inbox.
void RelayConnection::drop_channel(const std::string& id, bool replaced) {
  auto it = table_.find(id);
  if (it == table_.end()) return;
  it->second->close(replaced);
  table_.erase(it);
}

void RelayConnection::open_channel(const std::string& id) {
  // Ended sessions are pruned first so they do not count against kMostRelayChannels. For example,
  // 8 entries with one ended become 7, and the open goes ahead.
  std::erase_if(table_, [](const auto& entry) { return entry.second->ended(); });
  // With 8 live channels the new client gets a client-close with code 4029 and no table entry is
  // made.
  if (table_.size() >= kMostRelayChannels) {
    (void)ws_.send(OutText{client_close_text(id, 4029)});
    return;
  }
  // Closing with `replaced` tells the old channel that its id now belongs to the new client.
  drop_channel(id, true);  // a client that opens again under the same id replaces the old one
  auto inbox = std::make_shared<RelayInbox>();
  table_[id] = inbox;
  // If the thread cannot start, the inbox is marked ended so the next open prunes it.
  if (spawn_relay_client(relay_, id, inbox, outbox_, ws_.waker()) != 0) inbox->mark_ended();
}

// Unreadable JSON, a missing "type", or a "c" that is not 8 hex digits is ignored silently, as is
// any other message type.
void RelayConnection::on_text(const std::string& text) {
  auto parsed = qm::proto::json_value_from_str(text);
  if (!parsed) return;
  const std::string* c = text_field(*parsed, "c");
  const std::string* type = text_field(*parsed, "type");
  std::optional<std::string> id = c ? parse_channel_id(*c) : std::nullopt;
  if (!id || !type) return;
  if (*type == "client-close") {
    drop_channel(*id);
  } else if (*type == "client-open") {
    open_channel(*id);
  }
}

void RelayConnection::on_binary(const std::string& bytes) {
  // The shortest frame accepted is 6 bytes: type 0x01, the 4-byte id, and at least one payload
  // byte. Shorter frames, frames of another type, and frames for an unknown id are dropped.
  if (bytes.size() < 6 || bytes[0] != '\x01') return;
  const std::string id = bytes.substr(1, 4);
  auto it = table_.find(id);
  if (it == table_.end()) return;
  // The inbox gets only the payload after byte 5. A full inbox closes the channel, and the relay
  // is told with code 4000.
  if (it->second->put(bytes.substr(5)) == RelayInbox::Put::full) {
    // A client that sends faster than its session reads loses its channel, not the hub its memory.
    drop_channel(id);
    (void)ws_.send(OutText{client_close_text(id, 4000)});
  }
}

// Waits up to cut_grace (600 ms by default) while any channel thread is still running, passing the
// outbox each round so their final frames reach the socket. It returns at once if the connection
// fails.
void RelayConnection::drain() {
  const auto deadline = qm::base::Deadline::after(relay_.options.cut_grace);
  auto running = [this] {
    return std::any_of(table_.begin(), table_.end(), [](const auto& e) { return !e.second->ended(); });
  };
  while (running() && !deadline.expired()) {
    if (!forwarder_.pass()) return;
    if (!forwarder_.ready()) std::this_thread::sleep_for(kDrainStep);
  }
  // The last words beyond one hand-over still go out while the socket takes them.
  while (forwarder_.pass() && forwarder_.ready() && !deadline.expired()) {
  }
}

// Each input (text, binary or alive) resets last_input and goes straight back to recv, so all
// pending reads are taken before any writing. Only when recv yields none of these does the loop
// pass output, ping, check the two limits and wait.
qm::base::Result<void> RelayConnection::serve(const std::stop_token& stop, Clock::time_point connected) {
  const RelayOptions& o = relay_.options;
  Clock::time_point last_input = connected;
  Clock::time_point last_ping = last_input;
  Clock::time_point last_taken = last_input;
  std::uint64_t written = ws_.written();
  for (;;) {
    if (ending(stop)) {
      drain();
      return {};
    }
    RecvOutcome got = ws_.recv();
    if (auto* text = std::get_if<RecvText>(&got)) {
      last_input = now();
      on_text(text->text);
      continue;
    }
    if (auto* binary = std::get_if<RecvBinary>(&got)) {
      last_input = now();
      on_binary(binary->bytes);
      continue;
    }
    if (std::holds_alternative<RecvAlive>(got)) {
      last_input = now();
      continue;
    }
    if (std::holds_alternative<RecvClosed>(got)) return fail("the relay closed the connection");

    if (!forwarder_.pass()) return fail("the relay connection ended");
    const auto t = now();
    // With the default ping_every, a "ping" text goes out after more than 25 s without one. It is
    // sent straight on the socket and then flushed by a second pass.
    if (t - last_ping > o.ping_every) {
      (void)ws_.send(OutText{"ping"});
      last_ping = t;
      if (!forwarder_.pass()) return fail("the relay connection ended");
    }
    // A relay that takes nothing while output waits would keep every channel's frames here. (Said
    // first: a relay stuck that way is often silent too.)
    const bool waiting = ws_.unsent() > 0 || !outbox_->empty();
    // last_taken moves when nothing waits or when the socket's written count has changed since the
    // last round. So not_reading_limit counts only time in which output waited and no byte left.
    // With the defaults, output stuck from t=0 fails just after t=90 s.
    if (!waiting || ws_.written() != written) last_taken = t;
    written = ws_.written();
    if (t - last_taken > o.not_reading_limit) return fail("the relay is not reading");
    if (t - last_input > o.quiet_limit) return fail("the relay went quiet");
    // Returns at once while the forwarder is ready, otherwise after input, a wake or room to
    // write, at most o.poll.
    forwarder_.wait(o.poll);
  }
}

}  // namespace

// Replaces any earlier waker.
void RelayWakeSlot::put(std::shared_ptr<SessionWaker> waker) {
  OrderedLock lock(mu_);
  waker_ = std::move(waker);
}

void RelayWakeSlot::clear() {
  // `old` is declared before the lock and so is destroyed after it, which means the cleared waker
  // is released outside the mutex.
  std::shared_ptr<SessionWaker> old;
  OrderedLock lock(mu_);
  old.swap(waker_);
}

// Waking under the lock keeps clear() from dropping the waker during the call.
void RelayWakeSlot::wake() {
  OrderedLock lock(mu_);
  if (waker_) waker_->wake();
}

void relay_cut_hook(RelayWakeSlot& slot) { slot.wake(); }

// Returns the first text message, parsed. Other outcomes besides a close loop until the overall
// deadline, which is checked only after a read that brought no text.
qm::base::Result<Value> read_relay_json(WsClient& client, std::chrono::milliseconds timeout) {
  const auto deadline = qm::base::Deadline::after(timeout);
  for (;;) {
    RecvOutcome got = client.recv();
    if (auto* text = std::get_if<RecvText>(&got)) {
      auto parsed = qm::proto::json_value_from_str(text->text);
      if (!parsed) return fail("the relay sent something unreadable");
      return std::move(*parsed);
    }
    if (std::holds_alternative<RecvClosed>(got)) return fail("the relay closed the connection");
    // On the blocking socket an idle read is one that ran into the socket's time-out.
    if (deadline.expired()) return fail(qm::base::os_error_text(ETIMEDOUT));
  }
}

void relay_client_thread(const std::shared_ptr<Hub>& hub, const std::shared_ptr<const OperationRegistry>& ops,
                         std::string channel_id, std::shared_ptr<RelayInbox> inbox,
                         std::shared_ptr<RelayOutbox> outbox, std::shared_ptr<SessionWaker> relay_waker) {
  // The channel lives on this thread's stack; its destructor runs when run_client_session returns.
  RelayChannel channel(*hub, std::move(channel_id), std::move(inbox), std::move(outbox), std::move(relay_waker));
  run_client_session(*hub, *ops, channel, qm::proto::Via::relay, std::nullopt);
}

int spawn_relay_client(RelayContext& relay, std::string channel_id, std::shared_ptr<RelayInbox> inbox,
                       std::shared_ptr<RelayOutbox> outbox, std::shared_ptr<SessionWaker> relay_waker) {
  // The lambda holds its own shared pointers to the hub and ops for as long as the thread runs.
  // The stop token goes unused, because a session ends when its inbox closes. The group's start
  // result is returned unchanged.
  return relay.channels->start(
      "hub-relay-client", [hub = relay.hub, ops = relay.ops, id = std::move(channel_id), inbox = std::move(inbox),
                           outbox = std::move(outbox), waker = std::move(relay_waker)](std::stop_token) mutable {
        relay_client_thread(hub, ops, std::move(id), std::move(inbox), std::move(outbox), std::move(waker));
      });
}

qm::base::Result<void> run_relay_session(RelayContext& relay, qm::base::LinkDial& dial) {
  Hub& hub = *relay.hub;
  const RelayOptions& o = relay.options;
  // Handshake: connect to <address>/box/<box id>, read a challenge with a nonce, send box-hello
  // with the base64url public key and a signature over "qm-relay/1 box\n<box id>\n<nonce>", then
  // read ready. Each step is bounded by connect_timeout.
  auto conn = ws_connect(relay.address + "/box/" + hub.box_id(), {}, o.connect_timeout);
  if (!conn) return fail(conn.error());
  auto challenge = read_relay_json(*conn->client, o.connect_timeout);
  if (!challenge) return fail(challenge.error());
  const std::string* type = text_field(*challenge, "type");
  if (!type || *type != "challenge") return fail("the relay did not send a challenge");
  const std::string* nonce = text_field(*challenge, "nonce");
  if (!nonce) return fail("no nonce");
  std::string hello = R"({"type":"box-hello","pub":)";
  qm::proto::append_json_string(hello, base64url_encode(hub.box_public_key()));
  hello += R"(,"sig":)";
  qm::proto::append_json_string(
      hello, base64url_encode(hub.box_key().sign(fmt::format("qm-relay/1 box\n{}\n{}", hub.box_id(), *nonce))));
  hello += "}";
  if (auto sent = ws_send(*conn->client, OutText{std::move(hello)}); !sent) return fail(sent.error());
  auto ready = read_relay_json(*conn->client, o.connect_timeout);
  if (!ready) return fail(ready.error());
  const std::string* ready_type = text_field(*ready, "type");
  if (!ready_type || *ready_type != "ready") return fail("the relay did not accept the box key");
  // Only after ready does the socket become waitable for the serving loop.
  auto waitable = WsClient::make_waitable(std::move(conn->client));
  if (!waitable) return fail("cannot use the relay socket");
  WsClient& ws = **waitable;

  const std::string name = relay_name(relay.address);
  const auto connected = o.now();
  dial.up(fmt::format("connected to {}", name));
  if (!relay.page.empty()) hub.links().set_phone_road("relay", relay.page);
  (void)hub.audit("channel.up", "relay", "relay", std::nullopt, Value(Object{{"relay", name}}));
  // Filled before serving so that a cut from now on wakes this socket.
  relay.slot->put(ws.waker());
  qm::base::Result<void> result;
  {
    // The stop callback wakes the socket when the dial is stopped, so a wait inside serve returns
    // and sees `ending`. Its scope ends together with the connection.
    std::stop_callback wake_on_stop(dial.stop(), [waker = ws.waker()] { waker->wake(); });
    RelayConnection connection(relay, ws);
    result = connection.serve(dial.stop(), connected);
  }  // every channel's inbox is closed here: their sessions end
  // Teardown after the channels are closed: empty the slot, withdraw the phone road, close the
  // socket, set the status and audit. The serve result is returned last.
  relay.slot->clear();
  hub.links().set_phone_road("relay", std::nullopt);
  ws.close("");
  hub.links().set("relay", "not connected");
  (void)hub.audit("channel.down", "relay", "relay", std::nullopt, Value(Object{}));
  return result;
}

qm::base::Result<std::shared_ptr<qm::base::Link>> start_relay(const std::shared_ptr<Hub>& hub,
                                                              std::shared_ptr<const OperationRegistry> ops,
                                                              const std::string& address, RelayOptions options) {
  const bool tls = address.starts_with("wss://");
  if (!tls && !address.starts_with("ws://"))
    return fail(fmt::format("{}: a relay address starts with wss:// (or ws:// for a relay on this machine)", address));
  auto url = parse_url(address);
  if (!url) return fail(url.error());
  if (!tls && !is_loopback_host(url->host))
    return fail(
        "a relay that is not on this machine must be reached over wss:// (the frames are sealed either way, but the "
        "box's identity should not travel in the clear)");
  // wss maps to https and ws maps to http, followed by the address label.
  const std::string page = fmt::format("{}://{}", tls ? "https" : "http", address_label(*url));
  hub->links().set("relay_page", page);

  std::string trimmed = address;
  while (trimmed.ends_with('/')) trimmed.pop_back();
  auto context = std::make_shared<RelayContext>();
  context->hub = hub;
  context->ops = std::move(ops);
  context->address = std::move(trimmed);
  context->page = page;
  context->slot = std::make_shared<RelayWakeSlot>();
  context->channels = std::make_shared<qm::base::TaskGroup>(
      "relay channels", qm::base::TaskGroupOptions{0, kChannelStack, std::chrono::milliseconds(5000)});
  context->options = std::move(options);
  // Registered before the link exists; it wakes whatever waker the slot holds, and none while
  // disconnected.
  hub->cut_hooks().on_cut([slot = context->slot] { relay_cut_hook(*slot); });

  qm::base::LinkParts parts;
  parts.name = "relay";
  parts.thread = "hub-relay";
  std::weak_ptr<Hub> weak = hub;
  // A clean end of the session returns an empty result; a failure becomes a LinkFailure carrying
  // its message.
  parts.dial = [context](qm::base::LinkDial& dial) -> qm::base::LinkResult {
    auto result = run_relay_session(*context, dial);
    if (result) return {};
    return qm::base::unexpected(qm::base::LinkFailure(std::move(result.error())));
  };
  report_to_hub(parts, weak, kRelayTarget);
  parts.failed = [](const qm::base::LinkFailure& f) { return fmt::format("not connected: {}", f.why); };
  parts.cut_text = "cut";
  parts.backoff = context->options.backoff;
  parts.settles_after = context->options.settles_after;
  parts.now = context->options.now;
  parts.wait = context->options.wait;
  // A stop or a cut waits out the channels' last words and the close of the connection.
  parts.stop_grace = std::chrono::milliseconds(5000);
  auto link = std::make_shared<qm::base::Link>(std::move(parts));
  add_cut_hooks(hub->cut_hooks(), link);
  // Cut before its hooks were there: it starts cut.
  if (hub->is_cut()) link->cut();
  return link;
}

}  // namespace qm::hub
