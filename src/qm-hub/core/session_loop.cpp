#include "qm-hub/core/session_loop.hpp"

#include <fmt/format.h>

#include "qm-hub/core/hub.hpp"
#include "qm-hub/util/random.hpp"

namespace qm::hub {

namespace {

using namespace std::chrono_literals;
using qm::proto::ErrorCode;
using qm::proto::ServerFrame;
using Clock = std::chrono::steady_clock;

constexpr auto kHandshakeLimit = 10s;
constexpr auto kSilenceLimit = 90s;
constexpr auto kPingEvery = 30s;
constexpr auto kWaitGreeting = 1s;
constexpr auto kWaitSignedIn = 10s;
constexpr std::size_t kNonceBytes = 32;

std::string frame_text(const ServerFrame& frame) {
  std::string out;
  qm::proto::write_server_frame(frame, out);
  return out;
}

class SessionLoop {
 public:
  SessionLoop(Hub& hub, const OperationRegistry& ops, ClientTransport& transport, qm::proto::Via via,
              std::optional<std::string> tailnet_login, const SessionLoopOptions& options)
      : hub_(hub),
        ops_(ops),
        t_(transport),
        via_(via),
        tailnet_login_(std::move(tailnet_login)),
        now_(options.now ? options.now : std::function<Clock::time_point()>(Clock::now)),
        wall_(options.wall ? options.wall : WallClock(system_now_ms)) {}

  void run();

 private:
  // What a step leaves: carry on, end the session, or it has already been ended.
  enum class Next { go_on, end, over };

  void send(const ServerFrame& frame) { (void)t_.send(OutText{frame_text(frame)}); }
  // A peer that lets its connection's unsent output pass the bound is not reading: whatever it
  // sends next (calls, pings) would only pile up more answers.
  bool backed_up() const { return t_.unsent() > kMostUnsent; }
  Next end_slow();
  void send_error(ErrorCode code, std::string message) {
    send(ServerFrame(qm::proto::ErrorFrame{{code, std::move(message)}}));
  }
  void bye(std::string reason) {
    // Out of the table first: no event may follow the bye.
    hub_.sessions().remove(session_->id());
    send(ServerFrame(qm::proto::ByeFrame{std::move(reason)}));
    (void)t_.flush();
  }

  Next handle_text(const std::string& text);
  Next sign_in(const qm::proto::ConnectFrame& connect);
  Next pairing(const qm::proto::PairFrame& pair);
  Next idle_round();
  Next disconnect(const std::string& reason);
  void finish();

  Hub& hub_;
  const OperationRegistry& ops_;
  ClientTransport& t_;
  const qm::proto::Via via_;
  const std::optional<std::string> tailnet_login_;
  const std::function<Clock::time_point()> now_;
  const WallClock wall_;

