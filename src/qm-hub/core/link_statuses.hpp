#pragma once
// One status line per link (relay, channels...), as `status` shows them. Holds the "link
// statuses" lock only around its map and calls nothing outside while holding it.

#include <map>
#include <string>

#include "qm-hub/util/lock_order.hpp"

namespace qm::hub {

class LinkStatuses {
 public:
  LinkStatuses() = default;
  LinkStatuses(const LinkStatuses&) = delete;
  LinkStatuses& operator=(const LinkStatuses&) = delete;

  void set(const std::string& name, std::string text) {
    OrderedLock lock(mu_);
    statuses_.insert_or_assign(name, std::move(text));
  }
  std::map<std::string, std::string> all() const {
    OrderedLock lock(mu_);
    return statuses_;
  }

 private:
  mutable OrderedMutex mu_{LockRank::hub_table, "link statuses"};
  std::map<std::string, std::string> statuses_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::hub
