/*
 * Turns one named tab tool call with JSON arguments into a single control command, sends it over
 * the application's control socket, and shapes the answer as a tool reply. tab_command only checks
 * arguments and builds the command, with no I/O, and unknown names or bad arguments fail there.
 * call_qm_tool then makes sure the runtime directory holding the socket is private before anything
 * is sent, so an invalid call or an unsafe directory sends nothing at all. A reply whose data is
 * an object with a string text member comes back as that bare text, a null reply as {"ok":true},
 * and any other data as pretty-printed JSON.
 */
#include "qm-desktop/tab_tools.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "qm-base/message_text.hpp"
#include "qm-base/result.hpp"
#include "qm-desktop/runtime_dir.hpp"
#include "qm-proto/control_command.hpp"
#include "qm-proto/control_socket.hpp"
#include "qm-proto/json_pretty.hpp"
#include "qm-proto/json_writer.hpp"

namespace qm::desktop {

namespace {

using proto::ControlCommand;
using proto::ToolReply;
using proto::Value;

constexpr std::uint32_t kMostLines = 2000;

// A JSON integer >= 0: no sign, fraction or exponent.
std::optional<std::uint64_t> whole_number(const Value* v) {
  // Only the unsigned-integer kind passes, so negative, fractional or string values give no number
  // and the caller reports the argument as required.
  if (!v || v->kind() != Value::Kind::u64) return std::nullopt;
  return v->as_u64();
}

// Each known tool name maps to one command type; any other name fails with the name quoted for the
// message.
[[nodiscard]] qm::base::Result<ControlCommand> tab_command(const TabConnection& tabs, const std::string& name,
                                                           const Value& arguments) {
  if (name == "qm_list_tabs") return ControlCommand(proto::control::TabList{});
  if (name == "qm_open_tab") {
    proto::control::TabOpen open;
    if (const Value* profile = arguments.find("profile"); profile && profile->is_string())
      open.profile = profile->as_string();
    return ControlCommand(std::move(open));
  }
  if (name == "qm_send") {
    auto tab = whole_number(arguments.find("tab"));
    const Value* text = arguments.find("text");
    // Both must be present with the right kinds; enter is optional, and when absent or not a bool
    // TabSend's own default stays.
    if (!tab || !text || !text->is_string()) return base::fail("tab (an integer) and text (a string) are required");
    proto::control::TabSend send;
    send.tab = *tab;
    send.text = text->as_string();
    if (const Value* enter = arguments.find("enter"); enter && enter->is_bool()) send.enter = enter->as_bool();
    // The session id comes from the connection, never from the caller's arguments.
    send.session = tabs.session;
    return ControlCommand(std::move(send));
  }
  if (name == "qm_read_tab") {
    auto tab = whole_number(arguments.find("tab"));
    if (!tab) return base::fail("tab (an integer) is required");
    proto::control::TabRead read;
    read.tab = *tab;
    if (auto lines = whole_number(arguments.find("lines")))
      read.lines = static_cast<std::uint32_t>(std::min<std::uint64_t>(*lines, kMostLines));
    return ControlCommand(std::move(read));
  }
  return base::fail("no tool named " + base::quote_for_message(name));
}

}  // namespace

ToolReply call_qm_tool(const TabConnection& tabs, const std::string& name, const Value& arguments,
                       std::chrono::milliseconds timeout) {
  auto command = tab_command(tabs, name, arguments);
  if (!command) return ToolReply::error(command.error());
  // The text sent runs commands: only the application itself may receive it.
  switch (check_runtime_dir(tabs.socket)) {
    // Only a private directory goes on; a missing one is reported the same way as an application
    // that is not running.
    case RuntimeDir::private_dir: break;
    case RuntimeDir::missing: return ToolReply::error(std::string(kTabAppNotRunning));
    case RuntimeDir::not_private: return ToolReply::error(std::string(kTabNotPrivate));
  }
  auto reply = proto::send_control_command(tabs.socket, *command, timeout);
  if (!reply) {
    // A socket nobody listens on gives the same start-it hint as a missing runtime directory.
    if (reply.error().kind == proto::ControlError::Kind::not_running)
      return ToolReply::error(std::string(kTabAppNotRunning));
    return ToolReply::error(proto::describe_control_error(reply.error()));
  }
  // A refusal from the application without its own message reads as "refused".
  if (!reply->ok) return ToolReply::error(reply->error.value_or("refused"));
  const Value& data = reply->data;
  // Only an object whose text member is a string is returned bare; anything else falls through to
  // the JSON forms below.
  if (const Value* text = data.find("text"); data.is_object() && text && text->is_string())
    return ToolReply::text(text->as_string());
  if (data.is_null()) return ToolReply::text(proto::to_json(Value(proto::Object{{"ok", true}})));
  return ToolReply::text(proto::to_pretty_json(data));
}

}  // namespace qm::desktop
