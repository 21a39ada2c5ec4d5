#include "qm-proto/results.hpp"

#include "qm-proto/json_engine.hpp"
#include "qm-proto/ts_types.hpp"

namespace qm::proto {

void add_result_types(TsTypes& ts) {
  ts.add<StatusResult>();
  ts.add<SnapshotResult>();
  ts.add<DeviceListResult>();
  ts.add_as<std::vector<AuditEntryInfo>>("AuditTailResult");
  ts.add_as<std::vector<MessageInfo>>("ConversationHistoryResult");
  ts.add<InfoResult>();
}

}  // namespace qm::proto

QM_JSON_ENTRY_POINTS(qm::proto::StatusResult)
QM_JSON_ENTRY_POINTS(qm::proto::SnapshotResult)
QM_JSON_ENTRY_POINTS(qm::proto::DeviceEntry)
QM_JSON_ENTRY_POINTS(qm::proto::ChatAccountEntry)
QM_JSON_ENTRY_POINTS(qm::proto::DeviceListResult)
QM_JSON_ENTRY_POINTS(qm::proto::AuditEntryInfo)
QM_JSON_ENTRY_POINTS(qm::proto::InfoAccount)
QM_JSON_ENTRY_POINTS(qm::proto::InfoResult)
