/*
 * Builds the two callbacks that carry a link's status text and state changes into the hub. Each
 * holds only a weak_ptr, so a callback that fires after the hub is gone does nothing.
 * report_to_hub fills a LinkParts, and hub_link_report wraps the same pair in a LinkReport timed
 * by the system clock.
 */
#include "qm-hub/core/hub_links.hpp"

#include <string>

#include "qm-hub/core/hub.hpp"

namespace qm::hub {

namespace {

std::function<void(std::string)> status_of(const std::weak_ptr<Hub>& hub, std::string name) {
  return [hub, name = std::move(name)](std::string text) {
    if (auto h = hub.lock()) h->links().set(name, std::move(text));
  };
}

qm::base::LinkLog log_of(const std::weak_ptr<Hub>& hub, std::string_view target) {
  return [hub, target = std::string(target)](qm::base::LinkChange change, const std::string& text) {
    auto h = hub.lock();
    if (!h) return;
    // Only down and off are logged as warnings; every other change is info.
    const bool bad = change == qm::base::LinkChange::down || change == qm::base::LinkChange::off;
    h->log(bad ? LogLevel::warn : LogLevel::info, target, text);
  };
}

}  // namespace

void report_to_hub(qm::base::LinkParts& parts, const std::weak_ptr<Hub>& hub, std::string_view target) {
  parts.status = status_of(hub, parts.name);
  parts.log = log_of(hub, target);
}

std::shared_ptr<qm::base::LinkReport> hub_link_report(const std::weak_ptr<Hub>& hub, std::string name,
                                                      std::string_view target) {
  // The status writer is built while name is still intact, because name is moved into the
  // LinkReport on the next line.
  auto status = status_of(hub, name);
  return std::make_shared<qm::base::LinkReport>(std::move(name), std::move(status), log_of(hub, target),
                                                std::chrono::system_clock::now);
}

}  // namespace qm::hub
