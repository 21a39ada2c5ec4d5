#pragma once
// The read operations: the terminal application's tabs and their text, a conversation's stored
// messages and the newest audit entries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm-hub/core/operations.hpp"
#include "qm-hub/store/audit.hpp"
#include "qm-proto/control_command.hpp"
#include "qm-proto/results.hpp"

namespace qm::hub {

// One command to the terminal application; its data (null when absent), or unavailable with the
// desk client's text, the application's reason, or "the shell refused".
// bad_request "tab is required"
OpError error_tab_required();

// A pane number as a conversation's target reference or a chat command names it: decimal digits
// with one optional leading "+", at most 2^64 - 1; nothing for any other text.
std::optional<uint64_t> pane_number(std::string_view text);

[[nodiscard]] OpResult pane_request(Hub& hub, const qm::proto::ControlCommand& command);
[[nodiscard]] OpResult op_pane_list(Hub& hub);
[[nodiscard]] OpResult op_pane_read(Hub& hub, uint64_t tab, uint32_t lines);
[[nodiscard]] qm::base::expected<std::vector<qm::proto::MessageInfo>, OpError> op_conversation_history(Hub& hub, const std::string& id,
                                                                                  uint64_t limit);
std::vector<qm::proto::AuditEntryInfo> op_audit_tail(Hub& hub, uint64_t limit, std::optional<uint64_t> after);
qm::proto::AuditEntryInfo audit_entry_info(const AuditEntry& entry);

// pane.list, pane.read, conversation.history and audit.tail, under the read scope.
void add_read_operations(OperationRegistry& ops);

}  // namespace qm::hub
