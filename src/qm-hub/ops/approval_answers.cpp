/*
 * Carries answers to pending approvals from a paired device, a chat account or the desk to the
 * hub's approval table. op_approval_answer turns the caller into an Answerer. For a device, it
 * marks the answer as signed only when signed_by_device verifies it. answer_approval_from_chat
 * first requires a live chat account and takes its scope from that account. answer_approval then
 * hands the answer to the table: an accepted answer is settled in Conversations, and a refusal is
 * audited and, if the table expired the approval during the answer, reported as an expiry.
 * to_op_result turns the outcome into a reply or an error coded by refusal_code.
 */
#include "qm-hub/ops/approval_answers.hpp"

#include "qm-base/expected.hpp"
#include "qm-base/overload.hpp"
#include "qm-hub/conversations/conversations.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/ops/admin_requests.hpp"
#include "qm-hub/util/encoding.hpp"
#include "qm-proto/pairing.hpp"

namespace qm::hub {

namespace {

using qm::proto::ApprovalInfo;
using qm::proto::ApprovalState;
using qm::proto::ErrorCode;
using qm::proto::Object;
using qm::proto::Value;

// Example: an already_answered refusal whose approval now stands expired gives expired, and one
// that stands allowed or denied gives conflict, so a client can tell "too late" from "someone else
// answered".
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
  // The three permission refusals break out of the switch and end here as forbidden.
  return ErrorCode::forbidden;
}

// An accepted answer becomes {"id", "state"}, with the state in its protocol form; a refusal
// becomes an OpError whose message is the refusal's own text.
OpResult to_op_result(const AnswerResult& answered) {
  if (const auto* info = std::get_if<ApprovalInfo>(&answered))
    return Value(Object{{"id", info->id}, {"state", qm::proto::approval_state_to_value(info->state)}});
  // The variant holds only these two types and the first was ruled out above, so this get reads
  // the refusal.
  const auto& refusal = std::get<AnswerRefusal>(answered);
  return qm::base::unexpected(op_error(refusal_code(refusal), refusal.text()));
}

// Signed only when the device is known, the signature decodes and it verifies over the approve
// text of the approval as the hub holds it: a text the client sent is never what is checked.
bool signed_by_device(Hub& hub, const std::string& device_id, const std::string& approval_id,
                      const std::optional<std::string>& signature, bool allow) {
  // A missing signature makes the answer unsigned; it still goes on to the table, which sees
  // signed as false.
  if (!signature) return false;
  auto device = hub.store().get_device(device_id);
  if (!device) return false;
  auto approval = hub.approvals().get(approval_id);
  if (!approval) return false;
  // The text is built from the box id, the stored approval and allow, so a signature made for one
  // answer or one box is not checked against another's text.
  auto text = qm::proto::approval_signing_text(hub.box_id(), *approval, allow);
  // When no signing text can be built, the answer counts as unsigned.
  if (!text) return false;
  return qm::proto::verify_signature(device->public_key, *text, *signature);
}

}  // namespace

AnswerResult answer_approval(Conversations& conversations, const std::string& channel, const Answerer& answerer,
                             const std::string& id, const std::string& hash, bool allow) {
  Hub& hub = conversations.hub();
  // The table gets the id, the hash, allow, the answerer and the hub clock time, and gives back
  // either the approval's updated info or the reason it refused.
  AnswerResult answered = hub.approvals().answer(id, hash, allow, answerer, hub.clock_ms());
  if (const auto* info = std::get_if<ApprovalInfo>(&answered)) {
    // Settling happens only here, after the table accepted, so a refused answer never reaches the
    // conversation.
    conversations.settle(*info, answerer);
    return answered;
  }
  const auto& refusal = std::get<AnswerRefusal>(answered);
  // The table found the approval past its time while answering: its stored record is read again
  // and passed on as expired, even though this answer is refused.
  if (refusal.expired_here)
    if (auto expired = hub.approvals().get(id)) conversations.note_expired({*expired});
  (void)hub.audit("approval.refused", answerer_actor(answerer), channel, std::nullopt,
                  Value(Object{{"approval", id}, {"allow", allow}, {"why", refusal.text()}}));
  // The refusal is returned unchanged; callers map it themselves (to_op_result for operations).
  return answered;
}

OpResult op_approval_answer(Conversations& conversations, const Caller& caller,
                            const qm::proto::ApprovalAnswerArgs& args) {
  Hub& hub = conversations.hub();
  // Pointers into args, which outlives the visit below whose lambdas capture by reference.
  const std::string* id = &args.id;
  const std::string* hash = &args.hash;
  const bool allow = args.allow;

  std::optional<std::string> signature;
  // The signature comes base64url-encoded and is decoded before it is verified.
  if (args.signature) signature = base64url_decode(*args.signature);

  // Device answers carry their scopes and the signed flag computed here, chat answers carry
  // channel, user and scopes, and the desk carries nothing.
  Answerer answerer = std::visit(
      qm::base::Overload{[&](const Caller::Device& d) {
                           return Answerer{Answerer::Device{d.id, d.scopes,
                                                            signed_by_device(hub, d.id, *id, signature, allow)}};
                         },
                         [](const Caller::Chat& c) { return Answerer{Answerer::Chat{c.channel, c.user_id, c.scopes}}; },
                         [](const Caller::Desk&) { return Answerer{Answerer::Desk{}}; }},
      caller.who);
  // caller.channel() names the channel under which a refusal is audited.
  return to_op_result(answer_approval(conversations, caller.channel(), answerer, *id, *hash, allow));
}

OpResult answer_approval_as_desk(Conversations& conversations, const std::string& id, const std::string& hash,
                                 bool allow) {
  // The desk goes through the same operation as a client, with no signature, so its answer is
  // checked against the given hash like any other.
  return op_approval_answer(conversations, Caller{Caller::Desk{}}, qm::proto::ApprovalAnswerArgs{id, hash, allow, std::nullopt});
}

AnswerResult answer_approval_from_chat(Conversations& conversations, const std::string& channel,
                                       const std::string& user, const std::string& id, const std::string& hash,
                                       bool allow) {
  Hub& hub = conversations.hub();
  auto account = hub.store().get_chat_account(channel, user);
  // All three conditions lead to the same refusal: no stored account, a revoked one, or a cut hub.
  if (!account || account->revoked_at || hub.is_cut()) {
    (void)hub.audit("approval.refused", channel + ":" + user, channel, std::nullopt,
                    Value(Object{{"approval", id}, {"why", "not a paired account"}}));
    // The audit actor is channel and user joined by a colon, e.g. channel "chat" and user "7" give
    // "chat:7".
    return AnswerRefusal{AnswerRefusalKind::sender_may_not};
  }
  // The scope comes from the stored account, not from anything the chat sent.
  return answer_approval(conversations, channel, Answerer{Answerer::Chat{channel, user, account->scope}}, id, hash,
                         allow);
}

// The lambda holds its own copy of the shared_ptr, so Conversations lives as long as the
// registered handler does.
void add_approval_operations(OperationRegistry& ops, std::shared_ptr<Conversations> conversations) {
  // No registry scope: the handler checks who answers.
  ops.add<qm::proto::ApprovalAnswerArgs, Value>(
      "approval.answer", std::nullopt,
      [conversations](Hub&, const Caller& caller, const qm::proto::ApprovalAnswerArgs& args) {
        // The registry's Hub argument goes unused: Conversations reaches its own hub.
        return op_approval_answer(*conversations, caller, args);
      });
}

}  // namespace qm::hub
