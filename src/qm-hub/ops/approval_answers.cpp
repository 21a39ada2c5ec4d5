#include "qm-hub/ops/approval_answers.hpp"

#include "qm-base/expected.hpp"
#include "qm-base/overload.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/util/encoding.hpp"
#include "qm-proto/pairing.hpp"

namespace qm::hub {

namespace {

using qm::proto::ApprovalInfo;
using qm::proto::ApprovalState;
using qm::proto::ErrorCode;
using qm::proto::Object;
using qm::proto::Value;

ErrorCode refusal_code(const AnswerRefusal& refusal) {
  switch (refusal.kind) {
    case AnswerRefusalKind::no_such_approval:
      return ErrorCode::not_found;
    case AnswerRefusalKind::already_answered:
      return refusal.state == ApprovalState::expired ? ErrorCode::expired : ErrorCode::conflict;
    case AnswerRefusalKind::wrong_action:
      return ErrorCode::bad_request;
    case AnswerRefusalKind::needs_signature:
    case AnswerRefusalKind::sender_may_not:
    case AnswerRefusalKind::blocklisted:
      break;
  }
  return ErrorCode::forbidden;
}

OpResult to_op_result(const AnswerResult& answered) {
  if (const auto* info = std::get_if<ApprovalInfo>(&answered))
    return Value(Object{{"id", info->id}, {"state", qm::proto::approval_state_to_value(info->state)}});
  const auto& refusal = std::get<AnswerRefusal>(answered);
  return qm::base::unexpected(op_error(refusal_code(refusal), refusal.text()));
}

// Signed only when the device is known, the signature decodes and it verifies over the approve
// text of the approval as the hub holds it: a text the client sent is never what is checked.
bool signed_by_device(Hub& hub, const std::string& device_id, const std::string& approval_id,
                      const std::optional<std::string>& signature, bool allow) {
  if (!signature) return false;
  auto device = hub.store().get_device(device_id);
  if (!device) return false;
  auto approval = hub.approvals().get(approval_id);
  if (!approval) return false;
  auto text = qm::proto::approval_signing_text(hub.box_id(), *approval, allow);
  if (!text) return false;
  return qm::proto::verify_signature(device->public_key, *text, *signature);
}

}  // namespace

AnswerResult answer_approval(Hub& hub, const std::string& channel, const Answerer& answerer, const std::string& id,
                             const std::string& hash, bool allow) {
  AnswerResult answered = hub.approvals().answer(id, hash, allow, answerer, hub.clock_ms());
  if (const auto* info = std::get_if<ApprovalInfo>(&answered)) {
    hub.settle_approval(*info, answerer);
    return answered;
  }
  const auto& refusal = std::get<AnswerRefusal>(answered);
  if (refusal.expired_here)
    if (auto expired = hub.approvals().get(id)) hub.note_expired({*expired});
  (void)hub.audit("approval.refused", answerer_actor(answerer), channel, std::nullopt,
                  Value(Object{{"approval", id}, {"allow", allow}, {"why", refusal.text()}}));
  return answered;
}

OpResult op_approval_answer(Hub& hub, const Caller& caller, const Value& args) {
  auto id = require_str_arg(args, "id");
  if (!id) return qm::base::unexpected(id.error());
  auto hash = require_str_arg(args, "hash");
  if (!hash) return qm::base::unexpected(hash.error());
  const Value* allow_value = args.is_object() ? args.find("allow") : nullptr;
  if (!allow_value || !allow_value->is_bool())
    return qm::base::unexpected(op_error(ErrorCode::bad_request, "allow is required"));
  const bool allow = allow_value->as_bool();

  std::optional<std::string> signature;
  if (auto text = optional_str_arg(args, "signature")) signature = base64url_decode(*text);

  Answerer answerer = std::visit(
      qm::base::Overload{[&](const Caller::Device& d) {
                           return Answerer{Answerer::Device{d.id, d.scopes,
                                                            signed_by_device(hub, d.id, *id, signature, allow)}};
                         },
                         [](const Caller::Chat& c) { return Answerer{Answerer::Chat{c.channel, c.user_id, c.scopes}}; },
                         [](const Caller::Desk&) { return Answerer{Answerer::Desk{}}; }},
      caller.who);
  return to_op_result(answer_approval(hub, caller.channel(), answerer, *id, *hash, allow));
}

OpResult answer_approval_as_desk(Hub& hub, const std::string& id, const std::string& hash, bool allow) {
  return op_approval_answer(hub, Caller{Caller::Desk{}}, Value(Object{{"id", id}, {"hash", hash}, {"allow", allow}}));
}

AnswerResult answer_approval_from_chat(Hub& hub, const std::string& channel, const std::string& user,
                                       const std::string& id, const std::string& hash, bool allow) {
  auto account = hub.store().get_chat_account(channel, user);
  if (!account || account->revoked_at || hub.is_cut()) {
    (void)hub.audit("approval.refused", channel + ":" + user, channel, std::nullopt,
                    Value(Object{{"approval", id}, {"why", "not a paired account"}}));
    return AnswerRefusal{AnswerRefusalKind::sender_may_not};
  }
  return answer_approval(hub, channel, Answerer{Answerer::Chat{channel, user, account->scope}}, id, hash, allow);
}

void add_approval_operations(OperationRegistry& ops) {
  ops.add("approval.answer", {std::nullopt, op_approval_answer});
}

}  // namespace qm::hub