  std::shared_ptr<ClientSession> session_;
  std::optional<Receiver<SessionItem>> queue_;
  std::string nonce_;
  Clock::time_point started_{};
  Clock::time_point last_input_{};
  Clock::time_point last_ping_{};
  std::optional<Caller> caller_;
};

void SessionLoop::run() {
  auto [session, queue] = hub_.sessions().add(t_.waker(), t_.event_sink());
  session_ = std::move(session);
  queue_.emplace(std::move(queue));
  nonce_ = random_token(kNonceBytes);
  send(hub_.hello_frame(nonce_));
  (void)t_.flush();
  started_ = last_input_ = last_ping_ = now_();

  for (;;) {
    // Checked on every turn, not only when reading goes idle: a peer that keeps sending never
    // lets it go idle.
    if (!caller_ && now_() - started_ > kHandshakeLimit) {
      bye("handshake timeout");
      finish();
      return;
    }
    RecvOutcome got = t_.recv();
    if (backed_up() && !std::holds_alternative<RecvClosed>(got)) {
      end_slow();
      return;
    }
    Next next = std::visit(
        [&](auto& outcome) -> Next {
          using T = std::decay_t<decltype(outcome)>;
          if constexpr (std::is_same_v<T, RecvText>) {
            last_input_ = now_();
            return handle_text(outcome.text);
          } else if constexpr (std::is_same_v<T, RecvBinary>) {
            last_input_ = now_();
            // Nothing but a frame may come first; once signed in, stray binary is ignored.
            return caller_ ? Next::go_on : Next::end;
          } else if constexpr (std::is_same_v<T, RecvAlive>) {
            last_input_ = now_();
            return Next::go_on;
          } else if constexpr (std::is_same_v<T, RecvIdle>) {
            return idle_round();
          } else {
            return Next::end;
          }
        },
        got);
    if (next == Next::over) return;
    if (next == Next::end) {
      finish();
      return;
    }
  }
}

SessionLoop::Next SessionLoop::handle_text(const std::string& text) {
  if (text.size() > kMaxClientFrame) {
    bye("frame too large");
    return Next::end;
  }
  auto frame = qm::proto::client_frame_from_str(text);
  if (!frame) {
    if (!caller_) {
      bye("expected connect");
      return Next::end;
    }
    send_error(ErrorCode::bad_request, "not a frame this hub understands");
    return Next::go_on;
  }
  if (!caller_) {
    if (const auto* connect = std::get_if<qm::proto::ConnectFrame>(&*frame)) return sign_in(*connect);
    if (const auto* pair = std::get_if<qm::proto::PairFrame>(&*frame)) return pairing(*pair);
    bye("expected connect");
    return Next::end;
  }
  if (const auto* call = std::get_if<qm::proto::CallFrame>(&*frame)) {
    send(ServerFrame(dispatch_call(hub_, ops_, *caller_, *call)));
    // The result counts like events: past the bound the session ends as a slow client's does.
    if (backed_up()) return end_slow();
  } else if (const auto* ping = std::get_if<qm::proto::PingFrame>(&*frame)) {
    const int64_t ms = wall_();
    send(ServerFrame(qm::proto::PongFrame{ping->id, ms > 0 ? static_cast<uint64_t>(ms) : 0}));
  } else {
    send_error(ErrorCode::bad_request, "already connected");
  }
  return Next::go_on;
}

SessionLoop::Next SessionLoop::sign_in(const qm::proto::ConnectFrame& connect) {
  auto in = hub_.check_connect(nonce_, connect, via_, tailnet_login_);
  if (!in) {
    // Why is the hub's own business: the connect check has audited it.
    send_error(ErrorCode::unauthorized, "could not sign in");
    bye("unauthorized");
    return Next::end;
  }
  ResumeResult resumed = hub_.events().resume(*session_, connect.last_seq, connect.epoch);
  session_->set_caller(in->caller);

  // A cut or a revocation may have landed between the check and now; neither may let this in.
  const Caller::Device* device = in->caller.device();
  bool gone = false;
  if (device) {
    auto row = hub_.store().get_device(device->id);
    gone = !row || row->revoked_at.has_value();
  }
  if (hub_.is_cut() || gone) {
    bye("unauthorized");
    return Next::end;
  }
  if (device)
    hub_.sessions().keep_newest_of_device(device->id, session_->id(), kMaxDeviceSessions,
                                          "too many sessions of this device");

  qm::proto::ConnectedFrame connected;
  connected.epoch = hub_.store().meta_get("epoch").value_or("");
  connected.head = hub_.events().head();
  connected.resumed = resumed.mode;
  connected.scope = in->caller.scopes();
  connected.via = via_;
  if (device) {
    connected.device = device->id;
    connected.device_name = device->name;
  }
  send(ServerFrame(std::move(connected)));
  for (auto& text : resumed.frames) (void)t_.send(OutText{std::move(text)});
  caller_ = std::move(in->caller);
  t_.signed_in();
  // Handed to the connection first, so that no live event overtakes them.
  (void)t_.flush();
  session_->release_events();
  return Next::go_on;
}

SessionLoop::Next SessionLoop::pairing(const qm::proto::PairFrame& pair) {
  auto paired = hub_.pair_device(pair, via_);
  if (paired) {
    send(ServerFrame(std::move(*paired)));
  } else {
    switch (paired.error().kind) {
      case PairError::Kind::locked:
        send_error(ErrorCode::rate_limited, fmt::format("try again in {} s", paired.error().retry_secs));
        break;
      case PairError::Kind::bad:
        send_error(ErrorCode::bad_request, paired.error().message);
        break;
      case PairError::Kind::refused:
      case PairError::Kind::internal:
        send_error(ErrorCode::forbidden, "could not pair");
        break;
    }
  }
  // A pairing connection never signs in, whatever the outcome.
  bye("paired");
  return Next::end;
}

SessionLoop::Next SessionLoop::idle_round() {
  // Re-armed before anything is taken, so an offer that lands after the drain wakes the wait below.
  session_->rearm_wake();
  if (auto reason = session_->take_close_request()) return disconnect(*reason);
  for (;;) {
    // Looked at before every item: once an event has been dropped, nothing queued after it goes
    // out ahead of the gap, so the client never sees a hole the gap does not explain first.
    if (session_->take_dead()) {
      OverrunGap gap = hub_.events().discard_overrun(*session_, *queue_);
      auto reason = session_->take_close_request();
      if (!reason) reason = std::move(gap.disconnect);
      if (reason) return disconnect(*reason);
      send(ServerFrame(qm::proto::GapFrame{qm::proto::GapReason::slow, gap.after, gap.head}));
      (void)t_.flush();
      session_->release_events();
      break;
    }
    // Events wait in the session's own bounded queue while the transport's buffer is full; when
    // that queue overruns, the gap above tells the client what it missed.
    if (t_.unsent() >= kTransportBuffer) break;
    auto item = queue_->try_receive();
    if (!item) break;
    if (item->kind == SessionItem::Kind::disconnect) return disconnect(item->text());
    (void)t_.send(OutSharedText{std::move(item->shared)});
  }

  if (backed_up()) return end_slow();
  const auto now = now_();
  if (now - last_input_ > kSilenceLimit) return Next::end;
  if (caller_ && now - last_ping_ > kPingEvery) {
    last_ping_ = now;
    t_.ping();
  }

  auto flushed = t_.flush();
  if (!flushed) return Next::end;
  t_.wait(caller_ ? kWaitSignedIn : kWaitGreeting, !*flushed);
  return Next::go_on;
}

SessionLoop::Next SessionLoop::disconnect(const std::string& reason) {
  bye(reason);
  t_.close(reason);
  return Next::over;
}

SessionLoop::Next SessionLoop::end_slow() {
  // Nothing more is queued for a peer that does not read, not even a bye.
  finish();
  return Next::over;
}

void SessionLoop::finish() {
  if (caller_)
    (void)hub_.audit("disconnect", caller_->actor(), caller_->channel(), std::nullopt,
                     qm::proto::Value(qm::proto::Object{}));
  t_.close("bye");
  hub_.sessions().remove(session_->id());
}

}  // namespace

void run_client_session(Hub& hub, const OperationRegistry& ops, ClientTransport& transport, qm::proto::Via via,
                        std::optional<std::string> tailnet_login, const SessionLoopOptions& options) {
  SessionLoop(hub, ops, transport, via, std::move(tailnet_login), options).run();
}

void run_client_session(Hub& hub, const OperationRegistry& ops, ClientTransport& transport, qm::proto::Via via,
                        std::optional<std::string> tailnet_login) {
  run_client_session(hub, ops, transport, via, std::move(tailnet_login), SessionLoopOptions{});
}

}  // namespace qm::hub
