#include "qm-hub/core/session.hpp"

#include <utility>

namespace qm::hub {

std::optional<Caller> ClientSession::caller() const {
  OrderedLock lock(mu_);
  return caller_;
}

void ClientSession::set_caller(Caller caller) {
  OrderedLock lock(mu_);
  caller_ = std::move(caller);
}

uint64_t ClientSession::last_seq() const { return last_seq_.load(); }

bool ClientSession::live() const { return live_.load(); }

std::optional<std::string> ClientSession::take_close_request() {
  OrderedLock lock(mu_);
  return std::exchange(close_request_, std::nullopt);
}

bool ClientSession::note_offered(uint64_t seq) {
  if (!live_.load()) return false;
  last_seq_.store(seq);
  return true;
}

void ClientSession::go_live(uint64_t head) {
  // The number first: whoever sees the session live sees where it stands.
  last_seq_.store(head);
  live_.store(true);
}

void ClientSession::offer(SessionItem item) {
  if (auto wake = offer_leaving_wake(std::move(item))) wake->wake();
}

std::shared_ptr<SessionWaker> ClientSession::offer_leaving_wake(SessionItem item) {
  const bool close = item.kind == SessionItem::Kind::disconnect;
  std::string reason = close ? item.text() : std::string();
  if (queue_->try_send(std::move(item)) != qm::base::SendResult::sent) {
    // The request first: whoever sees the flag finds it.
    if (close) {
      OrderedLock lock(mu_);
      if (!close_request_) close_request_ = std::move(reason);
    }
    dead_.store(true);
  }
  // After the item is queued: a loop that re-armed before draining either finds it or is woken.
  return owed_wake();
}

std::shared_ptr<SessionWaker> ClientSession::owed_wake() noexcept {
  if (wake_ && wake_armed_.exchange(false)) return wake_;
  return nullptr;
}

std::shared_ptr<SessionWaker> ClientSession::offer_event(OutgoingEvent& event) {
  if (!sink_) return offer_leaving_wake(SessionItem::frame(event.text));
  // The loop is woken only when the client fell too far behind and must be told.
  if (sink_->offer(event)) return nullptr;
  dead_.store(true);
  return owed_wake();
}

}  // namespace qm::hub
