#pragma once
// Answers to pending approvals, from a paired device, a chat account or the desk. Every path
// goes through `answer_approval`, so each accepted answer is settled once and each refusal audited.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "qm-hub/conversations/conversations.hpp"
#include "qm-hub/core/approval_table.hpp"
#include "qm-hub/core/operations.hpp"

namespace qm::hub {

using AnswerResult = std::variant<qm::proto::ApprovalInfo, AnswerRefusal>;

// Puts the answer to the table; an accepted one is settled (`Conversations::settle`), a refused one
// audited as "approval.refused" on `channel`, and an answer that came too late ends the approval
// as the clock would have.
AnswerResult answer_approval(Conversations& conversations, const std::string& channel, const Answerer& answerer,
                             const std::string& id, const std::string& hash, bool allow);

// approval.answer {id, hash, allow, signature?}: {"id", "state"}, or the refusal as an error. A
// device's answer counts as signed only when its signature verifies over the hub's own record of
// the approval.
[[nodiscard]] OpResult op_approval_answer(Conversations& conversations, const Caller& caller,
                                          const qm::proto::ApprovalAnswerArgs& args);

// The desk's answer, checked against the hash it was asked with.
[[nodiscard]] OpResult answer_approval_as_desk(Conversations& conversations, const std::string& id,
                                               const std::string& hash, bool allow);

// A chat button pressed by (channel, user): answered in the name of the stored chat account, which
// must exist, not be revoked, and the remote access not be cut; else refused as a sender who may
// not answer, audited with "not a paired account", and the table is not asked.
AnswerResult answer_approval_from_chat(Conversations& conversations, const std::string& channel,
                                       const std::string& user, const std::string& id, const std::string& hash,
                                       bool allow);

// A link into the web client that names approval `id`, for an answer a chat button may not give:
// the hub's own address (the tailnet's, else the relay's page, else the local listener's) with
// "/#approve={id}"; nothing while the hub knows no address of its own.
std::optional<std::string> approval_link(Hub& hub, const std::string& id);

// Where the owner can answer an approval that a chat button may not allow. A phone opens the link
// only through the tailnet or the relay; a page on the local listener alone is reachable from this
// computer only, so the question then says so rather than hand the phone a link to itself.
struct ApprovalReach {
  std::optional<std::string> phone_link;  // "{address}/#approve={id}"
  bool local_page = false;                // no phone link, but the hub's page is up on this computer
  bool operator==(const ApprovalReach&) const = default;
};
ApprovalReach approval_reach(Hub& hub, const std::string& id);

// approval.answer, with no registry scope: the handler checks who answers.
void add_approval_operations(OperationRegistry& ops, std::shared_ptr<Conversations> conversations);

}  // namespace qm::hub
