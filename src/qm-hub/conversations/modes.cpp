// A conversation's mode: the stored word, with trusted bounded by a deadline held in memory; a
// chat account's request for trusted mode is put to the owner's device first.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "qm-base/expected.hpp"
#include "qm-hub/conversations/conversations.hpp"
#include "qm-hub/core/approval_reach.hpp"
#include "qm-hub/core/hub.hpp"

namespace qm::hub {

namespace {

using qm::proto::AgentMode;
using qm::proto::ErrorCode;
using qm::proto::ModeSetResult;
using qm::proto::Object;
using qm::proto::Value;

constexpr uint32_t kDefaultTrustedMinutes = 10;
constexpr uint32_t kMostTrustedMinutes = 120;

constexpr std::string_view kTrustedNeedsDevice =
    "trusted mode needs a paired device that may approve destructive actions";
constexpr std::string_view kTrustedWaits = "Trusted mode goes on once you approve it.";
constexpr std::string_view kTrustedEvidence =
    "Trusted mode: ordinary commands and changes run without a question. Deletes, sudo, deploys, payments, messages "
    "and anything that leaves the machine still ask.";

std::chrono::seconds trusted_length(bool with_minutes, uint32_t minutes) {
  uint32_t m = with_minutes ? minutes : kDefaultTrustedMinutes;
  if (m == 0) m = 1;
  return std::chrono::seconds(60 * std::min(m, kMostTrustedMinutes));
}

OpError trusted_refused() { return op_error(ErrorCode::forbidden, std::string(kTrustedNeedsDevice)); }

// What runs when a chat account's request for trusted mode ends: an allow turns trusted mode on
// for `minutes`; a denial or the expiry changes nothing. The conversations are held weakly, since
// the hub's own approval table keeps the continuation.
ApprovalContinuation trusted_when_allowed(std::weak_ptr<Conversations> conversations, Caller caller,
                                          std::string conversation, uint32_t minutes) {
  return [conversations = std::move(conversations), caller = std::move(caller), conversation = std::move(conversation),
          minutes](const ApprovalOutcome& outcome) {
    if (!std::holds_alternative<ApprovalOutcome::Allowed>(outcome.what)) return;
    if (auto c = conversations.lock()) c->apply_mode(caller, conversation, AgentMode::trusted, true, minutes);
  };
}

}  // namespace

AgentMode Conversations::effective_mode(const std::string& conversation) {
  auto row = hub_->store().get_conversation(conversation);
  return row ? effective_mode(*row) : AgentMode::ask;
}

AgentMode Conversations::effective_mode(const StoredConversation& row) {
  if (row.info.mode != AgentMode::trusted) return row.info.mode;
  return trusted_modes_.is_trusted(row.info.id) ? AgentMode::trusted : AgentMode::ask;
}

void Conversations::apply_mode(const Caller& caller, const std::string& conversation, AgentMode mode,
                               bool with_minutes, uint32_t minutes) {
  if (mode == AgentMode::trusted)
    trusted_modes_.grant(conversation, trusted_length(with_minutes, minutes));
  else
    trusted_modes_.end(conversation);
  auto updated = hub_->store().update_conversation_mode(conversation, mode);
  if (!updated || !*updated) return;
  (void)hub_->audit("mode.set", caller.actor(), caller.channel(), conversation,
                    Value(Object{{"mode", std::string(qm::base::word_of(mode))},
                                 {"minutes", with_minutes ? Value(minutes) : Value()}}));
  hub_->emit_conversation_updated((*updated)->info);
}

// A chat account cannot turn trusted mode on by itself: its request becomes a tier-3 approval for
// the owner's device, whose allow applies the mode.
ModeSetResult Conversations::request_trusted(const Caller& caller, const StoredConversation& row, uint32_t minutes) {
  const std::string& id = row.info.id;
  ApprovalRequest request;
  request.summary = fmt::format("let \"{}\" act without asking for {} minutes", row.info.title, minutes);
  request.requester = caller.actor();
  request.conversation = id;
  request.evidence = std::string(kTrustedEvidence);
  request.action = Value(Object{{"set-mode", "trusted"}, {"minutes", minutes}, {"conversation", id}});
  request.tainted = false;
  request.tier = 3;
  request.source = qm::proto::ApprovalSource::mode;
  // No thread waits for the answer: the mode is applied when the approval ends allowed.
  auto opened = hub_->approvals().open(request, hub_->clock_ms(), trusted_when_allowed(weak_from_this(), caller, id, minutes));
  announce(opened.info);
  // Sent where the question sends the owner, so the two never disagree.
  std::string message(kTrustedWaits);
  if (auto where = approval_reach_line(approval_reach(*hub_, opened.info.id))) message += " " + *where;
  return ModeSetResult{effective_mode(id), std::nullopt, true, std::move(message)};
}

OpOutcome<ModeSetResult> Conversations::set_mode(const Caller& caller, const std::string& id,
                                                 const std::optional<std::string>& word, uint32_t minutes) {
  auto row = hub_->store().get_conversation(id);
  if (!row) return qm::base::unexpected(op_error(ErrorCode::not_found, fmt::format("no conversation {}", id)));
  if (!word) return qm::base::unexpected(op_error(ErrorCode::bad_request, "mode is required"));
  auto mode = qm::proto::parse_agent_mode(*word);
  if (!mode) return qm::base::unexpected(op_error(ErrorCode::bad_request, "mode is watch, ask or trusted"));
  if (minutes == 0) minutes = 1;

  if (*mode != AgentMode::trusted) {
    apply_mode(caller, id, *mode, false, 0);
    return ModeSetResult{*mode, std::nullopt, std::nullopt, std::nullopt};
  }
  if (const auto* chat = std::get_if<Caller::Chat>(&caller.who)) {
    if (!has_approve(chat->scopes)) return qm::base::unexpected(trusted_refused());
    return request_trusted(caller, *row, minutes);
  }
  if (!caller.has_scope("approve-destructive")) return qm::base::unexpected(trusted_refused());
  apply_mode(caller, id, AgentMode::trusted, true, minutes);
  return ModeSetResult{AgentMode::trusted, minutes, std::nullopt, std::nullopt};
}

}  // namespace qm::hub
