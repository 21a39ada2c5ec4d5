#pragma once
// Answers to pending approvals, from a paired device, a chat account or the desk. Every path
// goes through `answer_approval`, so each accepted answer is settled once and each refusal audited.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "qm-hub/conversations/conversations.hpp"
#include "qm-hub/core/approval_reach.hpp"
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

// approval.answer, with no registry scope: the handler checks who answers.
void add_approval_operations(OperationRegistry& ops, std::shared_ptr<Conversations> conversations);

}  // namespace qm::hub
