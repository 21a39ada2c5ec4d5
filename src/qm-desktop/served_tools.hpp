#pragma once
// The object `serve` hands to the MCP server: the tool groups of this run, and the server's identity.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm-proto/mcp_server.hpp"

namespace qm::desktop {

using proto::Tool;
using proto::ToolContent;
using proto::ToolReply;
using proto::ToolServer;
using proto::Value;

inline constexpr std::string_view kServerInstructions =
    "Quellmark's computer-use tools. Take a screenshot before using coordinates; prefer a11y_find and "
    "a11y_action to clicking pixels; every action that is not just looking may be refused or wait for the "
    "person's yes.";

// Which groups of tools a run serves (the value of --tools).
struct ToolGroup {
  bool desktop = true;
  bool qm = false;
  friend bool operator==(const ToolGroup&, const ToolGroup&) = default;
};

// What the tab tools need to reach the terminal application.
struct TabConnection {
  std::string socket;   // the application's control socket
  std::string session;  // this run's session id
};

// The catalogue: one table entry and one function per tool of the served groups. Only tools whose
// implementation is part of this program are listed; none is yet.
class ServedTools final : public proto::ToolTable {
 public:
  explicit ServedTools(std::optional<TabConnection> tabs) : ToolTable({}), tabs_(std::move(tabs)) {}

  const std::optional<TabConnection>& tabs() const { return tabs_; }

 private:
  std::optional<TabConnection> tabs_;
};

// The identity qm-desktop's MCP server gives, serving `tools` (not owned).
[[nodiscard]] proto::ServerInfo desktop_server_info(ToolServer* tools);

}  // namespace qm::desktop
