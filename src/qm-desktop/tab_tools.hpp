#pragma once
// The tab tools: list, open, feed and read the terminal application's own tabs. Each call is one
// control command to the running application, which does the work (and asks the person where
// its mode says so); nothing here plans, gates or logs.

#include <chrono>
#include <string>
#include <string_view>

#include "qm-proto/json_value.hpp"
#include "qm-proto/mcp_server.hpp"

namespace qm::desktop {

// What the tab tools need to reach the terminal application.
struct TabConnection {
  std::string socket;   // the application's control socket
  std::string session;  // this run's session id, sent with every tab-send
};

inline constexpr std::chrono::seconds kTabTimeout{930};
inline constexpr std::string_view kTabAppNotRunning = "Quellmark is not running (start it with quellmark --background)";
inline constexpr std::string_view kTabNotPrivate =
    "cannot reach Quellmark (the runtime directory is not private); nothing is sent";

// One tab tool call; every failure is an error reply, nothing is sent for invalid arguments.
proto::ToolReply call_qm_tool(const TabConnection& tabs, const std::string& name, const proto::Value& arguments,
                              std::chrono::milliseconds timeout = kTabTimeout);

}  // namespace qm::desktop
