// What a target that keeps its own state reports besides its messages: a work order's alerts, its
// run and the questions it puts to the owner.
#include <utility>
#include <variant>

#include "qm-base/enum_words.hpp"
#include "qm-hub/conversations/conversations.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/core/mode_policy.hpp"

namespace qm::hub {

void Conversations::alert(const std::string& conversation, qm::proto::Value data) {
  (void)hub_->emit_event(conversation, "alert", std::move(data), true);
}

void Conversations::run_named(const std::string& conversation, const std::string& run) {
  // A missing conversation or a refusing store leaves the run unknown to the next worker, which
  // then starts a new one: nothing to tell anyone.
  (void)hub_->store().update_conversation_for_work_order(conversation, run);
}

std::optional<ApprovalOutcome> Conversations::ask_owner(ApprovalRequest request, ApprovalContinuation then) {
  const std::string conversation = request.conversation.value_or(std::string());
  request.tainted = is_tainted(conversation);
  const qm::proto::AgentMode mode = effective_mode(conversation);
  const ModeDecision verdict = decide_by_mode(mode, request.tier, request.tainted, request.source);
  if (std::holds_alternative<ModeDecision::Allow>(verdict.what))
    return ApprovalOutcome{ApprovalOutcome::Allowed{"policy:" + std::string(qm::base::word_of(mode))}};
  if (const auto* refuse = std::get_if<ModeDecision::Refuse>(&verdict.what))
    return ApprovalOutcome{ApprovalOutcome::Denied{"policy", refuse->text}};
  request.tier = std::get<ModeDecision::Ask>(verdict.what).tier;
  auto opened = hub_->approvals().open(request, hub_->clock_ms(), std::move(then));
  announce(opened.info);
  return std::nullopt;
}

}  // namespace qm::hub
