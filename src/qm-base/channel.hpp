#pragma once
// The one producer/consumer queue: mutex + condition variable, bounded, receive with a time-out,
// close to wake every waiter.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "qm-base/deadline.hpp"

namespace qm::base {

enum class SendResult { sent, full, closed };

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = SIZE_MAX) : capacity_(capacity ? capacity : 1) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Never waits: a full channel refuses the item, which is then left with the caller untouched.
  SendResult try_send(T&& item) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return SendResult::closed;
      if (items_.size() >= capacity_) return SendResult::full;
      items_.push_back(std::move(item));
    }
    readable_.notify_one();
    return SendResult::sent;
  }
  SendResult try_send(const T& item) {
    T copy = item;
    return try_send(std::move(copy));
  }

  // Waits for room until the deadline.
  SendResult send(T item, Deadline deadline = Deadline::never()) {
    {
      std::unique_lock lock(mu_);
      auto ready = [&] { return closed_ || items_.size() < capacity_; };
      if (deadline.is_never())
        writable_.wait(lock, ready);
      else if (!writable_.wait_until(lock, deadline.when(), ready))
        return SendResult::full;
      if (closed_) return SendResult::closed;
      items_.push_back(std::move(item));
    }
    readable_.notify_one();
    return SendResult::sent;
  }

  // The next item, or nothing when the deadline passes or the channel is closed and drained.
  std::optional<T> receive(Deadline deadline = Deadline::never()) {
    std::optional<T> out;
    {
      std::unique_lock lock(mu_);
      auto ready = [&] { return closed_ || !items_.empty(); };
      if (deadline.is_never())
        readable_.wait(lock, ready);
      else if (!readable_.wait_until(lock, deadline.when(), ready))
        return std::nullopt;
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    writable_.notify_one();
    return out;
  }

  std::optional<T> try_receive() {
    std::optional<T> out;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    writable_.notify_one();
    return out;
  }

  // Refuses further sends and wakes every waiter; items already queued can still be received.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    readable_.notify_all();
    writable_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable readable_;
  std::condition_variable writable_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

}  // namespace qm::base
