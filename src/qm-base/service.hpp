#pragma once
// The long-lived parts of a program as one ordered list: each starts in its place, and they stop
// in the reverse order, so nothing stops under a part that still uses it.

#include <functional>
#include <string>
#include <vector>

#include "qm-base/lock_order.hpp"
#include "qm-base/result.hpp"

namespace qm::base {

struct Service {
  std::string name;
  std::function<Result<void>()> start;
  std::function<void()> stop;  // may be empty: nothing to undo
};

class Services {
 public:
  Services() = default;
  // Stops what is still started.
  ~Services() { stop(); }
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // Starts `services` in their order after those already started. When one fails, those started
  // before it by this call are stopped in reverse and its failure comes back unchanged.
  [[nodiscard]] Result<void> start(std::vector<Service> services);

  // Stops every started service, the last started first; a second call finds nothing to stop.
  void stop();

  // The names of the started services, in their order.
  std::vector<std::string> started() const;

 private:
  mutable OrderedMutex mu_{LockRank::services, "services"};
  std::vector<Service> started_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::base
