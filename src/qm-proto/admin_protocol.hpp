#pragma once
// The hub's admin socket: the request record, the reply envelope (which the terminal
// application's control socket answers with too) and the one-line encoder both sockets use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm-proto/json.hpp"

namespace qm::proto {

// The variants of AdminRequest, in the order of its command words.
namespace admin {

struct Ping {
  static constexpr auto json() { return struct_variant<Ping>("AdminRequest::Ping"); }
};
struct Status {
  static constexpr auto json() { return struct_variant<Status>("AdminRequest::Status"); }
};
struct PairNew {
  std::string kind;
  std::optional<std::string> channel;
  std::optional<std::vector<std::string>> scope;
  static constexpr auto json() {
    return struct_variant<PairNew>("AdminRequest::PairNew", field("kind", &PairNew::kind),
                                   field("channel", &PairNew::channel).or_default(),
                                   field("scope", &PairNew::scope).or_default());
  }
};
struct Devices {
  static constexpr auto json() { return struct_variant<Devices>("AdminRequest::Devices"); }
};
struct Revoke {
  std::string id;
  static constexpr auto json() { return struct_variant<Revoke>("AdminRequest::Revoke", field("id", &Revoke::id)); }
};
struct Approvals {
  static constexpr auto json() { return struct_variant<Approvals>("AdminRequest::Approvals"); }
};
struct Answer {
  std::string id;
  bool allow = false;
  static constexpr auto json() {
    return struct_variant<Answer>("AdminRequest::Answer", field("id", &Answer::id), field("allow", &Answer::allow));
  }
};
struct Cut {
  static constexpr auto json() { return struct_variant<Cut>("AdminRequest::Cut"); }
};
struct Uncut {
  static constexpr auto json() { return struct_variant<Uncut>("AdminRequest::Uncut"); }
};
struct ApprovalRequest {
  std::string conversation;
  std::string tool;
  Value input;  // exactly as the asking worker gave it; null when not given
  static constexpr auto json() {
    return struct_variant<ApprovalRequest>(
        "AdminRequest::ApprovalRequest", field("conversation", &ApprovalRequest::conversation),
        field("tool", &ApprovalRequest::tool), field("input", &ApprovalRequest::input).or_default());
  }
};
struct PaneEvent {
  std::string session;
  std::string kind;
  std::optional<std::string> message;
  static constexpr auto json() {
    return struct_variant<PaneEvent>("AdminRequest::PaneEvent", field("session", &PaneEvent::session),
                                     field("kind", &PaneEvent::kind),
                                     field("message", &PaneEvent::message).or_default());
  }
};
struct Audit {
  std::optional<std::uint32_t> limit;
  static constexpr auto json() {
    return struct_variant<Audit>("AdminRequest::Audit", field("limit", &Audit::limit).or_default());
  }
};
struct Shutdown {
  static constexpr auto json() { return struct_variant<Shutdown>("AdminRequest::Shutdown"); }
};

}  // namespace admin

// One request on the admin socket, tagged by "cmd". Every field is written, absent optional
// ones as null.
struct AdminRequest : TaggedVariant<admin::Ping, admin::Status, admin::PairNew, admin::Devices, admin::Revoke,
                                    admin::Approvals, admin::Answer, admin::Cut, admin::Uncut,
                                    admin::ApprovalRequest, admin::PaneEvent, admin::Audit, admin::Shutdown> {
  using TaggedVariant::TaggedVariant;
  static constexpr auto json() {
    return tagged_union<AdminRequest>("AdminRequest", "cmd", "ping", "status", "pair-new", "devices", "revoke",
                                      "approvals", "answer", "cut", "uncut", "approval-request", "pane-event",
                                      "audit", "shutdown");
  }
};

// The reply envelope of both local sockets. The writer writes what it holds: "error" only when
// there is one, "data" only when it is not null.
struct Response {
  bool ok = false;
  std::optional<std::string> error;
  Value data;

  static constexpr auto json() {
    return record<Response>("Response", field("ok", &Response::ok),
                            field("error", &Response::error).or_default().omit_if_absent(),
                            field("data", &Response::data).or_default().omit_if_absent());
  }
};

namespace detail {
// The one line encoder's last step: the line must be UTF-8 for the peer to read it, and every
// string the program puts into these records is its own UTF-8 text, so anything else is a
// fault of the program and stops it.
void check_encoded_line(std::string_view line);
}  // namespace detail

// Compact JSON and one line feed. Used for admin requests, replies and control commands.
template <class T>
std::string write_line(const T& message) {
  std::string line;
  append_json(line, message);
  detail::check_encoded_line(line);
  line.push_back('\n');
  return line;
}

std::string write_admin_request_line(const AdminRequest& request);
std::string write_response_line(const Response& response);

// One request line (with or without its line feed) into a request, or the reader's error text;
// a string that is no UTF-8 is refused ("invalid unicode code point").
[[nodiscard]] qm::base::Result<AdminRequest> admin_request_from_str(std::string_view line);
// One reply line into a Response, or the reader's error text.
[[nodiscard]] qm::base::Result<Response> response_from_str(std::string_view line);

}  // namespace qm::proto
