#pragma once
// Records shaped like the system's wire records, declared the way their own components will
// declare them: they exercise every form the record tables offer.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qm-proto/json.hpp"

namespace qm::proto::sample {

enum class ClientKind : std::uint8_t { web, phone, cli, channel };
inline constexpr std::string_view kClientKindWords[] = {"web", "phone", "cli", "channel"};
constexpr Words json_words(ClientKind) { return kClientKindWords; }

enum class AgentMode : std::uint8_t { watch, ask, trusted };
inline constexpr std::string_view kAgentModeWords[] = {"watch", "ask", "trusted"};
constexpr Words json_words(AgentMode) { return kAgentModeWords; }

enum class Pair : std::uint8_t { left, right };
inline constexpr std::string_view kPairWords[] = {"left", "right"};
constexpr Words json_words(Pair) { return kPairWords; }

struct ClientInfo {
  std::string name;
  std::string version;
  ClientKind kind{};
  static constexpr auto json() {
    return record<ClientInfo>("ClientInfo", field("name", &ClientInfo::name), field("version", &ClientInfo::version),
                              field("kind", &ClientInfo::kind));
  }
};

struct ConnectFrame {
  std::uint32_t protocol = 0;
  ClientInfo client;
  std::string device;
  std::optional<std::string> account;
  std::string signature;
  std::optional<std::uint64_t> last_seq;
  std::optional<std::string> epoch;
  static constexpr auto json() {
    return record<ConnectFrame>("ConnectFrame", field("protocol", &ConnectFrame::protocol),
                                field("client", &ConnectFrame::client), field("device", &ConnectFrame::device),
                                field("account", &ConnectFrame::account),
                                field("signature", &ConnectFrame::signature),
                                field("lastSeq", &ConnectFrame::last_seq), field("epoch", &ConnectFrame::epoch));
  }
};

struct PairFrame {
  std::string code;
  std::string name;
  std::optional<std::string> kind;
  std::string public_key;
  std::optional<std::string> account;
  static constexpr auto json() {
    return record<PairFrame>("PairFrame", field("code", &PairFrame::code), field("name", &PairFrame::name).or_default(),
                             field("kind", &PairFrame::kind).or_default(),
                             field("publicKey", &PairFrame::public_key),
                             field("account", &PairFrame::account).or_default());
  }
};

struct CallFrame {
  std::string id;
  std::string op;
  Value args;
  std::optional<std::string> idempotency_key;
  static constexpr auto json() {
    return record<CallFrame>("CallFrame", field("id", &CallFrame::id), field("op", &CallFrame::op),
                             field("args", &CallFrame::args).or_default(),
                             field("idempotencyKey", &CallFrame::idempotency_key).or_default());
  }
};

struct PingFrame {
  std::optional<std::string> id;
  static constexpr auto json() { return struct_variant<PingFrame>("ClientFrame::Ping", field("id", &PingFrame::id)); }
};

struct ClientFrame : TaggedVariant<ConnectFrame, PairFrame, CallFrame, PingFrame> {
  using TaggedVariant::TaggedVariant;
  static constexpr auto json() { return tagged_union<ClientFrame>("ClientFrame", "type", "connect", "pair", "call", "ping"); }
};

// Admin-socket style: tag "cmd", optional fields written as null, unit commands.
struct AdminPing {
  static constexpr auto json() { return struct_variant<AdminPing>("AdminRequest::Ping"); }
};
struct AdminRevoke {
  std::string id;
  static constexpr auto json() { return struct_variant<AdminRevoke>("AdminRequest::Revoke", field("id", &AdminRevoke::id)); }
};
struct AdminPairNew {
  std::string kind;
  std::optional<std::string> channel;
  std::optional<std::vector<std::string>> scope;
  static constexpr auto json() {
    return struct_variant<AdminPairNew>("AdminRequest::PairNew", field("kind", &AdminPairNew::kind),
                                        field("channel", &AdminPairNew::channel).or_default(),
                                        field("scope", &AdminPairNew::scope).or_default());
  }
};
struct AdminAudit {
  std::optional<std::uint32_t> limit;
  static constexpr auto json() {
    return struct_variant<AdminAudit>("AdminRequest::Audit", field("limit", &AdminAudit::limit).or_default());
  }
};
struct AdminRequest : TaggedVariant<AdminPing, AdminPairNew, AdminRevoke, AdminAudit> {
  using TaggedVariant::TaggedVariant;
  static constexpr auto json() { return tagged_union<AdminRequest>("AdminRequest", "cmd", "ping", "pair-new", "revoke", "audit"); }
};

struct Response {
  bool ok = false;
  std::optional<std::string> error;
  Value data;
  static constexpr auto json() {
    return record<Response>("Response", field("ok", &Response::ok), field("error", &Response::error).or_default().omit_if_absent(),
                            field("data", &Response::data).or_default().omit_if_absent());
  }
};

struct PendingInfo {
  std::uint64_t id = 0;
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
  static constexpr auto json() {
    return record<AgentSnapshot>(
        "AgentSnapshot", field("mode", &AgentSnapshot::mode),
        field("trusted_secs_left", &AgentSnapshot::trusted_secs_left).or_default(),
        field("trusted_session", &AgentSnapshot::trusted_session).or_default(), field("estop", &AgentSnapshot::estop),
        field("pending", &AgentSnapshot::pending), field("sessions", &AgentSnapshot::sessions),
        field("allowed", &AgentSnapshot::allowed), field("denied", &AgentSnapshot::denied));
  }
};

struct StoredGrant {
  std::string token;
  std::string id;
  std::string api;
  std::vector<std::string> toolsets;
  std::optional<std::int64_t> expires_at;
  std::int64_t created_at = 0;
  static constexpr auto json() {
    return record<StoredGrant>("StoredGrant", field("token", &StoredGrant::token), field("id", &StoredGrant::id),
                               field("api", &StoredGrant::api), field("toolsets", &StoredGrant::toolsets),
                               field("expires_at", &StoredGrant::expires_at), field("created_at", &StoredGrant::created_at));
  }
};

// Widths and an omitted-when-empty list, as the conversation records use them.
struct Widths {
  std::uint8_t tier = 0;
  std::uint16_t port = 0;
  std::int64_t when = 0;
  std::vector<ClientInfo> items;
  std::optional<std::string> note;
  static constexpr auto json() {
    return record<Widths>("Widths", field("tier", &Widths::tier), field("port", &Widths::port), field("when", &Widths::when),
                          field("items", &Widths::items).or_default().omit_if_absent(),
                          field("note", &Widths::note).omit_if_absent());
  }
};

}  // namespace qm::proto::sample
