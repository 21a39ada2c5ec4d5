#pragma once
// The object `serve` hands to the MCP server: the tool groups of this run, and the server's identity.

#include <memory>
#include <optional>
#include <string_view>

#include "qm-desktop/desktop_server.hpp"
#include "qm-desktop/tab_tools.hpp"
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

// The catalogue of this run: one table entry per tool of the served groups. A desktop tool
// (qm_speak among them) runs through the desktop server's pipeline, a tab tool through the
// terminal application. A group is served exactly when its part is present, so a tool of
// another group is never listed and the MCP server turns it away unrun.
class ServedTools final : public proto::ToolTable {
 public:
  ServedTools(std::unique_ptr<DesktopServer> desktop, std::optional<TabConnection> tabs);

  DesktopServer* desktop() const { return desktop_.get(); }
  const std::optional<TabConnection>& tabs() const { return tabs_; }

 private:
  std::unique_ptr<DesktopServer> desktop_;
  std::optional<TabConnection> tabs_;
};

// The identity qm-desktop's MCP server gives, serving `tools` (not owned).
[[nodiscard]] proto::ServerInfo desktop_server_info(ToolServer* tools);

}  // namespace qm::desktop
