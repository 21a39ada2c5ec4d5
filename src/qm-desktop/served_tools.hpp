#pragma once
// The object `serve` hands to the MCP server: the tool groups of this run.

#include <optional>
#include <string>
#include <vector>

#include "qm-desktop/mcp.hpp"

namespace qm::desktop {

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

class ServedTools final : public ToolServer {
 public:
  explicit ServedTools(std::optional<TabConnection> tabs) : tabs_(std::move(tabs)) {}

  // Only tools whose implementation is part of this program are listed; none is yet.
  std::vector<Tool> list_tools() override;
  ToolReply call_tool(const std::string& name, Value arguments) override;

  const std::optional<TabConnection>& tabs() const { return tabs_; }

 private:
  std::optional<TabConnection> tabs_;
};

}  // namespace qm::desktop
