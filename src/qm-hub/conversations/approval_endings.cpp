// The announcement and end of approvals as their conversations see them, and the desk questions
// they mirror.

#include <set>

#include <fmt/format.h>

#include "qm-hub/conversations/conversations.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-proto/results.hpp"

namespace qm::hub {

namespace {

using qm::proto::ApprovalInfo;
using qm::proto::ApprovalState;
using qm::proto::Object;
using qm::proto::Value;

// Forgets the desk questions these approvals mirrored; the next desk tick refuses them.
void refuse_desk_questions_of(Hub& hub, const std::vector<ApprovalInfo>& ended) {
  // The desk table is given only the approval ids, all in one call, so each question mirroring any
  // of them is dropped together.
  std::vector<std::string> ids;
  ids.reserve(ended.size());
  for (const auto& a : ended) ids.push_back(a.id);
  hub.desk_questions().refuse_of(ids);
}

}  // namespace

// Audits the new approval, then for one tied to a conversation marks that conversation as asking
// and announces its row, then emits "approval.asked"; a refusing audit stops none of this.
void Conversations::announce(const ApprovalInfo& info) {
  Hub& hub = *hub_;
  (void)hub.audit("approval.asked", info.requester, "hub", info.conversation,
                  Value(Object{{"approval", info.id},
                               {"tier", static_cast<uint64_t>(info.tier)},
                               {"source", qm::proto::approval_source_to_value(info.source)},
                               {"summary", info.summary},
                               {"hash", info.hash},
                               {"tainted", info.tainted}}));
  // An approval with no conversation is only audited and emitted, with no row to change.
  if (info.conversation) {
    (void)hub.store().update_conversation_on_ask(*info.conversation);
    if (auto row = hub.store().get_conversation(*info.conversation)) hub.emit_conversation_updated(row->info);
  }
  hub.emit_event(info.conversation, "approval.asked", qm::proto::serialize_approval_info(info), true);
}

void Conversations::settle(const ApprovalInfo& info, const Answerer& answerer) {
  Hub& hub = *hub_;
  // The audit names whoever answered, not the requester, so the log shows who decided.
  const std::string by = answerer_actor(answerer);
  (void)hub.audit("approval.answered", by, "hub", info.conversation,
                  Value(Object{{"approval", info.id},
                               {"state", qm::proto::approval_state_to_value(info.state)},
                               {"tier", static_cast<uint64_t>(info.tier)},
                               {"hash", info.hash},
                               {"summary", info.summary}}));
  hub.emit_event(info.conversation, "approval.answered",
                 qm::proto::to_json_value(qm::proto::ApprovalAnsweredEvent{info.id, info.state, info.answered_by}),
                 true);

  // The mirrored desk question is taken before the desk is checked, so with no desk attached it is
  // still dropped and never answered.
  std::optional<uint64_t> question = hub.desk_questions().take_by_approval(info.id);
  if (question && hub.desk()) {
    // Only the allowed state sends yes; every other ending reaches the desk as no.
    auto reply = hub.desk()->request(qm::proto::ControlCommand(
        qm::proto::control::AgentAnswer{info.state == ApprovalState::allowed, *question}));
    std::optional<std::string> problem;
    if (!reply) problem = reply.error();
    else if (!reply->ok) problem = reply->error.value_or("the app refused");
    // Failing to pass the answer on is only logged; the approval stays settled and the
    // conversation still resumes below.
    if (problem)
      hub.log(LogLevel::warn, "qm_hub::mirror",
              fmt::format("hub: could not pass the answer for the shell's question {} on: {}", *question, *problem));
  }

  if (info.conversation) resume_after_approval(*info.conversation);
}

void Conversations::resume_after_approval(const std::string& conversation) {
  // A conversation whose turn is still running goes back to working, any other to idle.
  const auto back = running_turns_.is_set(conversation) ? qm::proto::ConversationState::working
                                                        : qm::proto::ConversationState::idle;
  // The pending check is handed to the store as a callback, so it is asked while the store updates
  // the row, not before.
  auto row = hub_->store().update_conversation_on_settle(
      conversation, [this](const std::string& c) { return hub_->approvals().has_pending(c); }, back);
  // Nothing is announced unless the store gave back a changed row.
  if (row && *row) hub_->emit_conversation_updated((*row)->info);
}

// Ends expired approvals: each may be announced, their desk questions are refused, and with
// `resume` their conversations are resumed.
void Conversations::end_expired(const std::vector<ApprovalInfo>& expired, bool announce_each, bool resume) {
  if (announce_each)
    for (const auto& a : expired)
      hub_->emit_event(a.conversation, "approval.expired",
                       qm::proto::to_json_value(qm::proto::ApprovalExpiredEvent{a.id}), true);
  refuse_desk_questions_of(*hub_, expired);
  if (!resume) return;
  // The set makes each conversation resume once: three expired approvals in one conversation and
  // one in another give two resumes.
  std::set<std::string> conversations;
  for (const auto& a : expired)
    if (a.conversation) conversations.insert(*a.conversation);
  for (const auto& c : conversations) resume_after_approval(c);
}

// Each expiry is audited with "hub" as actor, since no person ended it, before the approvals are
// ended and announced.
void Conversations::note_expired(const std::vector<ApprovalInfo>& expired) {
  for (const auto& a : expired)
    (void)hub_->audit("approval.expired", "hub", "hub", a.conversation,
                      Value(Object{{"approval", a.id}, {"summary", a.summary}}));
  end_expired(expired, true);
}

void Conversations::expire_due() {
  // One `now` is read here and used for both the approvals and the hub's own expiries, so they
  // agree on what is due.
  const int64_t now = hub_->wall_now();
  note_expired(hub_->approvals().expire_due(now));
  // Not under the table's lock: the change stores, audits and emits.
  for (const auto& [id, until] : trusted_modes_.due()) {
    // A grant made since the look above stands; only the deadline that passed ends.
    if (!trusted_modes_.holds(id, until)) continue;
    // The lapsed mode goes back to ask as if the desk had set it.
    apply_mode(Caller{Caller::Desk{}}, id, qm::proto::AgentMode::ask, false, 0);
  }
  hub_->expire_due(now);
}

void Conversations::cut_remote_access() {
  // The hub runs the callback while cutting remote access, so every approval still open expires,
  // is announced and has its conversation resumed.
  hub_->cut_remote_access([this] { end_expired(hub_->approvals().expire_all(), true); });
}

}  // namespace qm::hub
