/*
 * Registers the two read-scope listings, approval.list and conversation.list, each a thin call
 * into the hub's approval table or store.
 */
#include "qm-hub/ops/ops_listing.hpp"

#include "qm-hub/core/hub.hpp"

namespace qm::hub {

void add_listing_operations(OperationRegistry& ops) {
  ops.add<qm::proto::NoArgs, std::vector<qm::proto::ApprovalInfo>>(
      "approval.list", "read", [](Hub& hub, const Caller&, const qm::proto::NoArgs&) { return hub.approvals().list(); });
  ops.add<qm::proto::ConversationListArgs, std::vector<qm::proto::ConversationInfo>>(
      "conversation.list", "read", [](Hub& hub, const Caller&, const qm::proto::ConversationListArgs& args) {
        std::vector<qm::proto::ConversationInfo> out;
        // Closed conversations are included only when the arguments ask for them; each stored row
        // gives up just its info.
        for (auto& c : hub.store().list_conversations(args.include_closed)) out.push_back(std::move(c.info));
        return out;
      });
}

}  // namespace qm::hub
