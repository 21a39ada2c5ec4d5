/*
 * Builds the tool table from the parts this run has. Each desktop tool gets a call into the
 * desktop server's run_tool, and each tab tool gets a call through its own copy of the tab
 * connection, with desktop entries first.
 */
#include "qm-desktop/served_tools.hpp"

#include <utility>

#include "qm-desktop/tool_catalogue.hpp"

namespace qm::desktop {

namespace {

std::vector<proto::ToolEntry> catalogue(DesktopServer* desktop, const std::optional<TabConnection>& tabs) {
  std::vector<proto::ToolEntry> entries;
  if (desktop) {
    for (Tool& tool : desktop_tools()) {
      auto call = [desktop, name = tool.name](Value arguments) { return desktop->run_tool(name, arguments); };
      entries.push_back({std::move(tool), std::move(call)});
    }
  }
  if (tabs) {
    for (Tool& tool : qm_tools()) {
      auto call = [connection = *tabs, name = tool.name](Value arguments) {
        return call_qm_tool(connection, name, arguments);
      };
      entries.push_back({std::move(tool), std::move(call)});
    }
  }
  return entries;
}

}  // namespace

// The base table is built from the parameters before they move into the members; moving the
// unique_ptr keeps the server at the same address, so the pointer the calls captured stays usable.
ServedTools::ServedTools(std::unique_ptr<DesktopServer> desktop, std::optional<TabConnection> tabs)
    : ToolTable(catalogue(desktop.get(), tabs)), desktop_(std::move(desktop)), tabs_(std::move(tabs)) {}

proto::ServerInfo desktop_server_info(ToolServer* tools) {
  return proto::ServerInfo{std::string(kServerInstructions), tools, "qm-desktop", "0.1.0", proto::McpOptions{}};
}

}  // namespace qm::desktop
