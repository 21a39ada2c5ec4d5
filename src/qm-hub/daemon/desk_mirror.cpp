#include "qm-hub/daemon/desk_mirror.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "qm-agents/hub/tool_call.hpp"
#include "qm-hub/conversations/conversations.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/core/mode_policy.hpp"
#include "qm-hub/util/text.hpp"
#include "qm-proto/agent_snapshot.hpp"
#include "qm-proto/results.hpp"

namespace qm::hub {

namespace {

using qm::proto::ApprovalSource;
using qm::proto::ApprovalState;
using qm::proto::ConversationState;
using qm::proto::Object;
using qm::proto::PendingInfo;
using qm::proto::Value;

constexpr std::string_view kHubSessionPrefix = "hub:";

// Sends agent-answer; false only when the application could not be reached at all, so that the
// tick ends rather than wait out the time limit once per question.
bool answer_desk(DeskControl& desk, uint64_t question, bool yes) {
  auto reply = desk.request(qm::proto::ControlCommand(qm::proto::control::AgentAnswer{yes, question}));
  return reply.has_value();
}

ApprovalSource source_of(const PendingInfo& q) {
  return q.tool == "qm_send" || q.tool == "tab-send" ? ApprovalSource::pane : ApprovalSource::desktop;
}

// Returns false when the application could not be reached.
bool mirror_question(Conversations& conversations, DeskControl& desk, const PendingInfo& q) {
  Hub& hub = conversations.hub();
  const std::string conversation = q.session.substr(kHubSessionPrefix.size());
  auto row = hub.store().get_conversation(conversation);
  if (!row || row->info.state == ConversationState::closed || hub.is_cut()) return answer_desk(desk, q.id, false);

  const ApprovalSource source = source_of(q);
  const Tier tier = qm::agents::is_risk_reason(q.why) ? 3 : 2;
  const bool tainted = conversations.is_tainted(conversation);
  const ModeDecision decision = decide_by_mode(conversations.effective_mode(conversation), tier, tainted, source);

  if (std::holds_alternative<ModeDecision::Allow>(decision.what)) {
    (void)hub.audit("action", "claude", "worker", conversation,
                    Value(Object{{"tool", q.tool},
                                 {"summary", q.summary},
                                 {"policy", "allowed by the conversation's mode"}}));
    return answer_desk(desk, q.id, true);
  }
  if (const auto* refuse = std::get_if<ModeDecision::Refuse>(&decision.what)) {
    (void)hub.audit("action.refused", "hub", "worker", conversation,
                    Value(Object{{"tool", q.tool}, {"summary", q.summary}, {"why", refuse->text}}));
    return answer_desk(desk, q.id, false);
  }
  const auto& ask = std::get<ModeDecision::Ask>(decision.what);
  ApprovalRequest request;
  request.conversation = conversation;
  request.summary = truncate_text(q.summary, 300);
  request.requester = q.session;
  request.evidence = q.summary + "\n\n" + q.why;
  request.action = Value(Object{{"tool", q.tool}, {"summary", q.summary}, {"why", q.why}, {"shell-question", q.id}});
  request.tier = ask.tier;
  request.source = source;
  request.tainted = tainted;
  // Nobody waits on the answer channel: the answer goes back through the desk questions.
  auto opened = hub.approvals().open(request, hub.clock_ms());
  hub.desk_questions().record(q.id, opened.info.id);
  conversations.announce(opened.info);
  return true;
}

void settle_gone(Conversations& conversations, const std::string& approval_id) {
  Hub& hub = conversations.hub();
  auto info = hub.approvals().get(approval_id);
  if (!info || info->state != ApprovalState::pending) return;
  auto answered = hub.approvals().answer(approval_id, info->hash, false, Answerer{Answerer::Desk{}}, hub.clock_ms());
  if (const auto* refusal = std::get_if<AnswerRefusal>(&answered)) {
    // Its time ran out just now: told as the clock would have told it. Otherwise it was settled
    // meanwhile by whoever did, who told of it.
    if (refusal->expired_here)
      if (auto expired = hub.approvals().get(approval_id)) conversations.note_expired({*expired});
    return;
  }
  (void)hub.audit("approval.settled", "desk", "hub", info->conversation,
                  Value(Object{{"approval", approval_id},
                               {"note", "the shell's question was answered or dropped at the desk"}}));
  hub.emit_event(info->conversation, "approval.answered",
                 qm::proto::to_json_value(qm::proto::ApprovalAnsweredEvent{approval_id, ApprovalState::denied, "desk"}),
                 true);
  if (info->conversation) conversations.resume_after_approval(*info->conversation);
}

}  // namespace

void desk_tick(Conversations& conversations) {
  Hub& hub = conversations.hub();
  const auto& desk = hub.desk();
  if (!desk) return;

  // Questions whose approval expired or was cut away get their no first, before they could be
  // seen below as new ones.
  // When the application cannot be reached the rest are dropped with it: a question it still
  // holds when it answers again is mirrored afresh.
  const std::vector<uint64_t> refused = hub.desk_questions().take_refusals();
  for (uint64_t id : refused)
    if (!answer_desk(*desk, id, false)) return;

  auto reply = desk->request(qm::proto::ControlCommand(qm::proto::control::AgentStatus{}));
  if (!reply || !reply->ok) return;
  auto snapshot = qm::proto::read_agent_snapshot(std::move(reply->data));
  if (!snapshot) return;

  std::vector<PendingInfo> ours;
  for (auto& q : snapshot->pending)
    if (q.session.size() > 3 && q.session.starts_with(kHubSessionPrefix)) ours.push_back(std::move(q));

  for (const auto& q : ours) {
    if (hub.desk_questions().is_mirrored(q.id)) continue;
    if (std::find(refused.begin(), refused.end(), q.id) != refused.end()) continue;
    if (!mirror_question(conversations, *desk, q)) return;
  }

  std::vector<uint64_t> pending_ids;
  pending_ids.reserve(ours.size());
  for (const auto& q : ours) pending_ids.push_back(q.id);
  for (const auto& [question, approval] : hub.desk_questions().take_except(pending_ids)) settle_gone(conversations, approval);
}

}  // namespace qm::hub
