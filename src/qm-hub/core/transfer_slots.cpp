/*
 * Bounds running transfers in all and per caller under one lock: take admits a caller only while
 * both counts are below their limits, and a Held that is not moved from calls release when
 * dropped.
 */
#include "qm-hub/core/transfer_slots.hpp"

namespace qm::hub {

std::optional<TransferSlots::Held> TransferSlots::take(const std::string& caller) {
  OrderedLock lock(mu_);
  auto it = held_.find(caller);
  const std::uint32_t mine = it == held_.end() ? 0 : it->second;
  if (running_ >= at_once_ || mine >= per_caller_) return std::nullopt;
  ++held_[caller];
  ++running_;
  return std::optional<Held>(std::in_place, *this, caller);
}

std::uint32_t TransferSlots::running() const {
  OrderedLock lock(mu_);
  return running_;
}

void TransferSlots::release(const std::string& caller) {
  OrderedLock lock(mu_);
  --running_;
  auto it = held_.find(caller);
  // A count that reaches zero is erased, so held_ keeps only callers with a slot.
  if (it != held_.end() && --it->second == 0) held_.erase(it);
}

}  // namespace qm::hub
