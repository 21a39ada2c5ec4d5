#pragma once
// A Claude Code worker's request to use a tool, decided by the conversation's mode or put to the
// owner; and the desk's answer to a waiting question.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "qm-base/agent_mode.hpp"
#include "qm-hub/core/approval_table.hpp"
#include "qm-hub/core/operations.hpp"
#include "qm-proto/json_value.hpp"

namespace qm::hub {

class Hub;

struct ModeVerdict {
  struct Allow {};
  struct Ask {
    Tier tier = 2;
  };
  struct Refuse {
    std::string text;
  };
  std::variant<Allow, Ask, Refuse> what;
};

inline constexpr std::string_view kBlocklistText =
    "it is on the hardline blocklist: Quellmark never does it from anywhere";
inline constexpr std::string_view kWatchText = "watch mode: this conversation may only look. Send /mode ask to let it act";

ModeVerdict decide_by_mode(qm::base::AgentMode mode, Tier tier, bool tainted, qm::proto::ApprovalSource source);

// Rates the tool use, then allows or refuses it by the conversation's mode, or opens an approval,
// announces it and waits for its outcome (at most the approval lifetime and 10 s more).
ApprovalOutcome handle_approval_request(Hub& hub, const std::string& conversation, const std::string& tool,
                                        const qm::proto::Value& input);

// Makes a freshly opened approval known: audit, conversation state, event.
void announce_approval(Hub& hub, const qm::proto::ApprovalInfo& info);
// What follows an accepted answer: audit, event, conversation state.
void settle_approval(Hub& hub, const qm::proto::ApprovalInfo& info, const Answerer& answerer);

// The local machine's answer to a pending approval, checked against the hash it was asked with:
// {"id", "state"}, or the refusal (audited as "approval.refused").
OpResult answer_approval_as_desk(Hub& hub, const std::string& id, const std::string& hash, bool allow);

}  // namespace qm::hub
