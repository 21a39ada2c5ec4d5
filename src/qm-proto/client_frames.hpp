#pragma once
// The frames a client sends to the hub, one per WebSocket or relay message: connect, pair, call
// and ping, told apart by "type".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qm-proto/json.hpp"

namespace qm::proto {

enum class ClientKind : std::uint8_t { web, phone, cli, channel };
inline constexpr std::string_view kClientKindWords[] = {"web", "phone", "cli", "channel"};
QM_ENUM_WORDS(ClientKind, kClientKindWords)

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
  std::uint32_t protocol = 0;  // any number reads; the connect check accepts only 1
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

// The five fields a pairing device sends, over the client protocol (PairFrame) or as the body of
// an HTTP pairing request (PairRequest); the pairing takes either.
struct PairFields {
  std::string code;
  std::string name;  // empty when not given; null is refused
  std::optional<std::string> kind;
  std::string public_key;
  std::optional<std::string> account;

  template <class T>
  static constexpr auto table(std::string_view record_name) {
    return record<T>(record_name, field("code", &PairFields::code), field("name", &PairFields::name).or_default(),
                     field("kind", &PairFields::kind).or_default(), field("publicKey", &PairFields::public_key),
                     field("account", &PairFields::account).or_default());
  }
};

struct PairFrame : PairFields {
  static constexpr auto json() { return table<PairFrame>("PairFrame"); }
};

struct CallFrame {
  std::string id;
  std::string op;
  Value args;  // null when not given; a given null stays null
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
  static constexpr auto json() {
    return tagged_union<ClientFrame>("ClientFrame", "type", "connect", "pair", "call", "ping");
  }
};

// One message's whole text into one frame; then only white space.
[[nodiscard]] qm::base::Result<ClientFrame> client_frame_from_str(std::string_view text);
// The frame at the reader's cursor (the step of client_frame_from_str before the end check).
bool read_client_frame(Reader& r, ClientFrame& out);

}  // namespace qm::proto
