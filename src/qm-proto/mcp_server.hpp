#pragma once
// The MCP server engine of every program: JSON-RPC 2.0 over the line framing of mcp_lines, one
// request handled completely before the next line is read. A program brings its identity, its
// tools (a table: one entry and one function per tool) and the options where its answers differ.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm-base/result.hpp"
#include "qm-proto/json_value.hpp"

namespace qm::proto {

// How the program's gate treats a tool: not at all, or by the plan the call makes (a plan's
// class decides whether the person is asked).
enum class ToolGate { none, by_plan };

// One tool definition as listed to the client.
struct Tool {
  std::string name;
  std::string description;
  Value input_schema;  // a JSON object
  bool read_only = false;
  ToolGate gate = ToolGate::none;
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
  // Whether list_tools would offer `name` now; asked before every call, so a server that can
  // answer without building its list says so here.
  virtual bool offers_tool(const std::string& name);
};

// A tool: its entry and the function that runs a call with the call's arguments.
struct ToolEntry {
  Tool tool;
  std::function<ToolReply(Value arguments)> call;
};

// A served object made of a fixed table of tools, listed in table order.
class ToolTable : public ToolServer {
 public:
  explicit ToolTable(std::vector<ToolEntry> entries) : entries_(std::move(entries)) {}
  std::vector<Tool> list_tools() override;
  // The server admits listed names only; an unlisted name answers a direct caller with an error.
  ToolReply call_tool(const std::string& name, Value arguments) override;
  bool offers_tool(const std::string& name) override { return find(name) != nullptr; }

 private:
  const ToolEntry* find(const std::string& name) const;
  std::vector<ToolEntry> entries_;
};

inline constexpr std::int64_t kMcpMessageTooLarge = -32600;
inline constexpr std::int64_t kMcpParseError = -32700;
inline constexpr std::int64_t kMcpMethodNotFound = -32601;
inline constexpr std::int64_t kMcpInvalidParams = -32602;

// Elements a batch may hold. A larger one is answered with one error and never parsed, so that a
// single line cannot make the server hold a value tree and a reply per element of a 16 MiB array.
inline constexpr std::size_t kMcpBatchLimit = 1000;

// Where the programs' servers answer differently. The defaults are the full MCP server; each
// switch names what it does when on.
struct McpOptions {
  // Understood protocol versions; the first is the answer when the client asks for none of them.
  std::vector<std::string> protocol_versions{"2025-06-18", "2025-03-26", "2024-11-05"};
  // Answer "initialize" with whatever version text the client asked for.
  bool echo_any_protocol_version = false;
  // Say "listChanged": false in the tools capability.
  bool announce_list_changed = true;
  // List each tool with its read-only and open-world hints.
  bool annotate_tools = true;
  // Carry "isError" in every tool result.
  bool write_is_error = true;
  // Strip Unicode white space around a line before reading it (else only JSON's own white space
  // is allowed there).
  bool trim_unicode_white_space = true;
  // Answer a line that is not JSON with a parse error (else it is skipped).
  bool answer_parse_errors = true;
  // Answer each request of a JSON array (else an array gets no reply).
  bool answer_batches = true;
  // Do the work of a request without an id (its reply is still dropped).
  bool run_requests_without_id = false;
  // Methods under "notifications/" are never answered, even when they carry an id.
  bool never_answer_notifications = false;
  // An empty method text is ignored like a missing one.
  bool ignore_empty_method = false;
  // Answer "logging/setLevel", "resources/list" and "prompts/list" (else: method not found).
  bool answer_logging_resources_prompts = true;
  // Error messages name the method or tool ("method not found: x", "tools/call needs a name",
  // "unknown tool \"x\""); else they are the bare "method not found" and "unknown tool".
  bool detailed_errors = true;
};

// The server's identity, the object it serves (not owned) and its options.
struct ServerInfo {
  std::optional<std::string> instructions;  // left out of "initialize" when none
  ToolServer* tools = nullptr;
  std::string name;
  std::string version;
  McpOptions options;
};

[[nodiscard]] Value mcp_result(Value id, Value result);
[[nodiscard]] Value mcp_error(Value id, std::int64_t code, std::string message);
[[nodiscard]] Value mcp_tool_result(const ToolReply& reply, bool write_is_error = true);
[[nodiscard]] Value tool_list_entry(const Tool& tool, bool annotate = true);

// The reply to one message, or nothing (notifications, values that are no request).
[[nodiscard]] std::optional<Value> handle_mcp_request(const ServerInfo& server, const Value& message);
// The replies to a batch, in the order of its elements, leaving out those without one.
[[nodiscard]] std::vector<Value> dispatch_batch(const ServerInfo& server, const Value::Array& elements);

// The replies to one line of input, each written as one line; empty when nothing is to be sent.
// A batch of more than kMcpBatchLimit elements gets the one line "batch too large" (code -32600).
[[nodiscard]] std::string replies_to_line(const ServerInfo& server, std::string_view line);

// Serves messages from in_fd, replying on out_fd, until the input ends (success) or reading or
// writing fails (the system's error text).
[[nodiscard]] qm::base::Result<void> serve_mcp_stdio(const ServerInfo& server, int in_fd, int out_fd);

}  // namespace qm::proto
