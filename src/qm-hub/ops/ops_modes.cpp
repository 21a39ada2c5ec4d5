/*
 * Handles mode.set: reads the conversation, the mode and the minutes, then applies watch or ask at
 * once. Trusted mode is applied directly only for a non-chat caller holding approve-destructive. A
 * chat account that passes has_approve instead opens a tier-3 approval, whose continuation from
 * trusted_when_allowed applies the mode if the owner allows it. Every other caller asking for
 * trusted is refused as forbidden, all with the same text.
 */
#include "qm-hub/ops/ops_modes.hpp"

#include <fmt/format.h>

#include "qm-base/expected.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-proto/results.hpp"

namespace qm::hub {

namespace {

using qm::proto::AgentMode;
using qm::proto::ErrorCode;
using qm::proto::ModeSetResult;
using qm::proto::Object;
using qm::proto::Value;

constexpr std::string_view kTrustedNeedsDevice =
    "trusted mode needs a paired device that may approve destructive actions";
constexpr std::string_view kTrustedEvidence =
    "Trusted mode: ordinary commands and changes run without a question. Deletes, sudo, deploys, payments, messages "
    "and anything that leaves the machine still ask.";

OpError trusted_refused() { return op_error(ErrorCode::forbidden, std::string(kTrustedNeedsDevice)); }

// A chat account cannot turn trusted mode on by itself: its request becomes a tier-3 approval for
// the owner's device, whose allow applies the mode.
[[nodiscard]] OpResult request_trusted(Hub& hub, const Caller& caller, const StoredConversation& row,
                                       uint32_t minutes) {
  const std::string& id = row.info.id;
  ApprovalRequest request;
  // Example: title "Build" and 30 minutes read: let "Build" act without asking for 30 minutes.
  request.summary = fmt::format("let \"{}\" act without asking for {} minutes", row.info.title, minutes);
  request.requester = caller.actor();
  request.conversation = id;
  request.evidence = std::string(kTrustedEvidence);
  // The action records what an allow will do, matching the arguments given to the continuation.
  request.action = Value(Object{{"set-mode", "trusted"}, {"minutes", minutes}, {"conversation", id}});
  request.tainted = false;
  request.tier = 3;
  request.source = qm::proto::ApprovalSource::mode;
  // No thread waits for the answer: the mode is applied when the approval ends allowed. The hub is
  // held weakly, since its own table keeps the continuation.
  auto opened = hub.approvals().open(request, hub.clock_ms(), trusted_when_allowed(hub.weak_from_this(), caller, id, minutes));
  hub.announce_approval(opened.info);
  // The answer reports the mode still in effect, not trusted, with its third field true and a line
  // asking the owner to approve.
  return qm::proto::to_json_value(ModeSetResult{hub.effective_mode(id), std::nullopt, true,
                                                "Approve on your phone to turn trusted mode on."});
}

}  // namespace

ApprovalContinuation trusted_when_allowed(std::weak_ptr<Hub> hub, Caller caller, std::string conversation,
                                          uint32_t minutes) {
  return [hub = std::move(hub), caller = std::move(caller), conversation = std::move(conversation),
          minutes](const ApprovalOutcome& outcome) {
    if (!std::holds_alternative<ApprovalOutcome::Allowed>(outcome.what)) return;
    // If the hub is gone by the time the approval ends, the lock fails and nothing happens.
    if (auto h = hub.lock()) h->apply_mode(caller, conversation, AgentMode::trusted, true, minutes);
  };
}

OpResult op_mode_set(Hub& hub, const Caller& caller, const Value& args) {
  auto id = require_str_arg(args, "conversation");
  if (!id) return qm::base::unexpected(id.error());
  auto row = hub.store().get_conversation(*id);
  if (!row) return qm::base::unexpected(op_error(ErrorCode::not_found, fmt::format("no conversation {}", *id)));
  auto word = require_str_arg(args, "mode");
  if (!word) return qm::base::unexpected(word.error());
  auto mode = qm::proto::parse_agent_mode(*word);
  if (!mode) return qm::base::unexpected(op_error(ErrorCode::bad_request, "mode is watch, ask or trusted"));
  // int_arg is given 10 and 120 for minutes; a result of 0 is raised to 1, so trusted mode is
  // never applied for zero minutes.
  auto minutes = static_cast<uint32_t>(int_arg(args, "minutes", 10, 120));
  if (minutes == 0) minutes = 1;

  // Watch and ask take effect at once with no scope beyond chat, and their answer carries no
  // minutes.
  if (*mode != AgentMode::trusted) {
    hub.apply_mode(caller, *id, *mode, false, 0);
    return qm::proto::to_json_value(ModeSetResult{*mode, std::nullopt, std::nullopt, std::nullopt});
  }
  // A chat account is judged by its own scopes only: when has_approve holds it gets an approval
  // request, never the mode directly.
  if (const auto* chat = std::get_if<Caller::Chat>(&caller.who)) {
    if (!has_approve(chat->scopes)) return qm::base::unexpected(trusted_refused());
    return request_trusted(hub, caller, *row, minutes);
  }
  // Any other caller needs approve-destructive, and then trusted mode is applied for the given
  // minutes right away.
  if (!caller.has_scope("approve-destructive")) return qm::base::unexpected(trusted_refused());
  hub.apply_mode(caller, *id, AgentMode::trusted, true, minutes);
  return qm::proto::to_json_value(ModeSetResult{AgentMode::trusted, minutes, std::nullopt, std::nullopt});
}

// Registered in the untyped form, so op_mode_set reads its Value arguments itself.
void add_mode_operations(OperationRegistry& ops) { ops.add("mode.set", {"chat", op_mode_set}); }

}  // namespace qm::hub
