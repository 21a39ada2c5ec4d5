/*
 * Connects one relayed client channel to the hub's session interface. Frames from the relay enter
 * a RelayInbox, bounded by kMostWaiting bytes, that the channel's thread waits on and takes from;
 * sealed outgoing frames go into a RelayOutbox that RelayForwarder drains into the relay
 * connection while its unsent bytes stay under kRelayWriteBuffer. A ChannelBacklog shared by
 * channel, outbox items and forwarder counts the channel's bytes not yet handed to the relay, so
 * unsent() reports them and the forwarder wakes the channel when they drop. The first inbound
 * frame must be the handshake hello; messages sent before it wait in pending_.
 */
#include "qm-hub/relay/relay_channel.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qm-proto/json_value.hpp"

namespace qm::hub {

namespace {

using qm::proto::Object;
using qm::proto::Value;

// Data frames are this byte, the 4-byte channel id and the payload, which is why queue_frame
// reserves 5 extra bytes.
constexpr char kChannelFrame = '\x01';

// Plaintext size, used for backlog accounting of messages not yet sealed.
std::size_t size_of(const OutMessage& m) {
  if (const auto* t = std::get_if<OutText>(&m)) return t->text.size();
  if (const auto* s = std::get_if<OutSharedText>(&m)) return s->text->size();
  return std::get<OutBinary>(m).bytes.size();
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Wakes the channel's own wait; a channel that is gone is not woken.
class InboxWaker final : public SessionWaker {
 public:
  // A weak pointer, so a backlog's waker does not keep a finished channel's inbox alive.
  explicit InboxWaker(std::weak_ptr<RelayInbox> inbox) : inbox_(std::move(inbox)) {}
  void wake() noexcept override {
    if (auto inbox = inbox_.lock()) inbox->wake();
  }

 private:
  std::weak_ptr<RelayInbox> inbox_;
};

}  // namespace

bool RelayOutbox::put(RelayOutgoing item) {
  OrderedLock lock(mu_);
  // After close nothing is taken; the caller must undo any accounting it did for the item.
  if (closed_) return false;
  items_.push_back(std::move(item));
  return true;
}

std::optional<RelayOutgoing> RelayOutbox::take() {
  OrderedLock lock(mu_);
  if (items_.empty()) return std::nullopt;
  RelayOutgoing item = std::move(items_.front());
  items_.pop_front();
  return item;
}

bool RelayOutbox::empty() const {
  OrderedLock lock(mu_);
  return items_.empty();
}

void RelayOutbox::close() {
  std::deque<RelayOutgoing> dropped;
  {
    OrderedLock lock(mu_);
    closed_ = true;
    // Items are swapped out under the lock and their bytes subtracted after it is released;
    // control items with no backlog are skipped.
    dropped.swap(items_);
  }
  // What was never handed over no longer waits for the relay.
  for (auto& item : dropped)
    if (item.backlog) item.backlog->bytes -= item.bytes.size();
}

bool RelayForwarder::pass() {
  std::vector<std::shared_ptr<ChannelBacklog>> taken_from;
  // Taking stops as soon as the relay connection holds kRelayWriteBuffer or more unsent bytes.
  while (out_.unsent() < kRelayWriteBuffer) {
    auto item = outbox_.take();
    if (!item) break;
    if (item->backlog) {
      // Bytes are subtracted as soon as an item leaves the outbox, even if it is then dropped
      // after a failed send.
      item->backlog->bytes -= item->bytes.size();
      if (std::find(taken_from.begin(), taken_from.end(), item->backlog) == taken_from.end())
        taken_from.push_back(item->backlog);
    }
    // After one failed send the rest are still drained and discounted but not sent.
    if (send_failed_) continue;
    OutMessage m = item->text ? OutMessage(OutText{std::move(item->bytes)}) : OutMessage(OutBinary{std::move(item->bytes)});
    if (!out_.send(std::move(m))) send_failed_ = true;
  }
  // Their sessions may send again: the backlog they waited on went down.
  for (const auto& backlog : taken_from) backlog->wake->wake();
  auto flushed = out_.flush();
  if (!flushed) return false;
  const bool more = !outbox_.empty();
  const bool room = out_.unsent() < kRelayWriteBuffer;
  // Write readiness is wanted while the socket still holds data, or while frames wait with no room
  // left.
  want_write_ = !*flushed || (more && !room);
  // The socket took all it was given while frames still wait: no wake is owed for them.
  ready_ = *flushed && more && room;
  return true;
}

void RelayForwarder::wait(std::chrono::nanoseconds poll) {
  // When ready_ is set there is no wait, so the next pass runs at once.
  if (!ready_) out_.wait(poll, want_write_);
}

RelayInbox::Put RelayInbox::put(std::string frame) {
  {
    OrderedLock lock(mu_);
    if (ended_ || closed_) return Put::ended;
    // A frame that would take the total over kMostWaiting is refused whole; frames already queued
    // stay.
    if (waiting_ + frame.size() > kMostWaiting) return Put::full;
    waiting_ += frame.size();
    frames_.push_back(std::move(frame));
  }
  // Waiters are notified after the lock is released.
  changed_.notify_all();
  return Put::taken;
}

void RelayInbox::close(bool replaced) {
  {
    OrderedLock lock(mu_);
    closed_ = true;
    // Once replaced, the flag stays set even if a later close passes false.
    replaced_ = replaced_ || replaced;
  }
  changed_.notify_all();
}

void RelayInbox::mark_ended() {
  OrderedLock lock(mu_);
  ended_ = true;
  // Called from the channel's destructor: queued frames are dropped and every later put answers
  // ended.
  frames_.clear();
  waiting_ = 0;
}

bool RelayInbox::replaced() const {
  OrderedLock lock(mu_);
  return replaced_;
}

bool RelayInbox::ended() const {
  OrderedLock lock(mu_);
  return ended_;
}

RelayInbox::Taken RelayInbox::take() {
  OrderedLock lock(mu_);
  Taken out;
  if (!frames_.empty()) {
    out.frame = std::move(frames_.front());
    frames_.pop_front();
    waiting_ -= out.frame->size();
  } else {
    // Closed is reported only once the queue is empty, so frames already queued are still handed
    // out first.
    out.closed = closed_;
  }
  return out;
}

void RelayInbox::wait(std::chrono::nanoseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  OrderedLock lock(mu_);
  while (!woken_ && !closed_ && frames_.empty()) {
    // The wait ends on a wake, a close, a frame or the deadline; woken_ is then reset so each wake
    // ends one wait, and a wake that came before the wait makes it return at once.
    if (changed_.wait_until(mu_, until) == std::cv_status::timeout) break;
  }
  woken_ = false;
}

void RelayInbox::wake() {
  {
    OrderedLock lock(mu_);
    woken_ = true;
  }
  changed_.notify_all();
}

std::string channel_hex(std::string_view id) {
  std::string out;
  // For example the bytes 01 02 ab ff give "0102abff".
  for (unsigned char c : id) out += fmt::format("{:02x}", c);
  return out;
}

std::optional<std::string> parse_channel_id(std::string_view hex) {
  // Exactly 8 hex digits of either case make a 4-byte id: "0102ABff" gives 01 02 ab ff.
  if (hex.size() != 8) return std::nullopt;
  std::string id;
  for (std::size_t i = 0; i < 8; i += 2) {
    const int hi = hex_digit(hex[i]);
    const int lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.push_back(static_cast<char>(hi * 16 + lo));
  }
  return id;
}

std::string client_close_text(std::string_view id, int code) {
  // For id 01 02 03 04 and code 4000: {"type":"client-close","c":"01020304","code":4000}.
  return fmt::format(R"({{"type":"client-close","c":"{}","code":{}}})", channel_hex(id), code);
}

RelayChannel::RelayChannel(Hub& hub, std::string id, std::shared_ptr<RelayInbox> inbox,
                           std::shared_ptr<RelayOutbox> outbox, std::shared_ptr<SessionWaker> relay_waker)
    : hub_(hub),
      id_(std::move(id)),
      inbox_(std::move(inbox)),
      outbox_(std::move(outbox)),
      relay_waker_(std::move(relay_waker)),
      backlog_(std::make_shared<ChannelBacklog>()) {
  // A wake from the forwarder reaches this channel's own inbox wait.
  backlog_->wake = std::make_shared<InboxWaker>(inbox_);
}

// Marks the inbox ended, so later frames for this id are answered ended rather than queued.
RelayChannel::~RelayChannel() { inbox_->mark_ended(); }

void RelayChannel::queue_frame(std::string payload) {
  RelayOutgoing item;
  item.bytes.reserve(5 + payload.size());
  item.bytes.push_back(kChannelFrame);
  item.bytes.append(id_).append(payload);
  item.backlog = backlog_;
  const std::size_t size = item.bytes.size();
  // Counted before the put so unsent() never reads low while the item waits; undone if the outbox
  // refuses it.
  backlog_->bytes += size;
  // A connection that has ended takes nothing: its frames never wait.
  if (!outbox_->put(std::move(item))) backlog_->bytes -= size;
  // The relay is woken whether or not the outbox took the frame.
  relay_waker_->wake();
}

RecvOutcome RelayChannel::refuse(const std::string& why) {
  (void)hub_.audit("e2e.refused", "relay", "relay", std::nullopt, Value(Object{{"why", why}}));
  return RecvClosed{};
}

RecvOutcome RelayChannel::recv() {
  RelayInbox::Taken taken = inbox_->take();
  if (!taken.frame) {
    if (taken.closed) return RecvClosed{};
    return RecvIdle{};
  }
  // The first frame is taken as the hello; a failed handshake is audited and the channel reports
  // closed.
  if (!session_) {
    auto accepted = e2e_accept(hub_.box_key(), hub_.box_id(), *taken.frame);
    if (!accepted) return refuse(accepted.error());
    session_ = std::move(*accepted);
    // The handshake reply is queued ahead of the pending messages, so the client receives it
    // first.
    queue_frame(std::move(session_->reply));
    session_->reply.clear();
    std::vector<OutMessage> pending = std::move(pending_);
    pending_.clear();
    for (auto& message : pending) {
      // Pending messages were counted by plaintext size in send; that count is removed here and
      // queue_frame counts the framed bytes instead.
      backlog_->bytes -= size_of(message);
      queue_frame(seal_relayed_frame(session_->seal, message));
    }
    return RecvAlive{};
  }
  auto opened = open_relayed_frame(session_->open, *taken.frame);
  if (!opened) return refuse(opened.error());
  // Either kind of opened message is moved out as the receive outcome.
  return std::visit([](auto& m) -> RecvOutcome { return std::move(m); }, *opened);
}

qm::base::Result<void> RelayChannel::send(OutMessage message) {
  if (!session_) {
    // Nothing goes out before the client's hello; it still counts as waiting.
    backlog_->bytes += size_of(message);
    pending_.push_back(std::move(message));
    return {};
  }
  queue_frame(seal_relayed_frame(session_->seal, message));
  return {};
}

// Nothing to flush here: frames are already in the outbox, which the forwarder empties.
qm::base::Result<bool> RelayChannel::flush() { return true; }

std::size_t RelayChannel::unsent() const { return backlog_->bytes.load(); }

// The write flag is ignored; only the inbox is waited on.
void RelayChannel::wait(std::chrono::nanoseconds timeout, bool) { inbox_->wait(timeout); }

std::shared_ptr<SessionWaker> RelayChannel::waker() { return backlog_->wake; }

void RelayChannel::close(const std::string&) {
  // The id belongs to the client that replaced this one: closing it would end that client.
  if (inbox_->replaced()) return;
  (void)outbox_->put(RelayOutgoing{true, client_close_text(id_, 4000), nullptr});
  relay_waker_->wake();
}

// No ping is sent on a relayed channel.
void RelayChannel::ping() {}

}  // namespace qm::hub
