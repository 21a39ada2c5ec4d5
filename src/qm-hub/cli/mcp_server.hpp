#pragma once
// The permission prompt of Claude Code: an MCP server with the one tool "approve", whose every
// call the running hub decides.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "qm-proto/json_value.hpp"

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

// One JSON-RPC request in; the reply, or none when nothing is to be written.
std::optional<qm::proto::Value> mcp_serve(const qm::proto::Value& request, const McpContext& context,
                                          const AskHub& ask);

std::optional<qm::proto::Value> hub_mcp_result(const std::optional<qm::proto::Value>& id, qm::proto::Value result);
std::optional<qm::proto::Value> hub_mcp_error(const std::optional<qm::proto::Value>& id, int64_t code,
                                              const std::string& message);

// The answer text Claude Code expects from a permission prompt tool, as compact JSON.
std::string permission_answer(bool allow, const std::string& message, const qm::proto::Value& input);

// Asks the running hub over its admin socket (waiting up to an hour for the owner); anything but
// a readable yes from the hub is a no.
HubAnswer request_approval_from_hub(const McpContext& context, const std::string& tool, const qm::proto::Value& input);

// Answers JSON-RPC lines from `in` on `out`, one at a time and in order, until the input ends.
void serve_mcp_lines(int in, int out, const McpContext& context, const AskHub& ask);

}  // namespace qm::hub
