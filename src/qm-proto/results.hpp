#pragma once
// The results of the hub's operations and of GET /v1/info, and the data of its events, as records:
// the hub builds them, the tests compare them, and the web client's TypeScript types are generated
// from the same tables.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qm-proto/json_record.hpp"
#include "qm-proto/records.hpp"

namespace qm::proto {

class TsTypes;

// status (and the admin socket's status, which adds to it).
struct StatusResult {
  std::string version;
  std::string box;
  std::uint64_t uptime_secs = 0;
  bool cut = false;
  std::uint64_t clients = 0;
  std::uint64_t devices = 0;
  std::uint64_t chat_accounts = 0;
  std::uint64_t conversations = 0;
  std::uint64_t workers = 0;
  std::uint64_t pending_approvals = 0;
  std::uint64_t open_codes = 0;
  std::string account;  // "required" or "off"
  std::uint64_t audit_entries = 0;
  std::optional<std::uint64_t> pair_lockout_secs;
  bool operator==(const StatusResult&) const = default;
  static constexpr auto json() {
    return record<StatusResult>(
        "StatusResult", field("version", &StatusResult::version), field("box", &StatusResult::box),
        field("uptimeSecs", &StatusResult::uptime_secs), field("cut", &StatusResult::cut),
        field("clients", &StatusResult::clients), field("devices", &StatusResult::devices),
        field("chatAccounts", &StatusResult::chat_accounts), field("conversations", &StatusResult::conversations),
        field("workers", &StatusResult::workers), field("pendingApprovals", &StatusResult::pending_approvals),
        field("openCodes", &StatusResult::open_codes), field("account", &StatusResult::account),
        field("auditEntries", &StatusResult::audit_entries),
        field("pairLockoutSecs", &StatusResult::pair_lockout_secs));
  }
};

// snapshot: what a client needs to draw its state afresh.
struct SnapshotResult {
  std::uint64_t head = 0;
  std::string epoch;
  std::string box;
  std::vector<ConversationInfo> conversations;
  std::vector<ApprovalInfo> approvals;
  Value channels;  // link name to status text
  StatusResult status;
  static constexpr auto json() {
    return record<SnapshotResult>(
        "SnapshotResult", field("head", &SnapshotResult::head), field("epoch", &SnapshotResult::epoch),
        field("box", &SnapshotResult::box), field("conversations", &SnapshotResult::conversations),
        field("approvals", &SnapshotResult::approvals), field("channels", &SnapshotResult::channels),
        field("status", &SnapshotResult::status));
  }
};

struct DeviceEntry {
  std::string id;
  std::string name;
  std::string kind;
  std::vector<std::string> scope;
  std::int64_t created = 0;
  std::int64_t last_seen = 0;
  bool revoked = false;
  bool operator==(const DeviceEntry&) const = default;
  static constexpr auto json() {
    return record<DeviceEntry>("DeviceEntry", field("id", &DeviceEntry::id), field("name", &DeviceEntry::name),
                               field("kind", &DeviceEntry::kind), field("scope", &DeviceEntry::scope),
                               field("created", &DeviceEntry::created), field("lastSeen", &DeviceEntry::last_seen),
                               field("revoked", &DeviceEntry::revoked));
  }
};

struct ChatAccountEntry {
  std::string id;  // "{channel}:{user id}"
  std::string name;
  std::string channel;
  std::vector<std::string> scope;
  std::int64_t created = 0;
  bool revoked = false;
  bool operator==(const ChatAccountEntry&) const = default;
  static constexpr auto json() {
    return record<ChatAccountEntry>(
        "ChatAccountEntry", field("id", &ChatAccountEntry::id), field("name", &ChatAccountEntry::name),
        field("channel", &ChatAccountEntry::channel), field("scope", &ChatAccountEntry::scope),
        field("created", &ChatAccountEntry::created), field("revoked", &ChatAccountEntry::revoked));
  }
};

// device.list.
struct DeviceListResult {
  std::vector<DeviceEntry> devices;
  std::vector<ChatAccountEntry> chat;
  bool operator==(const DeviceListResult&) const = default;
  static constexpr auto json() {
    return record<DeviceListResult>("DeviceListResult", field("devices", &DeviceListResult::devices),
                                    field("chat", &DeviceListResult::chat));
  }
};

// One entry of audit.tail.
struct AuditEntryInfo {
  std::int64_t id = 0;
  std::int64_t ts = 0;
  std::string kind;
  std::string actor;
  std::string channel;
  std::optional<std::string> conversation;
  Value data;
  static constexpr auto json() {
    return record<AuditEntryInfo>("AuditEntryInfo", field("id", &AuditEntryInfo::id), field("ts", &AuditEntryInfo::ts),
                                  field("kind", &AuditEntryInfo::kind), field("actor", &AuditEntryInfo::actor),
                                  field("channel", &AuditEntryInfo::channel),
                                  field("conversation", &AuditEntryInfo::conversation),
                                  field("data", &AuditEntryInfo::data));
  }
};

struct InfoAccount {
  std::string mode;  // "required" or "off"
  std::string issuer;
  std::string client_id;
  bool operator==(const InfoAccount&) const = default;
  static constexpr auto json() {
    return record<InfoAccount>("InfoAccount", field("mode", &InfoAccount::mode),
                               field("issuer", &InfoAccount::issuer), field("clientId", &InfoAccount::client_id));
  }
};

// GET /v1/info: who the hub is and how accounts work here.
struct InfoResult {
  std::uint32_t protocol = 1;
  std::string version;
  std::string box;
  std::string box_key;
  InfoAccount account;
  std::optional<std::string> relay;
  bool operator==(const InfoResult&) const = default;
  static constexpr auto json() {
    return record<InfoResult>("InfoResult", field("protocol", &InfoResult::protocol),
                              field("version", &InfoResult::version), field("box", &InfoResult::box),
                              field("boxKey", &InfoResult::box_key), field("account", &InfoResult::account),
                              field("relay", &InfoResult::relay));
  }
};

// device.narrow: the device and the scope it keeps.
struct DeviceNarrowResult {
  std::string id;
  std::vector<std::string> scope;
  static constexpr auto json() {
    return record<DeviceNarrowResult>("DeviceNarrowResult", field("id", &DeviceNarrowResult::id),
                                      field("scope", &DeviceNarrowResult::scope));
  }
};

// device.revoke: the device or chat account that ended.
struct DeviceRevokeResult {
  std::string revoked;
  static constexpr auto json() {
    return record<DeviceRevokeResult>("DeviceRevokeResult", field("revoked", &DeviceRevokeResult::revoked));
  }
};

// One tab of pane.list, as the terminal application describes it (null where it says nothing).
struct TabEntry {
  Value id;
  Value title;
  Value profile;
  Value agent;
  Value active;
  Value exited;
  static constexpr auto json() {
    return record<TabEntry>("TabEntry", field("id", &TabEntry::id), field("title", &TabEntry::title),
                            field("profile", &TabEntry::profile), field("agent", &TabEntry::agent),
                            field("active", &TabEntry::active), field("exited", &TabEntry::exited));
  }
};

// pane.read: a tab's text without its terminal escapes.
struct PaneReadResult {
  std::uint64_t tab = 0;
  std::string text;
  static constexpr auto json() {
    return record<PaneReadResult>("PaneReadResult", field("tab", &PaneReadResult::tab),
                                  field("text", &PaneReadResult::text));
  }
};

// mode.set: the mode now; the minutes of a trusted grant; or, for a chat account's request for
// trusted mode, pending with a word for the person.
struct ModeSetResult {
  AgentMode mode{};
  std::optional<std::uint32_t> minutes;
  std::optional<bool> pending;
  std::optional<std::string> message;
  bool operator==(const ModeSetResult&) const = default;
  static constexpr auto json() {
    return record<ModeSetResult>("ModeSetResult", field("mode", &ModeSetResult::mode),
                                 field("minutes", &ModeSetResult::minutes).or_default().omit_if_absent(),
                                 field("pending", &ModeSetResult::pending).or_default().omit_if_absent(),
                                 field("message", &ModeSetResult::message).or_default().omit_if_absent());
  }
};

// stop: the conversations whose worker was told to stop, in the order visited.
struct StopResult {
  std::vector<std::string> stopped;
  bool operator==(const StopResult&) const = default;
  static constexpr auto json() { return record<StopResult>("StopResult", field("stopped", &StopResult::stopped)); }
};

// ---- event data, by event kind ----

// "approval.answered"
struct ApprovalAnsweredEvent {
  std::string id;
  ApprovalState state{};
  std::optional<std::string> by;
  static constexpr auto json() {
    return record<ApprovalAnsweredEvent>("ApprovalAnsweredEvent", field("id", &ApprovalAnsweredEvent::id),
                                         field("state", &ApprovalAnsweredEvent::state),
                                         field("by", &ApprovalAnsweredEvent::by));
  }
};

// "approval.expired"
struct ApprovalExpiredEvent {
  std::string id;
  static constexpr auto json() {
    return record<ApprovalExpiredEvent>("ApprovalExpiredEvent", field("id", &ApprovalExpiredEvent::id));
  }
};

// "alert": something at the desk wants the owner.
struct AlertEvent {
  std::string source;  // "pane", "ploverd"
  std::optional<std::string> session;  // the pane's session; none for a work order
  std::string kind;
  std::string text;
  static constexpr auto json() {
    return record<AlertEvent>("AlertEvent", field("source", &AlertEvent::source),
                              field("session", &AlertEvent::session).or_default().omit_if_absent(),
                              field("kind", &AlertEvent::kind),
                              field("text", &AlertEvent::text));
  }
};

// "status", tagged by "what".
struct DeviceRevokedStatus {
  std::string id;
  static constexpr auto json() {
    return struct_variant<DeviceRevokedStatus>("StatusEvent::Revoked", field("id", &DeviceRevokedStatus::id));
  }
};
struct DevicePairedStatus {
  std::string device;
  std::string name;
  static constexpr auto json() {
    return struct_variant<DevicePairedStatus>("StatusEvent::DevicePaired", field("device", &DevicePairedStatus::device),
                                              field("name", &DevicePairedStatus::name));
  }
};
struct ChatPairedStatus {
  std::string channel;
  std::string name;
  static constexpr auto json() {
    return struct_variant<ChatPairedStatus>("StatusEvent::ChatPaired", field("channel", &ChatPairedStatus::channel),
                                            field("name", &ChatPairedStatus::name));
  }
};
struct StatusEvent : TaggedVariant<DeviceRevokedStatus, DevicePairedStatus, ChatPairedStatus> {
  using TaggedVariant::TaggedVariant;
  static constexpr auto json() {
    return tagged_union<StatusEvent>("StatusEvent", "what", "revoked", "device.paired", "chat.paired");
  }
};

// A list result as a JSON array, each entry through its record's table.
template <class T>
Value list_to_value(const std::vector<T>& list) {
  Value::Array out;
  out.reserve(list.size());
  for (const auto& e : list) out.push_back(to_json_value(e));
  return Value(std::move(out));
}

// The result types under the names the web client imports, and the map from event kind to event
// data, for the TypeScript generator.
void add_result_types(TsTypes& ts);
void add_event_types(TsTypes& ts);

}  // namespace qm::proto
