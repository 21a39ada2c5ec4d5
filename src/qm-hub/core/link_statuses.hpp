#pragma once
// One status line per link (relay, channels...), as `status` shows them, and the addresses a phone
// can reach the hub at right now. Holds the "link statuses" lock only around its maps and calls
// nothing outside while holding it.

#include <map>
#include <optional>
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

  // The hub's page as a phone reaches it through `road` ("tailnet", "relay"): set while the road
  // is up, none once it is down. A status line says what a road is doing; this says only whether
  // a link sent now would open.
  void set_phone_road(const std::string& road, std::optional<std::string> base) {
    OrderedLock lock(mu_);
    if (base) phone_roads_.insert_or_assign(road, std::move(*base));
    else phone_roads_.erase(road);
  }
  std::map<std::string, std::string> phone_roads() const {
    OrderedLock lock(mu_);
    return phone_roads_;
  }

 private:
  mutable OrderedMutex mu_{LockRank::hub_table, "link statuses"};
  std::map<std::string, std::string> statuses_ QM_GUARDED_BY(mu_);
  std::map<std::string, std::string> phone_roads_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::hub
