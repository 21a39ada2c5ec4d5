#pragma once
// The one road of an owner's message into a conversation, as message.send reaches it.

#include <functional>
#include <string>
#include <vector>

#include "qm-hub/core/operations.hpp"
#include "qm-proto/records.hpp"

namespace qm::hub {

// Checks, audits, stores and announces the message and hands it to the conversation's worker,
// starting one when none runs: {"message", "seq"}, or {"command": true, "reply"} for a chat
// command. Defined by the delivery road; nothing here calls it directly.
[[nodiscard]] OpResult deliver_message_in(Hub& hub, const Caller& caller, const std::string& conversation,
                                          const std::string& text, qm::proto::Trust trust,
                                          const std::vector<std::string>& files);

// What message.send hands the message to: `deliver_message_in` in the serve command, a recording
// stand-in in tests.
using MessageDelivery = std::function<OpResult(Hub& hub, const Caller& caller, const std::string& conversation,
                                               const std::string& text, qm::proto::Trust trust,
                                               const std::vector<std::string>& files)>;

}  // namespace qm::hub
