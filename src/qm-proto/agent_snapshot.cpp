/*
 * Reads an agent snapshot, one pending question or the whole pending list from a JSON value that
 * is already parsed. Each reader passes the value to the record engine and returns either the
 * record or the engine's error text.
 */
#include "qm-proto/agent_snapshot.hpp"

#include "qm-proto/json_engine.hpp"

namespace qm::proto {

[[nodiscard]] qm::base::Result<AgentSnapshot> read_agent_snapshot(Value data) {
  return read_json_value<AgentSnapshot>(std::move(data));
}

[[nodiscard]] qm::base::Result<PendingInfo> read_pending_info(Value v) {
  return read_json_value<PendingInfo>(std::move(v));
}

[[nodiscard]] qm::base::Result<std::vector<PendingInfo>> read_pending_list(Value v) {
  return read_json_value<std::vector<PendingInfo>>(std::move(v));
}

}  // namespace qm::proto

// The record engine's entry points for the records defined here.
QM_JSON_ENTRY_POINTS(qm::proto::AgentSnapshot)
QM_JSON_ENTRY_POINTS(qm::proto::PendingInfo)
QM_JSON_ENTRY_POINTS(std::vector<qm::proto::PendingInfo>)
