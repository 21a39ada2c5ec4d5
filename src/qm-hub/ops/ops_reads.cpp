/*
 * Registers the read-scope operations: pane.list and pane.read on the desk, conversation.history
 * from the store, and audit.tail from the audit log. History and audit entries are copied into
 * protocol records. Both read functions check their limits before calling down.
 */
#include "qm-hub/ops/ops_reads.hpp"

#include <limits>

#include <fmt/format.h>

#include "qm-hub/core/desk_panes.hpp"
#include "qm-hub/core/hub.hpp"

namespace qm::hub {

namespace {

using qm::proto::ErrorCode;
using qm::proto::Value;

}  // namespace

qm::base::expected<std::vector<qm::proto::MessageInfo>, OpError> op_conversation_history(Hub& hub, const std::string& id,
                                                                                  uint64_t limit) {
  // A missing conversation is not_found even when the limit is 0; only after that check does a
  // zero limit give an empty list.
  if (!hub.store().get_conversation(id))
    return qm::base::unexpected(op_error(ErrorCode::not_found, fmt::format("no conversation {}", id)));
  if (limit == 0) return std::vector<qm::proto::MessageInfo>{};
  return hub.store().recent_messages(id, limit);
}

qm::proto::AuditEntryInfo audit_entry_info(const AuditEntry& e) {
  return {e.id, e.ts, e.kind, e.actor, e.channel, e.conversation, e.data};
}

std::vector<qm::proto::AuditEntryInfo> op_audit_tail(Hub& hub, uint64_t limit, std::optional<uint64_t> after) {
  std::vector<qm::proto::AuditEntryInfo> out;
  const auto& log = hub.audit_log();
  // With no audit log, or a zero limit, the answer is an empty list rather than an error.
  if (!log || limit == 0) return out;
  // The log takes int64_t, so limits are clamped to its largest value: a limit of 2^64-1 becomes
  // 2^63-1, and an after at or above that returns nothing instead of turning negative.
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // An id beyond every stored one leaves nothing to show.
  if (after && *after >= kMax) return out;
  // Without after, 0 is passed as the starting id.
  for (const auto& e : log->list(static_cast<int64_t>(std::min(limit, kMax)),
                                 static_cast<int64_t>(after.value_or(0))))
    out.push_back(audit_entry_info(e));
  return out;
}

void add_read_operations(OperationRegistry& ops) {
  using namespace qm::proto;
  ops.add<NoArgs, Value>("pane.list", "read",
                         [](Hub& hub, const Caller&, const NoArgs&) { return pane_list(hub.desk().get()); });
  ops.add<PaneReadArgs, PaneReadResult>("pane.read", "read", [](Hub& hub, const Caller&, const PaneReadArgs& args) {
    // The line count is narrowed to uint32_t before it reaches pane_read.
    return pane_read(hub.desk().get(), args.tab, static_cast<uint32_t>(args.lines.value));
  });
  ops.add<ConversationHistoryArgs, std::vector<MessageInfo>>(
      "conversation.history", "read", [](Hub& hub, const Caller&, const ConversationHistoryArgs& args) {
        return op_conversation_history(hub, args.id, args.limit.value);
      });
  ops.add<AuditTailArgs, std::vector<AuditEntryInfo>>(
      "audit.tail", "read",
      [](Hub& hub, const Caller&, const AuditTailArgs& args) { return op_audit_tail(hub, args.limit.value, args.after); });
}

}  // namespace qm::hub
