// The event log: numbering, storing, trimming, fan-out and the resume of a reconnecting client.
#include <mutex>

#include <fmt/format.h>

#include "qm-hub/core/hub.hpp"

namespace qm::hub {

namespace {

using qm::proto::GapReason;
using qm::proto::ResumeMode;

// Numbers are recorded as handed out this many at a time.
constexpr uint64_t kEventSeqBlock = 1024;

std::string frame_text(qm::proto::ServerFrame frame) {
  std::string out;
  qm::proto::write_server_frame(frame, out);
  return out;
}

std::string event_frame_text(const HubEvent& e) {
  return frame_text(qm::proto::EventFrame{e.seq, e.ts, e.conversation, e.kind, e.data});
}

ResumeResult gap(GapReason reason, uint64_t after, uint64_t head) {
  return {ResumeMode::gap, {frame_text(qm::proto::GapFrame{reason, after, head})}};
}

}  // namespace

uint64_t Hub::emit_event(std::optional<std::string> conversation, std::string kind, qm::proto::Value data,
                         bool persist) {
  std::lock_guard hold(event_mu_);
  const uint64_t seq = ++event_seq_;
  if (seq > event_reserved_) {
    // Recorded before the event leaves, so no number reaches a client twice across restarts.
    uint64_t mark = seq - 1 + kEventSeqBlock;
    if (auto r = store_->reserve_event_seqs(mark); r)
      event_reserved_ = mark;
    else
      log(LogLevel::warn, "qm_hub::hub", fmt::format("hub: cannot reserve event numbers: {}", r.error()));
  }
  int64_t now = clock_();
  HubEvent event{seq, now > 0 ? static_cast<uint64_t>(now) : 0, std::move(conversation), std::move(kind),
                 std::move(data)};

  if (persist) {
    if (auto r = store_->append_event(event.seq, event.ts, event.conversation, event.kind, event.data); !r)
      log(LogLevel::warn, "qm_hub::hub", fmt::format("hub: cannot keep event {} ({}): {}", seq, event.kind, r.error()));
    if (events_since_trim_.fetch_add(1) >= kTrimEvery) {
      events_since_trim_.store(0);
      (void)store_->trim_events(kKeptEvents);
    }
  }

  const std::string text = event_frame_text(event);
  {
    std::lock_guard lock(sessions_mu_);
    for (const auto& [id, s] : sessions_) {
      {
        std::lock_guard one(s->mu_);
        if (!s->live_) continue;
        s->last_seq_ = seq;
      }
      s->offer(SessionItem::frame(text));
    }
  }
  {
    std::lock_guard lock(subscribers_mu_);
    std::erase_if(subscribers_, [&](const auto& sub) {
      // A full subscriber misses this event and stays; one whose receiver is gone leaves.
      return sub->try_send(event) == qm::base::SendResult::closed;
    });
  }
  return seq;
}

Receiver<HubEvent> Hub::subscribe() {
  auto channel = std::make_shared<qm::base::Channel<HubEvent>>(kSubscriberCapacity);
  {
    std::lock_guard lock(subscribers_mu_);
    subscribers_.push_back(channel);
  }
  return Receiver<HubEvent>(std::move(channel));
}

uint64_t Hub::head_seq() const {
  std::lock_guard lock(event_mu_);
  return event_seq_;
}

qm::proto::ServerFrame Hub::hello_frame(std::string nonce) {
  qm::proto::HelloFrame hello;
  hello.nonce = std::move(nonce);
  hello.server = {"qm-hub", version_, box_id_};
  hello.epoch = store_->meta_get("epoch").value_or("");
  if (settings_.account_mode == qm::config::AccountMode::required)
    hello.account = {"required", settings_.issuer};
  else
    hello.account = {"off", std::nullopt};
  return qm::proto::ServerFrame(std::move(hello));
}

ResumeResult Hub::resume_session(ClientSession& session, std::optional<uint64_t> last_seq,
                                 const std::optional<std::string>& epoch) {
  std::lock_guard hold(event_mu_);
  const uint64_t head = event_seq_;
  auto decide = [&]() -> ResumeResult {
    if (!last_seq) return {ResumeMode::live, {}};
    const uint64_t n = *last_seq;
    if (epoch) {
      auto ours = store_->meta_get("epoch");
      if ((ours && *ours != *epoch) || (!ours && !epoch->empty())) return gap(GapReason::epoch, n, head);
    }
    if (n > head) return gap(GapReason::ahead, n, head);
    if (n == head) return {ResumeMode::live, {}};
    // What cannot be read or no longer fits one replay is not replayed in part: the client is
    // told of the gap and fetches its state afresh.
    auto min = store_->min_event_seq();
    if (!min || n + 1 < *min) return gap(GapReason::retention, n, head);
    auto events = store_->events_since(n, kReplayLimit + 1);
    if (!events || events->size() > kReplayLimit) return gap(GapReason::retention, n, head);
    ResumeResult out{ResumeMode::replay, {}};
    out.frames.reserve(events->size());
    for (const auto& e : *events) out.frames.push_back(event_frame_text(e));
    return out;
  };
  ResumeResult result = decide();
  {
    std::lock_guard one(session.mu_);
    session.live_ = true;
    session.last_seq_ = head;
  }
  return result;
}

Hub::OverrunGap Hub::discard_overrun(ClientSession& session, Receiver<SessionItem>& queue) {
  OverrunGap out;
  // The event lock keeps every emit out while the queue empties and the values are read: each
  // event up to head was either sent before or is covered by the gap, each later one is queued.
  std::lock_guard hold(event_mu_);
  while (auto item = queue.try_receive())
    if (item->kind == SessionItem::Kind::disconnect && !out.disconnect) out.disconnect = std::move(item->text);
  {
    std::lock_guard one(session.mu_);
    out.after = session.last_seq_;
  }
  out.head = event_seq_;
  return out;
}

}  // namespace qm::hub
