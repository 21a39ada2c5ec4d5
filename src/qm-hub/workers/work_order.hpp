#pragma once
// What a work order's worker, its gateway connection and the router share: the gateway's
// settings, the run id, and the queues from the worker and the owner's answers to the connection.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "qm-base/channel.hpp"
#include "qm-hub/util/lock_order.hpp"
#include "qm-hub/util/session_waker.hpp"
#include "qm-proto/json_value.hpp"

namespace qm::hub {

// Resolved once at start; the token never stands in the settings.
struct GatewaySettings {
  std::string url;
  std::string token;
};

// A work order's run id. Holds its lock only to copy the id out or replace it.
class RunIdCell {
 public:
  explicit RunIdCell(std::optional<std::string> run) : run_(std::move(run)) {}
  std::optional<std::string> get() const {
    OrderedLock lock(mu_);
    return run_;
  }
  void set(std::string run) {
    OrderedLock lock(mu_);
    run_ = std::move(run);
  }

 private:
  mutable OrderedMutex mu_{LockRank::work_order, "work order run id"};
  std::optional<std::string> run_ QM_GUARDED_BY(mu_);
};

// One request of a worker to its gateway connection: "new", "submit" or "pause" with its args
// (an object; the connection adds the run's "id").
struct GatewayRequest {
  std::string method;
  qm::proto::Value args;
};
// Ends the connection with a Close frame, reporting nothing.
struct GatewayClose {};
using GatewayItem = std::variant<GatewayRequest, GatewayClose>;

// An unbounded queue in order with one reader, the connection's loop, which it wakes on every
// item. Never blocks a sender; once the reader closed it, every push fails.
template <class T>
class WakingQueue {
 public:
  // false: the reader has gone.
  [[nodiscard]] bool push(T item) {
    if (items_.try_send(std::move(item)) != qm::base::SendResult::sent) return false;
    std::shared_ptr<SessionWaker> waker;
    {
      OrderedLock lock(mu_);
      waker = waker_;
    }
    if (waker) waker->wake();
    return true;
  }
  // The next item without waiting.
  std::optional<T> take() { return items_.try_receive(); }
  void close() { items_.close(); }
  // Wakes `waker` on each later push; items pushed before stay for the reader's next look.
  void wake_with(std::shared_ptr<SessionWaker> waker) {
    OrderedLock lock(mu_);
    waker_ = std::move(waker);
  }

 private:
  qm::base::Channel<T> items_;
  OrderedMutex mu_{LockRank::work_order, "work order queue wake-up"};
  std::shared_ptr<SessionWaker> waker_ QM_GUARDED_BY(mu_);
};

using GatewayQueue = WakingQueue<GatewayItem>;

}  // namespace qm::hub
