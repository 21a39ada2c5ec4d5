/*
 * Registers the result records and event data with the TypeScript type generator, and instantiates
 * the record engine's JSON entry points for the records declared in results.hpp. add_result_types
 * gives each operation's result a name the web client imports. A list, or a record shared by
 * several operations, gets that name through add_as. add_event_types builds one map from event
 * kind to the name of that kind's data type. Both functions only add to the TsTypes collector they
 * are given.
 */
#include "qm-proto/results.hpp"

#include "qm-proto/json_engine.hpp"
#include "qm-proto/ts_types.hpp"

namespace qm::proto {

void add_result_types(TsTypes& ts) {
  ts.add<StatusResult>();
  ts.add<SnapshotResult>();
  ts.add<DeviceListResult>();
  // A list result has no record of its own, so the vector type itself is registered under the
  // imported name.
  ts.add_as<std::vector<AuditEntryInfo>>("AuditTailResult");
  ts.add_as<std::vector<MessageInfo>>("ConversationHistoryResult");
  ts.add<DeviceNarrowResult>();
  ts.add<DeviceRevokeResult>();
  ts.add_as<std::vector<TabEntry>>("PaneListResult");
  ts.add<PaneReadResult>();
  ts.add_as<std::vector<ApprovalInfo>>("ApprovalListResult");
  ts.add_as<std::vector<ConversationInfo>>("ConversationListResult");
  ts.add<InfoResult>();
  ts.add<ModeSetResult>();
  ts.add<StopResult>();
  // Three operations return the same ConversationInfo record, and each gets its own alias.
  ts.add_as<ConversationInfo>("ConversationNewResult");
  ts.add_as<ConversationInfo>("ConversationBindResult");
  ts.add_as<ConversationInfo>("ConversationCloseResult");
}

void add_event_types(TsTypes& ts) {
  // name_of supplies each data type's registered name, so the map's values match the names the
  // records are registered under.
  ts.add_map("HubEventData", {{"conversation.created", ts.name_of<ConversationInfo>()},
                              {"conversation.updated", ts.name_of<ConversationInfo>()},
                              {"conversation.closed", ts.name_of<ConversationInfo>()},
                              {"approval.asked", ts.name_of<ApprovalInfo>()},
                              {"approval.answered", ts.name_of<ApprovalAnsweredEvent>()},
                              {"approval.expired", ts.name_of<ApprovalExpiredEvent>()},
                              {"alert", ts.name_of<AlertEvent>()},
                              {"status", ts.name_of<StatusEvent>()}});
}

}  // namespace qm::proto

// StatusEvent is a tagged union, so it takes the union form; its three variant records are not
// listed on their own.
QM_JSON_ENTRY_POINTS(qm::proto::StatusResult)
QM_JSON_ENTRY_POINTS(qm::proto::SnapshotResult)
QM_JSON_ENTRY_POINTS(qm::proto::DeviceEntry)
QM_JSON_ENTRY_POINTS(qm::proto::ChatAccountEntry)
QM_JSON_ENTRY_POINTS(qm::proto::DeviceListResult)
QM_JSON_ENTRY_POINTS(qm::proto::AuditEntryInfo)
QM_JSON_ENTRY_POINTS(qm::proto::DeviceNarrowResult)
QM_JSON_ENTRY_POINTS(qm::proto::DeviceRevokeResult)
QM_JSON_ENTRY_POINTS(qm::proto::TabEntry)
QM_JSON_ENTRY_POINTS(qm::proto::PaneReadResult)
QM_JSON_ENTRY_POINTS(qm::proto::ApprovalAnsweredEvent)
QM_JSON_ENTRY_POINTS(qm::proto::ApprovalExpiredEvent)
QM_JSON_ENTRY_POINTS(qm::proto::AlertEvent)
QM_JSON_UNION_ENTRY_POINTS(qm::proto::StatusEvent)
QM_JSON_ENTRY_POINTS(qm::proto::InfoAccount)
QM_JSON_ENTRY_POINTS(qm::proto::InfoResult)
QM_JSON_ENTRY_POINTS(qm::proto::ModeSetResult)
QM_JSON_ENTRY_POINTS(qm::proto::StopResult)
