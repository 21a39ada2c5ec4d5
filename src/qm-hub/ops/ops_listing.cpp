#include "qm-hub/ops/ops_listing.hpp"

#include "qm-hub/core/hub.hpp"

namespace qm::hub {

using qm::proto::Value;

void add_listing_operations(OperationRegistry& ops) {
  ops.add("approval.list", {"read", [](Hub& hub, const Caller&, const Value&) -> OpResult {
                              Value::Array out;
                              for (const auto& a : hub.approvals().list()) out.push_back(qm::proto::serialize_approval_info(a));
                              return Value(std::move(out));
                            }});
  ops.add("conversation.list", {"read", [](Hub& hub, const Caller&, const Value& args) -> OpResult {
                                  Value::Array out;
                                  for (const auto& c : hub.store().list_conversations(flag_arg(args, "includeClosed")))
                                    out.push_back(qm::proto::serialize_conversation_info(c.info));
                                  return Value(std::move(out));
                                }});
}

}  // namespace qm::hub
