#include "qm-hub/core/mode_policy.hpp"

namespace qm::hub {

using qm::proto::AgentMode;
using qm::proto::ApprovalSource;

ModeDecision decide_by_mode(AgentMode mode, Tier tier, bool tainted, ApprovalSource source) {
  if (tier >= 4) return {ModeDecision::Refuse{kBlocklistRefusal}};
  const Tier effective = tainted ? (tier <= 1 ? Tier{2} : Tier{3}) : tier;
  switch (mode) {
    case AgentMode::watch:
      if (effective == 1 && !tainted) return {ModeDecision::Allow{}};
      return {ModeDecision::Refuse{kWatchRefusal}};
    case AgentMode::ask:
      break;
    case AgentMode::trusted:
      // Clicks and keys on the desktop are asked about as in ask mode; the rest runs up to tier 2.
      if (source != ApprovalSource::desktop && effective <= 2) return {ModeDecision::Allow{}};
      break;
  }
  if (effective <= 1) return {ModeDecision::Allow{}};
  return {ModeDecision::Ask{effective}};
}

}  // namespace qm::hub
