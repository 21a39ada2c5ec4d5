#pragma once
// Where the owner answers an approval that a chat button may not allow, told the same way wherever
// it is shown: under a question, in the reply to a press, and when trusted mode waits for an answer.

#include <optional>
#include <string>

namespace qm::hub {

class Hub;

// A phone gets a link only through a road that is up at this moment (the tailnet, else the
// relay); a page on the local listener alone is reachable from this computer only, so the owner is
// then sent there rather than handed a link the phone cannot open.
struct ApprovalReach {
  std::optional<std::string> phone_link;  // "{address}/#approve={id}"
  bool local_page = false;                // no phone link, but the hub's page is up on this computer
  bool operator==(const ApprovalReach&) const = default;
};
ApprovalReach approval_reach(Hub& hub, const std::string& id);

// "Approve on your phone: {link}", or the sentence for this computer's page; nothing when the hub
// knows neither.
std::optional<std::string> approval_reach_line(const ApprovalReach& reach);

}  // namespace qm::hub
