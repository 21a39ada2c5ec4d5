#include "qm-desktop/served_tools.hpp"

namespace qm::desktop {

std::vector<Tool> ServedTools::list_tools() { return {}; }

ToolReply ServedTools::call_tool(const std::string& name, Value) {
  // The MCP server admits listed names only; this answers a direct caller.
  return ToolReply::error("unknown tool " + string_literal(name));
}

}  // namespace qm::desktop
