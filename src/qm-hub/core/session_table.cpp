#include "qm-hub/core/session_table.hpp"

#include <algorithm>


namespace qm::hub {

SessionTable::SessionTable() {
  // Without the relay every batch is refused, and the emitter wakes the sessions itself.
  if (tasks_.start("hub-wake", [this](const std::stop_token&) { relay_wakes(); }) != 0) relay_.close();
}

// The relay drains what was queued and ends; the group then joins it.
SessionTable::~SessionTable() { relay_.close(); }

void SessionTable::relay_wakes() {
  // Every batch queued before the close is still delivered: a session may be waiting on it.
  while (auto batch = relay_.receive())
    for (const auto& wake : *batch) wake->wake();
}

std::pair<std::shared_ptr<ClientSession>, Receiver<SessionItem>> SessionTable::add(std::shared_ptr<SessionWaker> wake,
                                                                                        std::shared_ptr<EventSink> sink) {
  auto queue = std::make_shared<qm::base::Channel<SessionItem>>(kSessionQueueCapacity);
  const uint64_t id = next_id_.fetch_add(1);
  auto session = std::make_shared<ClientSession>(id, queue, std::move(wake), std::move(sink));
  {
    OrderedLock lock(mu_);
    sessions_.emplace(id, session);
  }
  return {std::move(session), Receiver<SessionItem>(std::move(queue))};
}

void SessionTable::remove(uint64_t id) {
  std::shared_ptr<ClientSession> gone;  // released after the lock
  OrderedLock lock(mu_);
  auto node = sessions_.extract(id);
  if (node) gone = std::move(node.mapped());
}

std::size_t SessionTable::size() const {
  OrderedLock lock(mu_);
  return sessions_.size();
}

std::size_t SessionTable::count_signed_in() const {
  OrderedLock lock(mu_);
  std::size_t n = 0;
  for (const auto& [id, s] : sessions_) n += s->caller().has_value();
  return n;
}

std::size_t SessionTable::tell(const std::function<bool(const ClientSession&)>& pick, const std::string& reason) {
  std::size_t told = 0;
  OrderedLock lock(mu_);
  for (const auto& [id, s] : sessions_) {
    if (!pick(*s)) continue;
    s->offer(SessionItem::disconnect(reason));
    ++told;
  }
  return told;
}

std::size_t SessionTable::disconnect_all(const std::string& reason) {
  return tell([](const ClientSession&) { return true; }, reason);
}

std::size_t SessionTable::kick_device(const std::string& device_id, const std::string& reason) {
  return tell(
      [&](const ClientSession& s) {
        auto caller = s.caller();
        const auto* device = caller ? caller->device() : nullptr;
        return device && device->id == device_id;
      },
      reason);
}

std::size_t SessionTable::keep_newest_of_device(const std::string& device_id, uint64_t newest, std::size_t keep,
                                                const std::string& reason) {
  std::vector<ClientSession*> older;
  OrderedLock lock(mu_);
  // In the order they were made, the oldest first.
  for (const auto& [id, s] : sessions_) {
    if (id == newest) continue;
    auto caller = s->caller();
    const auto* device = caller ? caller->device() : nullptr;
    if (device && device->id == device_id) older.push_back(s.get());
  }
  const std::size_t ending = keep == 0 ? older.size() : older.size() - std::min(older.size(), keep - 1);
  for (std::size_t i = 0; i < ending; ++i) older[i]->offer(SessionItem::disconnect(reason));
  return ending;
}

void SessionTable::offer_event(uint64_t seq, const SharedText& text) {
  Wakes wakes;
  // Wakes the output threads that took it as it goes, after the table's lock.
  OutgoingEvent event(text);
  {
    OrderedLock lock(mu_);
    for (const auto& [id, s] : sessions_)
      if (s->note_offered(seq))
        if (auto wake = s->offer_event(event)) wakes.push_back(std::move(wake));
  }
  if (wakes.empty()) return;
  if (relay_.try_send(std::move(wakes)) == qm::base::SendResult::sent) return;
  // A refused batch is still ours.
  for (const auto& wake : wakes) wake->wake();
}

}  // namespace qm::hub
