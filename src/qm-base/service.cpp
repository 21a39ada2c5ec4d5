/*
 * Starts services in order and stops them newest first. A failed start stops only those already
 * started in that call, and a service with no start counts as started. The recorded list is
 * guarded by mu_ and swapped out before any stop runs.
 */
#include "qm-base/service.hpp"

namespace qm::base {

namespace {

void stop_in_reverse(std::vector<Service>& services) {
  for (auto it = services.rbegin(); it != services.rend(); ++it)
    if (it->stop) it->stop();
}

}  // namespace

Result<void> Services::start(std::vector<Service> services) {
  std::vector<Service> now;
  for (auto& service : services) {
    auto started = service.start ? service.start() : Result<void>();
    if (!started) {
      stop_in_reverse(now);
      return started;
    }
    now.push_back(std::move(service));
  }
  // The batch joins the list only once every service has started, so started() never shows part of
  // a batch.
  OrderedLock lock(mu_);
  for (auto& service : now) started_.push_back(std::move(service));
  return {};
}

void Services::stop() {
  std::vector<Service> taken;
  {
    OrderedLock lock(mu_);
    taken.swap(started_);
  }
  // With no lock held: a stop may wait for threads that themselves ask for the list.
  stop_in_reverse(taken);
}

std::vector<std::string> Services::started() const {
  OrderedLock lock(mu_);
  std::vector<std::string> names;
  for (const auto& s : started_) names.push_back(s.name);
  return names;
}

}  // namespace qm::base
