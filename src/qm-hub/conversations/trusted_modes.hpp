#pragma once
// When each conversation's trusted mode ends: monotonic deadlines that do not survive a restart.
// Holds the "trusted modes" lock only around its map and calls nothing outside while holding it
// (the clock it is given is read before the lock is taken).

#include <chrono>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qm-hub/core/hub_log.hpp"
#include "qm-hub/util/lock_order.hpp"

namespace qm::hub {

class TrustedModes {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit TrustedModes(MonotonicClock steady) : steady_(std::move(steady)) {}
  TrustedModes(const TrustedModes&) = delete;
  TrustedModes& operator=(const TrustedModes&) = delete;

  // Trusted from now for `length`; replaces an earlier deadline.
  void grant(const std::string& conversation, std::chrono::seconds length);
  void end(const std::string& conversation);
  // Whether the conversation's deadline lies ahead.
  bool is_trusted(const std::string& conversation) const;
  // The conversations whose deadline has passed, with that deadline.
  std::vector<std::pair<std::string, TimePoint>> due() const;
  // Whether the conversation still has exactly this deadline (no grant came in between).
  bool holds(const std::string& conversation, TimePoint until) const;

 private:
  const MonotonicClock steady_;
  mutable OrderedMutex mu_{LockRank::trusted_modes, "trusted modes"};
  std::unordered_map<std::string, TimePoint> until_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::hub
