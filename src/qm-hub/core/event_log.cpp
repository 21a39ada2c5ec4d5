#include "qm-hub/core/event_log.hpp"

#include <fmt/format.h>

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

EventLog::EventLog(std::shared_ptr<Store> store, WallClock clock, LogSink log, SessionTable& sessions, uint64_t seq)
    : store_(std::move(store)),
      clock_(std::move(clock)),
      log_(std::move(log)),
      sessions_(sessions),
      seq_(seq),
      reserved_(seq) {}

uint64_t EventLog::emit(std::optional<std::string> conversation, std::string kind, qm::proto::Value data,
                        bool persist) {
  OrderedLock hold(mu_);
  const uint64_t seq = ++seq_;
  if (seq > reserved_) {
    // Recorded before the event leaves, so no number reaches a client twice across restarts.
    uint64_t mark = seq - 1 + kEventSeqBlock;
    if (auto r = store_->reserve_event_seqs(mark); r)
      reserved_ = mark;
    else
      log_(LogLevel::warn, "qm_hub::hub", fmt::format("hub: cannot reserve event numbers: {}", r.error()));
  }
  int64_t now = clock_();
  HubEvent event{seq, now > 0 ? static_cast<uint64_t>(now) : 0, std::move(conversation), std::move(kind),
                 std::move(data)};

  if (persist) {
    if (auto r = store_->append_event(event.seq, event.ts, event.conversation, event.kind, event.data); !r)
      log_(LogLevel::warn, "qm_hub::hub", fmt::format("hub: cannot keep event {} ({}): {}", seq, event.kind, r.error()));
    if (since_trim_++ >= kTrimEvery) {
      since_trim_ = 0;
      (void)store_->trim_events(kKeptEvents);
    }
  }

  sessions_.offer_event(seq, std::make_shared<const std::string>(event_frame_text(event)));
  std::erase_if(subscribers_, [&](const auto& sub) {
    // A full subscriber misses this event and stays; one whose receiver is gone leaves.
    return sub->try_send(event) == qm::base::SendResult::closed;
  });
  return seq;
}

Receiver<HubEvent> EventLog::subscribe() {
  auto channel = std::make_shared<qm::base::Channel<HubEvent>>(kSubscriberCapacity);
  {
    OrderedLock lock(mu_);
    subscribers_.push_back(channel);
  }
  return Receiver<HubEvent>(std::move(channel));
}

uint64_t EventLog::head() const {
  OrderedLock lock(mu_);
  return seq_;
}

ResumeResult EventLog::resume(ClientSession& session, std::optional<uint64_t> last_seq,
                              const std::optional<std::string>& epoch) {
  OrderedLock hold(mu_);
  const uint64_t head = seq_;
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
  session.go_live(head);
  return result;
}

OverrunGap EventLog::discard_overrun(ClientSession& session, Receiver<SessionItem>& queue) {
  OverrunGap out;
  // The event lock keeps every emit out while the queue empties and the values are read: each
  // event up to head was either sent before or is covered by the gap, each later one is queued.
  OrderedLock hold(mu_);
  while (auto item = queue.try_receive())
    if (item->kind == SessionItem::Kind::disconnect && !out.disconnect) out.disconnect = item->text();
  session.drop_held();
  out.after = session.last_seq();
  out.head = seq_;
  return out;
}

}  // namespace qm::hub
