#include "qm-desktop/backend/portal_bridge.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace qm::desktop {

void Waker::wake() const {
  if (!event_) return;
  std::uint64_t one = 1;
  // A full counter already means "woken"; nothing else can fail on an eventfd.
  (void)!::write(event_->get(), &one, sizeof one);
}

Parker::Parker() : event_(std::make_shared<base::UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))) {
  if (!*event_) std::abort();  // out of descriptors before any wait could run
}

void Parker::watch(int fd, short events) { fds_.push_back(pollfd{fd, events, 0}); }

void Parker::wake_at(PortalClock::time_point when) {
  if (!until_ || when < *until_) until_ = when;
}

Waker Parker::waker() const {
  Waker w;
  w.event_ = event_;
  return w;
}

void Parker::park() {
  fds_.push_back(pollfd{event_->get(), POLLIN, 0});
  int timeout = -1;
  if (until_) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*until_ - PortalClock::now()).count();
    timeout = left <= 0 ? 0 : left > 60'000 ? 60'000 : static_cast<int>(left);
  }
  int r = ::poll(fds_.data(), fds_.size(), timeout);
  if (r > 0 && (fds_.back().revents & POLLIN)) {
    std::uint64_t count = 0;
    (void)!::read(event_->get(), &count, sizeof count);
  }
  fds_.clear();
  until_.reset();
}

namespace {
struct Slot {
  Parker parker;
  bool in_use = false;
};
thread_local Slot t_slot;
}  // namespace

ThreadParker::ThreadParker() {
  if (!t_slot.in_use) {
    t_slot.in_use = true;
    parker_ = &t_slot.parker;
  } else {
    own_ = std::make_unique<Parker>();
    parker_ = own_.get();
  }
}

ThreadParker::~ThreadParker() {
  if (!own_) t_slot.in_use = false;
}

}  // namespace qm::desktop
