#pragma once
// What a work order's worker, its gateway connection and the router share: the gateway's
// settings, the run id, and the queues from the worker and the owner's answers to the connection.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qm-base/channel.hpp"
#include "qm-hub/util/lock_order.hpp"
#include "qm-hub/util/session_waker.hpp"
#include "qm-proto/json_value.hpp"

namespace qm::hub {

// Resolved once at start; the token never stands in the settings.
struct GatewaySettings {
  std::string url;
  std::string token;
  // Told whether each connection got through: nothing when it did, else why not. May be empty.
  std::function<void(const std::optional<std::string>& unreachable)> reached = {};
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

// The owner's messages to work orders that have no run yet and whose connection ended before
// sending them (the gateway down at "/order TASK", say): the conversation's next connection starts
// its run with them, so a run never starts without its task. Shared by the router's workers and
// their connections; holds its lock only over its own map and the closing of a queue.
class UnsentSubmits {
 public:
  // Closes `queue` and keeps the submits still in it after `held` (other requests are dropped: a
  // new one is made with the run, a pause has nothing to pause). Closing under the lock keeps the
  // order: a worker's later keep() of what the closed queue refused comes after these.
  void keep_rest(const std::string& conversation, GatewayQueue& queue, std::vector<GatewayRequest> held) {
    OrderedLock lock(mu_);
    queue.close();
    auto& kept = by_conversation_[conversation];
    auto add = [&](GatewayRequest r) {
      if (r.method == "submit") kept.push_back(std::move(r));
    };
    for (auto& r : held) add(std::move(r));
    while (auto item = queue.take())
      if (auto* r = std::get_if<GatewayRequest>(&*item)) add(std::move(*r));
    if (kept.empty()) by_conversation_.erase(conversation);
  }
  void keep(const std::string& conversation, std::vector<GatewayRequest> submits) {
    if (submits.empty()) return;
    OrderedLock lock(mu_);
    auto& kept = by_conversation_[conversation];
    for (auto& r : submits) kept.push_back(std::move(r));
  }
  // What was kept for `conversation`, oldest first; kept no more.
  std::vector<GatewayRequest> take(const std::string& conversation) {
    OrderedLock lock(mu_);
    auto at = by_conversation_.find(conversation);
    if (at == by_conversation_.end()) return {};
    auto out = std::move(at->second);
    by_conversation_.erase(at);
    return out;
  }

 private:
  OrderedMutex mu_{LockRank::work_order, "work order unsent submits"};
  std::map<std::string, std::vector<GatewayRequest>> by_conversation_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::hub
