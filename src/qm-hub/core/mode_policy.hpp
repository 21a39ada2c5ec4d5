#pragma once
// The mode policy: what a conversation's mode makes of one rated action.

#include <string>
#include <variant>

#include "qm-hub/core/approval_table.hpp"
#include "qm-proto/records.hpp"

namespace qm::hub {

inline constexpr const char* kBlocklistRefusal = "it is on the hardline blocklist: Quellmark never does it from anywhere";
inline constexpr const char* kWatchRefusal =
    "watch mode: this conversation may only look. Send /mode ask to let it act";

struct ModeDecision {
  struct Allow {
    bool operator==(const Allow&) const = default;
  };
  struct Ask {
    Tier tier = 2;  // already raised for taint
    bool operator==(const Ask&) const = default;
  };
  struct Refuse {
    std::string text;
    bool operator==(const Refuse&) const = default;
  };
  std::variant<Allow, Ask, Refuse> what;
  bool operator==(const ModeDecision&) const = default;
};

// Pure: tier 4 is always refused; a tainted action counts one tier higher (at most 3).
ModeDecision decide_by_mode(qm::proto::AgentMode mode, Tier tier, bool tainted, qm::proto::ApprovalSource source);

}  // namespace qm::hub
