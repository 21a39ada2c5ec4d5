#pragma once
// The idempotency keys whose call is running now. A keyed call claims its key for the whole call;
// a second call with the same key waits until the first has stored its answer, then finds that
// answer; calls with other keys never wait. Holds the "idempotency" lock only to claim or release
// a key and calls nothing outside while holding it.

#include <chrono>
#include <condition_variable>
#include <string>
#include <unordered_set>

#include "qm-base/deadline.hpp"
#include "qm-hub/util/lock_order.hpp"

namespace qm::hub {

// How long a call waits for another call with its key to end.
inline constexpr std::chrono::seconds kKeyedCallWait{30};

class KeyedCalls {
 public:
  KeyedCalls() = default;
  KeyedCalls(const KeyedCalls&) = delete;
  KeyedCalls& operator=(const KeyedCalls&) = delete;

  // Claims the key, waiting while another call holds it; false when the deadline passes first.
  bool claim(const std::string& key, qm::base::Deadline deadline);
  void release(const std::string& key);
  std::size_t running() const;

  // Holds one key for a scope; `held()` says whether the claim succeeded.
  class Claim {
   public:
    Claim(KeyedCalls& calls, std::string key, qm::base::Deadline deadline)
        : calls_(calls), key_(std::move(key)), held_(calls_.claim(key_, deadline)) {}
    ~Claim() {
      if (held_) calls_.release(key_);
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    bool held() const noexcept { return held_; }

   private:
    KeyedCalls& calls_;
    const std::string key_;
    const bool held_;
  };

 private:
  mutable OrderedMutex mu_{LockRank::idempotency, "idempotency"};
  std::condition_variable_any released_;
  std::unordered_set<std::string> running_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::hub
