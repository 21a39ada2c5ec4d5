#pragma once
// The hub's keyed sliding-window limiter. Times and windows are whole seconds; a window is
// half-open, so an event exactly `window` seconds old no longer counts.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "qm-hub/util/lock_order.hpp"

namespace qm::hub {

struct RateRefusal {
  uint64_t retry_after = 1;  // seconds until the key frees, at least 1
  bool report = false;       // the first refusal worth a notice in this window
  bool operator==(const RateRefusal&) const = default;
};

class RateLimiter {
 public:
  RateLimiter() = default;
  // Holds at most `most_keys` keys: a new key over the bound takes the place of the key hit least
  // recently, so a flood of new keys can never empty the table of the keys in use.
  explicit RateLimiter(std::size_t most_keys) : most_keys_(most_keys) {}
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Nothing when the event is allowed (and counted); a refused event is not counted, so
  // refusals never prolong the wait.
  std::optional<RateRefusal> hit(const std::string& key, uint32_t limit, uint64_t window, uint64_t now);
  // The seconds to wait when the key is over its limit; counts and changes nothing.
  std::optional<uint64_t> peek(const std::string& key, uint32_t limit, uint64_t window, uint64_t now) const;

  std::size_t key_count() const;
  // Forgets every key, as if nothing had been counted.
  void clear();

 private:
  struct Entry {
    std::deque<uint64_t> timestamps;  // oldest first
    std::optional<uint64_t> last_report;
  };
  const std::size_t most_keys_ = 0;  // 0: housekeeping by age, then emptied above 8192 keys
  mutable OrderedMutex mu_{LockRank::rate_limiter, "rate limiter"};
  std::unordered_map<std::string, Entry> entries_ QM_GUARDED_BY(mu_);

  void make_room(uint64_t window, uint64_t now) QM_REQUIRES(mu_);
};

// A hit on the pairing limiter under "pair:{who}" (the word device, or a chat sender's actor),
// window one hour.
std::optional<RateRefusal> pair_attempt_limit(RateLimiter& pair_limiter, uint32_t limit, const std::string& who,
                                              uint64_t now);

}  // namespace qm::hub
