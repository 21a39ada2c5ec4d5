/*
 * Checks decide_by_mode against a full table. Each row is one mode and approval source pair with
 * eight expected decisions, covering tiers 1 to 4, each plain and tainted.
 */
#include "qm-hub/core/mode_policy.hpp"

#include <gtest/gtest.h>

namespace qm::hub {
namespace {

using qm::proto::AgentMode;
using qm::proto::ApprovalSource;

// Expected outcomes: a plain allow, a refusal with the watch text or the blocklist text, and an
// ask at a given tier.
const ModeDecision allow{ModeDecision::Allow{}};
const ModeDecision watch{ModeDecision::Refuse{kWatchRefusal}};
const ModeDecision block{ModeDecision::Refuse{kBlocklistRefusal}};
ModeDecision ask(Tier t) { return {ModeDecision::Ask{t}}; }

TEST(ModePolicy, TheWholeTable) {
  struct Row {
    AgentMode mode;
    ApprovalSource source;
    // tier 1, tier 1 tainted, tier 2, tier 2 tainted, tier 3, tier 3 tainted, tier 4, tier 4 tainted
    ModeDecision expect[8];
  };
  const Row rows[] = {
      {AgentMode::watch, ApprovalSource::claude, {allow, watch, watch, watch, watch, watch, block, block}},
      {AgentMode::watch, ApprovalSource::pane, {allow, watch, watch, watch, watch, watch, block, block}},
      {AgentMode::ask, ApprovalSource::desktop, {allow, ask(2), ask(2), ask(3), ask(3), ask(3), block, block}},
      {AgentMode::ask, ApprovalSource::pane, {allow, ask(2), ask(2), ask(3), ask(3), ask(3), block, block}},
      {AgentMode::trusted, ApprovalSource::desktop, {allow, ask(2), ask(2), ask(3), ask(3), ask(3), block, block}},
      {AgentMode::trusted, ApprovalSource::pane, {allow, allow, allow, ask(3), ask(3), ask(3), block, block}},
      {AgentMode::trusted, ApprovalSource::claude, {allow, allow, allow, ask(3), ask(3), ask(3), block, block}},
      {AgentMode::trusted, ApprovalSource::mode, {allow, allow, allow, ask(3), ask(3), ask(3), block, block}},
  };
  for (const auto& row : rows) {
    for (int i = 0; i < 8; ++i) {
      // Column i maps to tier 1 + i/2 and is tainted when i is odd, so i = 5 is tier 3 tainted.
      const Tier tier = static_cast<Tier>(1 + i / 2);
      const bool tainted = i % 2 == 1;
      // On a mismatch the message names the mode, the source, the tier and the taint.
      EXPECT_EQ(decide_by_mode(row.mode, tier, tainted, row.source), row.expect[i])
          << qm::base::kAgentModeWords[static_cast<int>(row.mode)] << " "
          << qm::proto::kApprovalSourceWords[static_cast<int>(row.source)] << " tier " << int(tier)
          << (tainted ? " tainted" : "");
    }
  }
}

}  // namespace
}  // namespace qm::hub
