/*
 * Maps each conversation to its shared worker under one lock. Each method only reads the map,
 * swaps a pointer in or takes pointers out. Any worker that leaves the map is handed to the
 * caller, or released only after the lock is gone.
 */
#include "qm-hub/conversations/worker_map.hpp"

#include <utility>

namespace qm::hub {

std::shared_ptr<Worker> WorkerMap::find(const std::string& conversation) const {
  OrderedLock lock(mu_);
  auto it = workers_.find(conversation);
  return it == workers_.end() ? nullptr : it->second;
}

void WorkerMap::insert(const std::string& conversation, std::shared_ptr<Worker> worker) {
  std::shared_ptr<Worker> replaced;  // released after the lock
  OrderedLock lock(mu_);
  // `replaced` is declared before the lock, so it is destroyed after the lock guard. The displaced
  // worker's last reference, if this is it, therefore drops with no lock held.
  replaced = std::exchange(workers_[conversation], std::move(worker));
}

std::shared_ptr<Worker> WorkerMap::insert_if_absent(const std::string& conversation, std::shared_ptr<Worker> worker) {
  OrderedLock lock(mu_);
  // When the conversation already has a worker, try_emplace leaves that entry as it is, and the
  // existing worker is what gets returned.
  auto [it, inserted] = workers_.try_emplace(conversation, std::move(worker));
  return it->second;
}

std::shared_ptr<Worker> WorkerMap::take(const std::string& conversation) {
  std::shared_ptr<Worker> out;
  {
    OrderedLock lock(mu_);
    auto node = workers_.extract(conversation);
    if (node) out = std::move(node.mapped());
  }
  return out;
}

bool WorkerMap::remove_if(const std::string& conversation, const std::shared_ptr<Worker>& expected) {
  std::shared_ptr<Worker> removed;  // released after the lock, in case it is the last reference
  OrderedLock lock(mu_);
  auto it = workers_.find(conversation);
  if (it == workers_.end() || it->second != expected) return false;
  removed = std::move(it->second);
  workers_.erase(it);
  return true;
}

std::vector<std::string> WorkerMap::conversations() const {
  OrderedLock lock(mu_);
  std::vector<std::string> out;
  out.reserve(workers_.size());
  for (const auto& [id, w] : workers_) out.push_back(id);
  return out;
}

std::vector<std::shared_ptr<Worker>> WorkerMap::take_all() {
  std::unordered_map<std::string, std::shared_ptr<Worker>> taken;
  {
    OrderedLock lock(mu_);
    // Swapping the whole map out empties it at once under the lock. The pointers are then
    // collected with no lock held, in the map's unspecified order.
    taken.swap(workers_);
  }
  std::vector<std::shared_ptr<Worker>> out;
  out.reserve(taken.size());
  for (auto& [id, w] : taken) out.push_back(std::move(w));
  return out;
}

}  // namespace qm::hub
