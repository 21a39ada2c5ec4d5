#pragma once
// The MCP server over standard streams: JSON-RPC 2.0, one message per line, one request handled
// completely before the next line is read. What the tools are lies behind ToolServer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm-base/result.hpp"
#include "qm-proto/json_value.hpp"

namespace qm::desktop {

using proto::Value;

// One tool definition as listed to the client.
struct Tool {
  std::string name;
  std::string description;
  Value input_schema;  // a JSON object
  bool read_only = false;
};

// One content item of a tool reply: a text, or the bytes of a PNG picture.
struct ToolContent {
  enum class Kind { text, image };
  Kind kind = Kind::text;
  std::string data;  // the text, or the PNG bytes

  static ToolContent text(std::string t) { return {Kind::text, std::move(t)}; }
  static ToolContent png(std::string bytes) { return {Kind::image, std::move(bytes)}; }
};

// What a tool call returns; failures travel here with is_error set, never as protocol errors.
struct ToolReply {
  std::vector<ToolContent> content;
  bool is_error = false;

  static ToolReply text(std::string t) { return {{ToolContent::text(std::move(t))}, false}; }
  static ToolReply error(std::string t) { return {{ToolContent::text(std::move(t))}, true}; }
};

// The served object.
class ToolServer {
 public:
  virtual ~ToolServer() = default;
  virtual std::vector<Tool> list_tools() = 0;
  virtual ToolReply call_tool(const std::string& name, Value arguments) = 0;
};

inline constexpr std::string_view kServerInstructions =
    "Quellmark's computer-use tools. Take a screenshot before using coordinates; prefer a11y_find and "
    "a11y_action to clicking pixels; every action that is not just looking may be refused or wait for the "
    "person's yes.";

// The server's identity and the object it serves (not owned).
struct ServerInfo {
  std::string instructions{kServerInstructions};
  ToolServer* tools = nullptr;
  std::string name = "qm-desktop";
  std::string version = "0.1.0";
};

inline constexpr std::string_view kMcpProtocolVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};

inline constexpr std::int64_t kMcpMessageTooLarge = -32600;
inline constexpr std::int64_t kMcpParseError = -32700;
inline constexpr std::int64_t kMcpMethodNotFound = -32601;
inline constexpr std::int64_t kMcpInvalidParams = -32602;

Value mcp_result(Value id, Value result);
Value mcp_error(Value id, std::int64_t code, std::string message);
Value mcp_tool_result(const ToolReply& reply);
Value tool_list_entry(const Tool& tool);

// The reply to one message, or nothing (notifications, values that are no request).
std::optional<Value> handle_mcp_request(const ServerInfo& server, const Value& message);
// The replies to a batch, in the order of its elements, leaving out those without one.
std::vector<Value> dispatch_batch(const ServerInfo& server, const Value::Array& elements);

// The replies to one line of input, each written as one line; empty when nothing is to be sent.
std::string replies_to_line(const ServerInfo& server, std::string_view line);

// Serves messages from in_fd, replying on out_fd, until the input ends (success) or reading or
// writing fails (the system's error text).
[[nodiscard]] qm::base::Result<void> serve_mcp_stdio(const ServerInfo& server, int in_fd, int out_fd);

// A word quoted for a message: double quotes, backslash escapes for quotes, backslashes and
// control characters.
std::string string_literal(std::string_view s);

}  // namespace qm::desktop
