/*
 * Picks where the owner can answer an approval: the first live phone road, tailnet before relay,
 * with "/#approve=" and the id added. Failing that, the local page when a "listen" link exists. It
 * then turns that choice into one sentence.
 */
#include "qm-hub/core/approval_reach.hpp"

#include "qm-hub/core/hub.hpp"

namespace qm::hub {

ApprovalReach approval_reach(Hub& hub, const std::string& id) {
  const auto roads = hub.links().phone_roads();
  for (const char* road : {"tailnet", "relay"})
    if (auto it = roads.find(road); it != roads.end()) return ApprovalReach{it->second + "/#approve=" + id, false};
  return ApprovalReach{std::nullopt, hub.links().all().contains("listen")};
}

std::optional<std::string> approval_reach_line(const ApprovalReach& reach) {
  if (reach.phone_link) return "Approve on your phone: " + *reach.phone_link;
  if (reach.local_page) return "Open the hub's page on this computer to approve it.";
  return std::nullopt;
}

}  // namespace qm::hub
