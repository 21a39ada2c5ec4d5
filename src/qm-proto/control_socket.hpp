#pragma once
// The client side of the terminal application's control socket (and of the hub's admin socket,
// which qm-desktop's hook reaches the same way): one connection per request, one command line
// written, one reply line read back.

#include <chrono>
#include <cstddef>
#include <string>
#include <stop_token>
#include <string_view>

#include "qm-base/result.hpp"
#include "qm-proto/admin_protocol.hpp"
#include "qm-proto/control_command.hpp"

namespace qm::proto {

// The failure of one exchange. A reply with "ok" false is no failure: it comes back as a
// Response.
struct ControlError {
  enum class Kind { not_running, socket, bad_reply };
  Kind kind = Kind::not_running;
  // Socket: the operating-system or stream error; BadReply: the first 200 characters of the
  // trimmed reply.
  std::string text;

  static ControlError not_running() { return {Kind::not_running, {}}; }
  static ControlError socket(std::string text) { return {Kind::socket, std::move(text)}; }
  static ControlError bad_reply(std::string text) { return {Kind::bad_reply, std::move(text)}; }
  friend bool operator==(const ControlError&, const ControlError&) = default;
};

using ControlResult = qm::base::expected<Response, ControlError>;

// "quellmark is not running", "control socket: {}" or "unreadable reply from the app: {}".
std::string describe_control_error(const ControlError& e);

inline constexpr std::size_t kControlReplyLimit = 1048576;
inline constexpr std::size_t kBadReplyKept = 200;

// A key given twice in one object of the reply: JSON takes the later value; replies whose data
// carries safety flags (the agent snapshot's "estop") refuse them instead, so a malformed reply
// cannot turn a flag off.
enum class RepeatedKeys { last_wins, refuse };

// Connects, checks that the server runs as this user, writes `request` whole and reads one
// reply line (up to the first line feed or the end of the stream, at most `limit` bytes),
// everything within `timeout` counted from the start. The reply comes back trimmed of Unicode
// white space. A zero or negative time-out is refused after the connect, before anything is
// written. A stop requested on `stop` gives the exchange up at once, as the socket error
// "stopped": a caller that is being stopped need not sit out a reply the application holds back.
[[nodiscard]] qm::base::expected<std::string, ControlError> exchange_line(
    const std::string& socket_path, std::string_view request, std::chrono::milliseconds timeout,
    std::size_t limit = kControlReplyLimit, const std::stop_token& stop = {});

// The reply envelope as the control client reads it: the Response rules, nothing but JSON white
// space after the value.
[[nodiscard]] qm::base::Result<Response> read_control_response(std::string_view text);

// One exchange: the request bytes go out unchanged; the reply line is read as a Response.
[[nodiscard]] ControlResult control_roundtrip(const std::string& socket_path, std::string_view request,
                                              std::chrono::milliseconds timeout,
                                              RepeatedKeys repeated = RepeatedKeys::last_wins,
                                              const std::stop_token& stop = {});

// serialize_control_command, then control_roundtrip. The replies to "agent-status" and
// "agent-mode" carry the agent snapshot and are read refusing repeated keys.
[[nodiscard]] ControlResult send_control_command(const std::string& socket_path, const ControlCommand& command,
                                                 std::chrono::milliseconds timeout, const std::stop_token& stop = {});

}  // namespace qm::proto
