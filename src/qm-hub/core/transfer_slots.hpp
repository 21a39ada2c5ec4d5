#pragma once
// The file transfers running now, per caller. Each holds a connection slot for as long as its
// peer takes, so their number is bounded in all and per caller. Holds the "transfer slots" lock
// only around its counts and calls nothing outside while holding it.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "qm-hub/util/lock_order.hpp"

namespace qm::hub {

class TransferSlots {
 public:
  TransferSlots(std::uint32_t at_once, std::uint32_t per_caller) : at_once_(at_once), per_caller_(per_caller) {}
  TransferSlots(const TransferSlots&) = delete;
  TransferSlots& operator=(const TransferSlots&) = delete;

  // A running transfer's slot, given back when it is dropped.
  class Held {
   public:
    Held(TransferSlots& slots, std::string caller) : slots_(&slots), caller_(std::move(caller)) {}
    Held(Held&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)), caller_(std::move(other.caller_)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (slots_) slots_->release(caller_);
    }

   private:
    TransferSlots* slots_;
    std::string caller_;
  };

  // A slot for the caller, or none when it holds its share or all are taken.
  std::optional<Held> take(const std::string& caller);
  std::uint32_t running() const;

 private:
  void release(const std::string& caller);

  const std::uint32_t at_once_;
  const std::uint32_t per_caller_;
  mutable OrderedMutex mu_{LockRank::transfer_slots, "transfer slots"};
  std::uint32_t running_ QM_GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, std::uint32_t> held_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::hub
