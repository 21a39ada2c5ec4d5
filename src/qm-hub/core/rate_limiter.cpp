/*
 * Counts events per key in a sliding window of whole seconds and refuses once a key reaches its
 * limit. Each key keeps its accepted timestamps oldest first; a hit prunes those out of the
 * window, then either records the time or returns how long until the oldest leaves it. The key
 * table is bounded either by a fixed key count with least-recent eviction or, unbounded, by
 * periodic age sweeps.
 */
#include "qm-hub/core/rate_limiter.hpp"

#include <algorithm>

namespace qm::hub {

namespace {

constexpr std::size_t kHousekeepAbove = 4096;
constexpr std::size_t kClearAbove = 8192;

// now - then, 0 for a time in the future (a clock that stepped back).
uint64_t age(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

// The oldest counted event frees its slot at oldest + window: oldest 100, window 60, now 130 gives
// 30. A result of 0 becomes 1, never telling a caller to retry at once.
uint64_t retry_after(std::optional<uint64_t> oldest, uint64_t window, uint64_t now) {
  uint64_t wait = window;
  if (oldest) {
    uint64_t until = *oldest + window;
    wait = until > now ? until - now : 0;
  }
  return wait == 0 ? 1 : wait;
}

}  // namespace

void RateLimiter::make_room(uint64_t window, uint64_t now) {
  auto stale = [&](const auto& kv) {
    const auto& ts = kv.second.timestamps;
    return ts.empty() || age(now, ts.back()) >= window;
  };
  // Unbounded mode: above 4096 keys, keys with nothing in the window go; if more than 8192 remain,
  // all are dropped.
  if (most_keys_ == 0) {
    if (entries_.size() <= kHousekeepAbove) return;
    std::erase_if(entries_, stale);
    if (entries_.size() > kClearAbove) entries_.clear();
    return;
  }
  if (entries_.size() < most_keys_) return;
  std::erase_if(entries_, stale);
  // Stale keys, empty ones included, are gone, so back() is safe; least-recent keys are evicted
  // until one slot is free for the new key.
  while (!entries_.empty() && entries_.size() >= most_keys_) {
    auto least_recent = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.timestamps.back() < b.second.timestamps.back();
    });
    entries_.erase(least_recent);
  }
}

std::optional<RateRefusal> RateLimiter::hit(const std::string& key, uint32_t limit, uint64_t window, uint64_t now) {
  OrderedLock lock(mu_);
  // Bounded mode makes room only for a new key; an existing key is never evicted by its own hit.
  if (most_keys_ == 0 || !entries_.contains(key)) make_room(window, now);
  Entry& e = entries_[key];
  std::erase_if(e.timestamps, [&](uint64_t t) { return age(now, t) >= window; });
  if (e.timestamps.size() < limit) {
    e.timestamps.push_back(now);
    return std::nullopt;
  }
  RateRefusal r;
  r.retry_after = retry_after(e.timestamps.empty() ? std::nullopt : std::optional(e.timestamps.front()), window, now);
  // Only the first refusal per window is marked for a report.
  if (!e.last_report || age(now, *e.last_report) >= window) {
    r.report = true;
    e.last_report = now;
  }
  return r;
}

std::optional<uint64_t> RateLimiter::peek(const std::string& key, uint32_t limit, uint64_t window, uint64_t now) const {
  OrderedLock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  std::size_t counted = 0;
  std::optional<uint64_t> oldest;
  for (uint64_t t : it->second.timestamps) {
    if (age(now, t) >= window) continue;
    ++counted;
    if (!oldest) oldest = t;
  }
  // Unlike hit, nothing is pruned: expired times are skipped, and the first in-window one is the
  // oldest.
  if (counted < limit) return std::nullopt;
  return retry_after(oldest, window, now);
}

std::size_t RateLimiter::key_count() const {
  OrderedLock lock(mu_);
  return entries_.size();
}

void RateLimiter::clear() {
  OrderedLock lock(mu_);
  entries_.clear();
}

std::optional<RateRefusal> pair_attempt_limit(RateLimiter& pair_limiter, uint32_t limit, const std::string& who,
                                              uint64_t now) {
  return pair_limiter.hit("pair:" + who, limit, 3600, now);
}

}  // namespace qm::hub
