#pragma once
// The terminal application's agent state as it reports it in a control reply's data, with the
// questions waiting at the desk. Read only: nothing in this system writes them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qm-proto/json.hpp"
#include "qm-proto/records.hpp"

namespace qm::proto {

struct PendingInfo {
  std::uint64_t id = 0;  // what "agent-answer" refers to
  std::string session;
  std::string tool;
  std::string summary;
  std::string why;
  std::uint64_t age_secs = 0;
  std::uint64_t age_ms = 0;

  static constexpr auto json() {
    return record<PendingInfo>("PendingInfo", field("id", &PendingInfo::id), field("session", &PendingInfo::session),
                               field("tool", &PendingInfo::tool), field("summary", &PendingInfo::summary),
                               field("why", &PendingInfo::why), field("age_secs", &PendingInfo::age_secs),
                               field("age_ms", &PendingInfo::age_ms).or_default());
  }
  friend bool operator==(const PendingInfo&, const PendingInfo&) = default;
};

struct AgentSnapshot {
  AgentMode mode{};
  std::optional<std::uint64_t> trusted_secs_left;
  std::optional<std::string> trusted_session;
  bool estop = false;
  std::vector<PendingInfo> pending;
  std::vector<std::string> sessions;
  std::uint64_t allowed = 0;
  std::uint64_t denied = 0;

  // The two optional fields may be missing from an object and left off an array only where a
  // required value still follows, so every short array fails.
  static constexpr auto json() {
    return record<AgentSnapshot>(
        "AgentSnapshot", field("mode", &AgentSnapshot::mode),
        field("trusted_secs_left", &AgentSnapshot::trusted_secs_left).or_default(),
        field("trusted_session", &AgentSnapshot::trusted_session).or_default(), field("estop", &AgentSnapshot::estop),
        field("pending", &AgentSnapshot::pending), field("sessions", &AgentSnapshot::sessions),
        field("allowed", &AgentSnapshot::allowed), field("denied", &AgentSnapshot::denied));
  }
  friend bool operator==(const AgentSnapshot&, const AgentSnapshot&) = default;
};

// From a reply's data (already a JSON value); the reader's error text on failure.
[[nodiscard]] qm::base::Result<AgentSnapshot> read_agent_snapshot(Value data);
[[nodiscard]] qm::base::Result<PendingInfo> read_pending_info(Value v);
// The "pending" array; the first element that fails ends the reading with its error.
[[nodiscard]] qm::base::Result<std::vector<PendingInfo>> read_pending_list(Value v);

}  // namespace qm::proto
