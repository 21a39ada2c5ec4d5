#pragma once
// The running workers by conversation. Holds the "worker map" lock only to look up, insert or
// take, and calls nothing outside while holding it: a worker is sent to, stopped and closed by
// whoever took it out, never under the lock.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "qm-hub/conversations/worker.hpp"
#include "qm-hub/util/lock_order.hpp"

namespace qm::hub {

class WorkerMap {
 public:
  WorkerMap() = default;
  WorkerMap(const WorkerMap&) = delete;
  WorkerMap& operator=(const WorkerMap&) = delete;

  std::shared_ptr<Worker> find(const std::string& conversation) const;
  // Replaces a worker already there.
  void insert(const std::string& conversation, std::shared_ptr<Worker> worker);
  // Inserts when the conversation has no worker; returns the worker that is in the map after
  // the call, so a caller that lost the race delivers to the winner (and closes its own).
  std::shared_ptr<Worker> insert_if_absent(const std::string& conversation, std::shared_ptr<Worker> worker);
  std::shared_ptr<Worker> take(const std::string& conversation);
  // Removes the conversation's worker only when it is still `expected`; whether it did. A worker
  // that failed cannot so remove a successor that replaced it meanwhile.
  bool remove_if(const std::string& conversation, const std::shared_ptr<Worker>& expected);
  std::vector<std::string> conversations() const;
  std::vector<std::shared_ptr<Worker>> take_all();

 private:
  mutable OrderedMutex mu_{LockRank::workers, "worker map"};
  std::unordered_map<std::string, std::shared_ptr<Worker>> workers_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::hub
