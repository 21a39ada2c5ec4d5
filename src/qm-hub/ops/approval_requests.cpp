/*
 * Decides a worker's request to use a tool. First it records the call with Conversations to get a
 * ticket, and every later step updates that call's message through the ticket. A request for a
 * closed, unknown or cut-off conversation is denied. Otherwise the call is rated and the
 * conversation's mode, with the turn's taint, allows it, refuses it (both audited), or asks.
 * Asking opens an approval, announces it and blocks until an answer arrives or the wait runs out;
 * a timeout counts as expired. refuse_tool_call records a call and marks it denied without any
 * rating.
 */
#include "qm-hub/ops/approval_requests.hpp"

#include <chrono>

#include "qm-agents/hub/tool_call.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/core/mode_policy.hpp"

namespace qm::hub {

namespace {

using qm::base::AgentMode;
using qm::proto::ApprovalSource;
using qm::proto::ApprovalState;
using qm::proto::Object;
using qm::proto::Value;

constexpr std::string_view kNotOpen = "the conversation is not open";
// Appended to an approval's evidence when the turn is tainted, so the owner sees why it was asked.
constexpr std::string_view kTaintNote = "\n\nasked at a higher level: untrusted content came earlier in this turn";

int64_t now_of(Hub& hub) { return hub.clock_ms(); }

}  // namespace

ApprovalOutcome handle_approval_request(Conversations& conversations, const std::string& conversation,
                                        const std::string& tool, const Value& input) {
  Hub& hub = conversations.hub();
  // The call's message, posted by the worker, shows how this request stands.
  const uint64_t ticket = conversations.tool_call_requested(conversation, tool, input);
  // Each outcome is shown on the message of the ticket obtained above.
  auto show = [&](ToolCallOutcome outcome) { conversations.show_tool_call_outcome(conversation, ticket, outcome); };

  std::optional<StoredConversation> row;
  // While the hub is cut the store is not read, so the row stays empty and the request is denied
  // as not open.
  if (!hub.is_cut()) row = hub.store().get_conversation(conversation);
  if (!row || row->info.state == qm::proto::ConversationState::closed) {
    show(ApprovalState::denied);
    return {ApprovalOutcome::Denied{"hub", std::string(kNotOpen)}};
  }

  // The rating gives the tier, summary, evidence and an optional reason used below.
  auto rating = qm::agents::classify_tool_call(tool, input, hub.tool_effects());
  const Tier tier = static_cast<Tier>(rating.tier);
  const bool tainted = conversations.is_tainted(conversation);
  const AgentMode mode = conversations.effective_mode(*row);
  // The verdict is Allow, Refuse or Ask; the first two return at once, and Ask falls through to
  // open an approval.
  ModeDecision verdict = decide_by_mode(mode, tier, tainted, ApprovalSource::claude);

  if (std::holds_alternative<ModeDecision::Allow>(verdict.what)) {
    audit_action(conversations, conversation, tool, rating.summary);
    // No approval state is shown, since no approval was opened.
    show(std::nullopt);
    // The source names the mode, e.g. "policy:trusted".
    return {ApprovalOutcome::Allowed{"policy:" + std::string(qm::base::word_of(mode))}};
  }
  if (auto* refuse = std::get_if<ModeDecision::Refuse>(&verdict.what)) {
    std::string text = refuse->text;
    // For a tier-4 call refused as too long, the rating's own reason replaces the mode's text,
    // prefixed with "it".
    if (tier == 4 && rating.reason && *rating.reason == qm::agents::kTooLongReason) text = "it " + *rating.reason;
    (void)hub.audit("action.refused", "hub", "worker", conversation,
                    Value(Object{{"tool", tool}, {"summary", rating.summary}, {"tier", tier}, {"why", text}}));
    show(ApprovalState::denied);
    return {ApprovalOutcome::Denied{"policy", text}};
  }

  ApprovalRequest request;
  request.summary = rating.summary;
  request.requester = "claude";
  request.conversation = conversation;
  // The tainted flag is kept on the request as well as in the evidence text.
  request.evidence = tainted ? rating.evidence + std::string(kTaintNote) : rating.evidence;
  request.action = Value(Object{{"tool", tool}, {"input", input}});
  request.tainted = tainted;
  // The tier asked at is the one the mode decided, which need not be the rated tier.
  request.tier = std::get<ModeDecision::Ask>(verdict.what).tier;
  request.source = ApprovalSource::claude;
  auto opened = hub.approvals().open(request, now_of(hub));
  // The message shows pending before the approval is announced to the owner.
  show(ApprovalState::pending);
  conversations.announce(opened.info);

  // Example: an approval_expiry_secs of 300 gives a 310 s wait, so the wait outlasts the
  // approval's lifetime by 10 s.
  const auto wait = std::chrono::seconds(hub.settings().limits.approval_expiry_secs + 10);
  auto outcome = opened.answer.receive(qm::base::Deadline::after(wait));
  // No value by the deadline is taken as Expired.
  ApprovalOutcome result = outcome ? std::move(*outcome) : ApprovalOutcome{ApprovalOutcome::Expired{}};
  if (std::holds_alternative<ApprovalOutcome::Allowed>(result.what)) {
    // Only an allowed outcome is audited as an action; any other outcome is audited as refused
    // with its outcome text.
    show(ApprovalState::allowed);
    audit_action(conversations, conversation, tool, rating.summary);
  } else {
    show(std::holds_alternative<ApprovalOutcome::Expired>(result.what) ? ApprovalState::expired
                                                                      : ApprovalState::denied);
    (void)hub.audit("action.refused", "hub", "worker", conversation,
                    Value(Object{{"tool", tool}, {"summary", rating.summary}, {"outcome", outcome_text(result)}}));
  }
  return result;
}

void refuse_tool_call(Conversations& conversations, const std::string& conversation, const std::string& tool,
                      const Value& input) {
  // A fresh ticket is taken only to mark it denied at once.
  const uint64_t ticket = conversations.tool_call_requested(conversation, tool, input);
  conversations.show_tool_call_outcome(conversation, ticket, ApprovalState::denied);
}

}  // namespace qm::hub
