#pragma once
// The read operations: the terminal application's tabs and their text (core/desk_panes.hpp), a
// conversation's stored messages and the newest audit entries.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qm-hub/core/operations.hpp"
#include "qm-hub/store/audit.hpp"
#include "qm-proto/results.hpp"

namespace qm::hub {

[[nodiscard]] qm::base::expected<std::vector<qm::proto::MessageInfo>, OpError> op_conversation_history(Hub& hub, const std::string& id,
                                                                                  uint64_t limit);
std::vector<qm::proto::AuditEntryInfo> op_audit_tail(Hub& hub, uint64_t limit, std::optional<uint64_t> after);
qm::proto::AuditEntryInfo audit_entry_info(const AuditEntry& entry);

// pane.list, pane.read, conversation.history and audit.tail, under the read scope.
void add_read_operations(OperationRegistry& ops);

}  // namespace qm::hub
