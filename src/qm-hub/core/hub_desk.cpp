// The hub's side of the terminal application at the desk: questions mirrored as approvals, the
// announcement and settlement of approvals, and the turn taint.
#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "qm-hub/core/hub.hpp"

namespace qm::hub {

namespace {

using qm::proto::ApprovalInfo;
using qm::proto::ApprovalState;
using qm::proto::Object;
using qm::proto::Value;

Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

}  // namespace

bool Hub::is_turn_tainted(const std::string& conversation) const {
  std::lock_guard lock(taint_mu_);
  auto it = turn_taint_.find(conversation);
  return it != turn_taint_.end() && it->second;
}

std::size_t Hub::session_count() const {
  std::lock_guard lock(sessions_mu_);
  return sessions_.size();
}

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
    if (auto row = store_->get_conversation(*info.conversation))
      emit_event(info.conversation, "conversation.updated", qm::proto::serialize_conversation_info(row->info), true);
  }
  emit_event(info.conversation, "approval.asked", qm::proto::serialize_approval_info(info), true);
}

void Hub::settle_approval(const ApprovalInfo& info, const Answerer& answerer) {
  const std::string by = answerer_actor(answerer);
  (void)audit("approval.answered", by, "hub", info.conversation,
              Value(Object{{"approval", info.id},
                           {"state", qm::proto::approval_state_to_value(info.state)},
                           {"tier", static_cast<uint64_t>(info.tier)},
                           {"hash", info.hash},
                           {"summary", info.summary}}));
  emit_event(info.conversation, "approval.answered",
             Value(Object{{"id", info.id},
                          {"state", qm::proto::approval_state_to_value(info.state)},
                          {"by", optional_text(info.answered_by)}}),
             true);

  std::optional<uint64_t> question;
  {
    std::lock_guard lock(desk_mu_);
    auto it = std::find_if(desk_questions_.begin(), desk_questions_.end(),
                           [&](const auto& entry) { return entry.second == info.id; });
    if (it != desk_questions_.end()) {
      question = it->first;
      desk_questions_.erase(it);
    }
  }
  if (question && desk_) {
    auto reply = desk_->request(qm::proto::ControlCommand(
        qm::proto::control::AgentAnswer{info.state == ApprovalState::allowed, *question}));
    std::optional<std::string> problem;
    if (!reply) problem = reply.error();
    else if (!reply->ok) problem = reply->error.value_or("the app refused");
    if (problem)
      log(LogLevel::warn, "qm_hub::mirror",
          fmt::format("hub: could not pass the answer for the shell's question {} on: {}", *question, *problem));
  }

  if (info.conversation) {
    auto row = store_->update_conversation_on_settle(
        *info.conversation, [this](const std::string& conversation) { return approvals_.has_pending(conversation); });
    if (row && *row)
      emit_event(info.conversation, "conversation.updated", qm::proto::serialize_conversation_info((*row)->info), true);
  }
}

bool Hub::is_desk_question_mirrored(uint64_t question) const {
  std::lock_guard lock(desk_mu_);
  return desk_questions_.contains(question);
}

void Hub::record_desk_question(uint64_t question, std::string approval) {
  std::lock_guard lock(desk_mu_);
  desk_questions_.insert_or_assign(question, std::move(approval));
}

std::vector<std::pair<uint64_t, std::string>> Hub::take_desk_questions_except(const std::vector<uint64_t>& pending) {
  std::vector<std::pair<uint64_t, std::string>> gone;
  std::lock_guard lock(desk_mu_);
  for (auto it = desk_questions_.begin(); it != desk_questions_.end();) {
    if (std::find(pending.begin(), pending.end(), it->first) == pending.end()) {
      gone.emplace_back(it->first, std::move(it->second));
      it = desk_questions_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

bool Hub::has_desk_questions() const {
  std::lock_guard lock(desk_mu_);
  return !desk_questions_.empty() || !desk_refusals_.empty();
}

void Hub::refuse_desk_questions_of(const std::vector<ApprovalInfo>& ended) {
  if (ended.empty()) return;
  std::lock_guard lock(desk_mu_);
  for (auto it = desk_questions_.begin(); it != desk_questions_.end();) {
    bool gone = std::any_of(ended.begin(), ended.end(), [&](const ApprovalInfo& a) { return a.id == it->second; });
    if (gone) {
      desk_refusals_.push_back(it->first);
      it = desk_questions_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<uint64_t> Hub::take_desk_refusals() {
  std::lock_guard lock(desk_mu_);
  return std::exchange(desk_refusals_, {});
}

}  // namespace qm::hub
