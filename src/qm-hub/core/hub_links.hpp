#pragma once
// A link of the hub writes its status into the hub's table of link statuses and its changes of
// state into the hub's log, each the same way.

#include <memory>
#include <string>
#include <string_view>

#include "qm-base/link.hpp"

namespace qm::hub {

class Hub;

// Sets the status writer and the log of `parts` (named as its link) to the hub's, the log lines
// under `target`.
void report_to_hub(qm::base::LinkParts& parts, const std::weak_ptr<Hub>& hub, std::string_view target);

// The same report for a link's part that runs without the link (a channel started on its own).
std::shared_ptr<qm::base::LinkReport> hub_link_report(const std::weak_ptr<Hub>& hub, std::string name,
                                                      std::string_view target);

}  // namespace qm::hub
