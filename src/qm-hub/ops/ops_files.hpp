#pragma once
// Tickets for moving files over plain HTTP beside the client protocol.

#include "qm-hub/core/operations.hpp"

namespace qm::hub {

// Grants a one-time ticket: {"kind": "put", "conversation"} to upload into a conversation,
// {"kind": "get", "id"} to download a stored file. Answers the ticket's URL, its life and the
// largest upload.
[[nodiscard]] OpResult op_file_ticket(Hub& hub, const Caller& caller, const qm::proto::FileTicketArgs& args);

// file.ticket, under the chat scope.
void add_file_operations(OperationRegistry& ops);

}  // namespace qm::hub
