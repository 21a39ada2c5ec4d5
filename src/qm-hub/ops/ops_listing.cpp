#include "qm-hub/ops/ops_listing.hpp"

#include "qm-hub/core/hub.hpp"
#include "qm-proto/results.hpp"

namespace qm::hub {

using qm::proto::Value;

void add_listing_operations(OperationRegistry& ops) {
  ops.add("approval.list", {"read", [](Hub& hub, const Caller&, const Value&) -> OpResult {
                              return qm::proto::list_to_value(hub.approvals().list());
                            }});
  ops.add("conversation.list", {"read", [](Hub& hub, const Caller&, const Value& args) -> OpResult {
                                  std::vector<qm::proto::ConversationInfo> out;
                                  for (auto& c : hub.store().list_conversations(flag_arg(args, "includeClosed")))
                                    out.push_back(std::move(c.info));
                                  return qm::proto::list_to_value(out);
                                }});
}

}  // namespace qm::hub
