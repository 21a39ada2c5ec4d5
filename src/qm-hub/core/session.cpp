#include "qm-hub/core/session.hpp"

#include <mutex>

namespace qm::hub {

std::optional<Caller> ClientSession::caller() const {
  std::lock_guard lock(mu_);
  return caller_;
}

void ClientSession::set_caller(Caller caller) {
  std::lock_guard lock(mu_);
  caller_ = std::move(caller);
}

uint64_t ClientSession::last_seq() const {
  std::lock_guard lock(mu_);
  return last_seq_;
}

bool ClientSession::live() const {
  std::lock_guard lock(mu_);
  return live_;
}

void ClientSession::offer(SessionItem item) {
  if (queue_->try_send(std::move(item)) != qm::base::SendResult::sent) dead_.store(true);
  if (wake_) wake_->wake();
}

}  // namespace qm::hub
