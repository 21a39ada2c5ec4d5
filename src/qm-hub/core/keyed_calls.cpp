/*
 * Claims and releases idempotency keys under one mutex, and each release wakes every waiter so
 * each can recheck whether its own key is free.
 */
#include "qm-hub/core/keyed_calls.hpp"

namespace qm::hub {

bool KeyedCalls::claim(const std::string& key, qm::base::Deadline deadline) {
  mu_.lock();
  // The loop rechecks after each wake, since notify_all wakes waiters of every key. A timeout
  // fails only if the key is still held; if it was freed just then, the key is claimed.
  while (running_.contains(key)) {
    if (deadline.is_never()) {
      released_.wait(mu_);
      continue;
    }
    if (released_.wait_until(mu_, deadline.when()) == std::cv_status::timeout && running_.contains(key)) {
      mu_.unlock();
      return false;
    }
  }
  running_.insert(key);
  mu_.unlock();
  return true;
}

void KeyedCalls::release(const std::string& key) {
  {
    OrderedLock lock(mu_);
    running_.erase(key);
  }
  released_.notify_all();
}

std::size_t KeyedCalls::running() const {
  OrderedLock lock(mu_);
  return running_.size();
}

}  // namespace qm::hub
