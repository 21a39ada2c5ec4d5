#pragma once
// The permission prompt of Claude Code: an MCP server with the one tool "approve", whose every
// call the running hub decides.

#include <functional>
#include <optional>
#include <string>

#include "qm-proto/json_value.hpp"
#include "qm-proto/mcp_server.hpp"

namespace qm::hub {

struct McpContext {
  std::string conversation;
  std::string socket;  // the hub's admin socket
};

struct HubAnswer {
  bool allow = false;
  std::string message;
};

using AskHub = std::function<HubAnswer(const McpContext&, const std::string& tool, const qm::proto::Value& input)>;

// Where this server answers differently from the full MCP server: the asked protocol version
// echoed, a line that is not JSON (Unicode white space around it included) or holds an array
// skipped, bare error messages, no tool
// annotations and no "isError", notifications never answered, a call without an id still run.
[[nodiscard]] qm::proto::McpOptions permission_server_options();

// The approve tool: its entry and the call that puts it to the hub.
[[nodiscard]] qm::proto::ToolEntry approve_tool(const McpContext& context, const AskHub& ask);

// One JSON-RPC request in; the reply, or none when nothing is to be written.
[[nodiscard]] std::optional<qm::proto::Value> mcp_serve(const qm::proto::Value& request, const McpContext& context,
                                                        const AskHub& ask);

// The answer text Claude Code expects from a permission prompt tool, as compact JSON.
[[nodiscard]] std::string permission_answer(bool allow, const std::string& message, const qm::proto::Value& input);

// Asks the running hub over its admin socket (waiting up to an hour for the owner); anything but
// a readable yes from the hub is a no.
[[nodiscard]] HubAnswer request_approval_from_hub(const McpContext& context, const std::string& tool,
                                                  const qm::proto::Value& input);

// Answers JSON-RPC lines from `in` on `out`, one at a time and in order, until the input ends or
// reading or writing fails.
void serve_mcp_lines(int in, int out, const McpContext& context, const AskHub& ask);

}  // namespace qm::hub
