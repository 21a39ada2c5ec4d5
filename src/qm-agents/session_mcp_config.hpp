#pragma once
// The MCP configuration of one Claude Code session the hub starts: which servers Claude Code
// runs beside it (the desktop tool server, optionally the Kelvane platform's server, and the
// hub's own permission prompt), with their arguments and environments, in a fixed order.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qm-proto/json_value.hpp"

namespace qm::agents {

// Name and value texts in the order they are written.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The Kelvane platform's own MCP server, run with node.
struct PlatformServer {
  std::string node;    // the node program
  std::string script;  // mcp/server.mjs below the tools directory
  EnvPairs env;        // the Kelvane variables, the token among them
};

// {"mcpServers": {"qm-desktop": ..., "kelvane-platform": ... when given}}. The desktop server's
// environment is `desktop_env` followed by QM_SESSION_ID with the desktop session name.
qm::proto::Value build_session_mcp_config(const EnvPairs& desktop_env, const std::optional<PlatformServer>& platform,
                                          const std::string& desktop_session, const std::string& desktop_program);

// Adds the hub's permission prompt as the last server: `own_exe mcp --conversation ID`.
void add_hub_server(qm::proto::Value& config, const std::string& own_exe, const std::string& conversation,
                    const std::string& runtime_dir, const std::string& home);

// The file's bytes: indented two blanks a level, no line feed after the closing brace.
std::string session_mcp_config_text(const qm::proto::Value& config);

}  // namespace qm::agents
