// The announcement and settlement of approvals, and the desk questions they mirror.

#include <set>

#include <fmt/format.h>

#include "qm-hub/core/hub.hpp"
#include "qm-proto/results.hpp"

namespace qm::hub {

namespace {

using qm::proto::ApprovalInfo;
using qm::proto::ApprovalState;
using qm::proto::Object;
using qm::proto::Value;

}  // namespace

// The conversation is bumped and re-read only when the approval has one; the update's result is
// ignored, and the update is emitted only if the row is found. The approval.asked event is
// persisted.
void Hub::announce_approval(const ApprovalInfo& info) {
  (void)audit("approval.asked", info.requester, "hub", info.conversation,
              Value(Object{{"approval", info.id},
                           {"tier", static_cast<uint64_t>(info.tier)},
                           {"source", qm::proto::approval_source_to_value(info.source)},
                           {"summary", info.summary},
                           {"hash", info.hash},
                           {"tainted", info.tainted}}));
  if (info.conversation) {
    (void)store_->update_conversation_on_ask(*info.conversation);
    if (auto row = store_->get_conversation(*info.conversation)) emit_conversation_updated(row->info);
  }
  emit_event(info.conversation, "approval.asked", qm::proto::serialize_approval_info(info), true);
}

// The audit actor comes from the answerer, while the emitted event carries info.answered_by.
void Hub::settle_approval(const ApprovalInfo& info, const Answerer& answerer) {
  const std::string by = answerer_actor(answerer);
  (void)audit("approval.answered", by, "hub", info.conversation,
              Value(Object{{"approval", info.id},
                           {"state", qm::proto::approval_state_to_value(info.state)},
                           {"tier", static_cast<uint64_t>(info.tier)},
                           {"hash", info.hash},
                           {"summary", info.summary}}));
  emit_event(info.conversation, "approval.answered",
             qm::proto::to_json_value(qm::proto::ApprovalAnsweredEvent{info.id, info.state, info.answered_by}), true);

  // take_by_approval removes the mirrored shell question, so its answer is passed on at most once.
  // It is passed only when a desk is attached, and any state other than allowed counts as a no.
  std::optional<uint64_t> question = desk_questions_.take_by_approval(info.id);
  if (question && desk_) {
    auto reply = desk_->request(qm::proto::ControlCommand(
        qm::proto::control::AgentAnswer{info.state == ApprovalState::allowed, *question}));
    // Both a failed request and a refusal by the app are only logged as a warning; the settlement
    // still goes on to resume the conversation.
    std::optional<std::string> problem;
    if (!reply) problem = reply.error();
    else if (!reply->ok) problem = reply->error.value_or("the app refused");
    if (problem)
      log(LogLevel::warn, "qm_hub::mirror",
          fmt::format("hub: could not pass the answer for the shell's question {} on: {}", *question, *problem));
  }

  if (info.conversation) resume_after_approval(*info.conversation);
}

void Hub::resume_after_approval(const std::string& conversation) {
  // A conversation with a running turn goes back to working, otherwise to idle. The
  // pending-approval check is handed to the store as a callback, not evaluated here.
  const auto back = running_turns_.is_set(conversation) ? qm::proto::ConversationState::working
                                                        : qm::proto::ConversationState::idle;
  auto row = store_->update_conversation_on_settle(
      conversation, [this](const std::string& c) { return approvals_.has_pending(c); }, back);
  // row is an optional of an optional; the update is emitted only when both levels hold a value.
  if (row && *row) emit_conversation_updated((*row)->info);
}

// Desk questions of the expired approvals are always refused, even when resume is false. The set
// resumes each conversation once: three expired in "a" and one in "b" give two resumes.
void Hub::end_expired_approvals(const std::vector<ApprovalInfo>& expired, bool announce, bool resume) {
  if (announce)
    for (const auto& a : expired)
      emit_event(a.conversation, "approval.expired", qm::proto::to_json_value(qm::proto::ApprovalExpiredEvent{a.id}),
                 true);
  refuse_desk_questions_of(expired);
  if (!resume) return;
  std::set<std::string> conversations;
  for (const auto& a : expired)
    if (a.conversation) conversations.insert(*a.conversation);
  for (const auto& c : conversations) resume_after_approval(c);
}

// Each expiry is audited first; then the events are announced through end_expired_approvals, with
// resume left to its default.
void Hub::note_expired(const std::vector<ApprovalInfo>& expired) {
  for (const auto& a : expired)
    (void)audit("approval.expired", "hub", "hub", a.conversation,
                Value(Object{{"approval", a.id}, {"summary", a.summary}}));
  end_expired_approvals(expired, true);
}

// Only the approval ids are passed to refuse_of.
void Hub::refuse_desk_questions_of(const std::vector<ApprovalInfo>& ended) {
  std::vector<std::string> ids;
  ids.reserve(ended.size());
  for (const auto& a : ended) ids.push_back(a.id);
  desk_questions_.refuse_of(ids);
}

}  // namespace qm::hub
