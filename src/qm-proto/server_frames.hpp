/*
 * Declares each frame the hub sends as a record with a JSON table. ServerFrame joins them into a
 * tagged union whose "type" word selects the record that follows. Two of its nine alternatives,
 * PairResult and ResultFrame, are declared in other headers. ResumeMode and GapReason are written
 * as words taken from arrays kept in enumerator order. Fields marked or_default().omit_if_absent()
 * are left out of the output when they hold nothing.
 */
#pragma once
// The frames the hub sends to a client, one compact JSON object per message, "type" first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm-proto/call_result.hpp"
#include "qm-proto/json.hpp"
#include "qm-proto/pairing.hpp"
#include "qm-proto/records.hpp"

namespace qm::proto {

// The words are listed in enumerator order (replay, live, gap), so a new enumerator needs its word
// at the same position.
enum class ResumeMode : std::uint8_t { replay, live, gap };
inline constexpr std::string_view kResumeModeWords[] = {"replay", "live", "gap"};
QM_ENUM_WORDS(ResumeMode, kResumeModeWords)

enum class GapReason : std::uint8_t { slow, retention, ahead, epoch };
// Same order rule as ResumeMode: slow, retention, ahead, epoch.
inline constexpr std::string_view kGapReasonWords[] = {"slow", "retention", "ahead", "epoch"};
QM_ENUM_WORDS(GapReason, kGapReasonWords)

struct HubInfo {
  std::string name;
  std::string version;
  std::string box_id;
  static constexpr auto json() {
    return record<HubInfo>("HubInfo", field("name", &HubInfo::name), field("version", &HubInfo::version),
                           field("boxId", &HubInfo::box_id));
  }
};

// Because issuer is omitted when absent, an account in mode "off" is written with the mode alone.
struct AccountInfo {
  std::string mode;                   // "required" or "off"
  std::optional<std::string> issuer;  // present exactly when the mode is "required"
  static constexpr auto json() {
    return record<AccountInfo>("AccountInfo", field("mode", &AccountInfo::mode),
                               field("issuer", &AccountInfo::issuer).or_default().omit_if_absent());
  }
};

struct HelloFrame {
  std::uint32_t protocol = 1;
  std::string nonce;
  HubInfo server;
  // Written even when empty, so every hello carries an "epoch" key.
  std::string epoch;  // empty when the hub has none stored
  AccountInfo account;
  static constexpr auto json() {
    return record<HelloFrame>("HelloFrame", field("protocol", &HelloFrame::protocol),
                              field("nonce", &HelloFrame::nonce), field("server", &HelloFrame::server),
                              field("epoch", &HelloFrame::epoch), field("account", &HelloFrame::account));
  }
};

// The paired frame carries exactly the fields of PairResult.

struct ConnectedFrame {
  std::uint32_t protocol = 1;
  std::string epoch;
  std::uint64_t head = 0;
  // Value-initialized, so a default frame reads as replay, the first enumerator.
  ResumeMode resumed{};
  std::vector<std::string> scope;
  Via via{};
  std::string device;       // empty for a caller that is not a device
  std::string device_name;  // likewise
  static constexpr auto json() {
    return record<ConnectedFrame>(
        "ConnectedFrame", field("protocol", &ConnectedFrame::protocol), field("epoch", &ConnectedFrame::epoch),
        field("head", &ConnectedFrame::head), field("resumed", &ConnectedFrame::resumed),
        field("scope", &ConnectedFrame::scope), field("via", &ConnectedFrame::via),
        field("device", &ConnectedFrame::device), field("deviceName", &ConnectedFrame::device_name));
  }
};

// conversation is omitted when absent, while data is always written, so every event has a "data"
// key.
struct EventFrame {
  std::uint64_t seq = 0;
  std::uint64_t ts = 0;
  std::optional<std::string> conversation;
  std::string kind;
  Value data;  // written as held, null included
  static constexpr auto json() {
    return record<EventFrame>("EventFrame", field("seq", &EventFrame::seq), field("ts", &EventFrame::ts),
                              field("conversation", &EventFrame::conversation).or_default().omit_if_absent(),
                              field("kind", &EventFrame::kind), field("data", &EventFrame::data));
  }
};

struct GapFrame {
  // Value-initialized to slow, the first enumerator.
  GapReason reason{};
  std::uint64_t after = 0;
  std::uint64_t head = 0;
  static constexpr auto json() {
    return record<GapFrame>("GapFrame", field("reason", &GapFrame::reason), field("after", &GapFrame::after),
                            field("head", &GapFrame::head));
  }
};

// The result frame carries exactly the fields of ResultFrame.

struct PongFrame {
  std::optional<std::string> id;  // left out when the ping had none
  std::uint64_t ts = 0;
  static constexpr auto json() {
    // The id is dropped rather than written as null, so a pong for a ping without an id carries
    // only "ts".
    return record<PongFrame>("PongFrame", field("id", &PongFrame::id).or_default().omit_if_absent(),
                             field("ts", &PongFrame::ts));
  }
};

struct ErrorFrame {
  ErrorBody error;
  static constexpr auto json() { return record<ErrorFrame>("ErrorFrame", field("error", &ErrorFrame::error)); }
};

struct ByeFrame {
  std::string reason;
  static constexpr auto json() { return record<ByeFrame>("ByeFrame", field("reason", &ByeFrame::reason)); }
};

// The words after "type" pair with the alternatives by position: hello with HelloFrame, paired
// with PairResult, and so on through bye with ByeFrame. Reordering either list changes which
// record a word stands for.
struct ServerFrame : TaggedVariant<HelloFrame, PairResult, ConnectedFrame, EventFrame, GapFrame, ResultFrame,
                                   PongFrame, ErrorFrame, ByeFrame> {
  using TaggedVariant::TaggedVariant;
  static constexpr auto json() {
    return tagged_union<ServerFrame>("ServerFrame", "type", "hello", "paired", "connected", "event", "gap", "result",
                                     "pong", "error", "bye");
  }
};

// Appends the frame's compact text. Writing into memory cannot fail for these frames.
void write_server_frame(const ServerFrame& frame, std::string& out);
// These two write the nested records on their own, outside any frame.
void write_hub_info(const HubInfo& info, std::string& out);
void write_account_info(const AccountInfo& info, std::string& out);

}  // namespace qm::proto
