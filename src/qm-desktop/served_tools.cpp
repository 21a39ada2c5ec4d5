#include "qm-desktop/served_tools.hpp"

namespace qm::desktop {

proto::ServerInfo desktop_server_info(ToolServer* tools) {
  return proto::ServerInfo{std::string(kServerInstructions), tools, "qm-desktop", "0.1.0", proto::McpOptions{}};
}

}  // namespace qm::desktop
