/*
 * Serves MCP tools over JSON-RPC lines. serve_mcp_stdio reads lines with LineReader, and
 * replies_to_line repairs, trims, bounds and parses each one. handle_mcp_request answers one
 * message by its method, and batches are answered element by element. Tool listing and calls go
 * through the ToolServer in ServerInfo, while McpOptions switches individual behaviours such as
 * error detail, batch answers and the isError field. Replies are built as Values and written one
 * per line.
 */
#include "qm-proto/mcp_server.hpp"

#include <algorithm>

#include "qm-base/encoding.hpp"
#include "qm-base/fd.hpp"
#include "qm-base/message_text.hpp"
#include "qm-base/os_error.hpp"
#include "qm-base/utf8.hpp"
#include "qm-proto/json_reader.hpp"
#include "qm-proto/mcp_lines.hpp"

namespace qm::proto {

namespace {

Value initialize_result(const ServerInfo& server, const Value& params) {
  const McpOptions& options = server.options;
  // The default version is the first configured one, or empty when none is configured.
  std::string version = options.protocol_versions.empty() ? std::string() : options.protocol_versions.front();
  if (const Value* asked = params.find("protocolVersion"); asked && asked->is_string()) {
    const std::string& text = asked->as_string();
    // The peer's version is echoed back when it is configured, or when echo_any_protocol_version
    // allows any; otherwise the default stands.
    if (options.echo_any_protocol_version || std::ranges::find(options.protocol_versions, text) !=
                                                 options.protocol_versions.end())
      version = text;
  }
  Object tools_capability;
  if (options.announce_list_changed) tools_capability.insert_or_assign("listChanged", false);
  Object result{
      {"protocolVersion", std::move(version)},
      {"capabilities", Object{{"tools", std::move(tools_capability)}}},
      {"serverInfo", Object{{"name", server.name}, {"version", server.version}}},
  };
  if (server.instructions) result.insert_or_assign("instructions", *server.instructions);
  return result;
}

Value tools_list_result(const ServerInfo& server) {
  Value::Array tools;
  if (server.tools) {
    for (const Tool& tool : server.tools->list_tools())
      tools.push_back(tool_list_entry(tool, server.options.annotate_tools));
  }
  return Object{{"tools", std::move(tools)}};
}

Value tools_call(const ServerInfo& server, const Value& id, const Value& params) {
  const bool detailed = server.options.detailed_errors;
  const Value* name = params.find("name");
  // Without detailed_errors, a missing name gets the same text as an unknown tool.
  if (!name || !name->is_string())
    return mcp_error(id, kMcpInvalidParams, detailed ? "tools/call needs a name" : "unknown tool");
  const std::string& wanted = name->as_string();
  // Only a listed tool reaches the served object, so a group that is not served stays unreachable.
  if (!server.tools || !server.tools->offers_tool(wanted))
    return mcp_error(id, kMcpInvalidParams, detailed ? "unknown tool " + base::quote_for_message(wanted) : "unknown tool");
  const Value* given = params.find("arguments");
  // Missing arguments become an empty object; given ones are copied, since call_tool takes them by
  // value.
  Value arguments = given ? *given : Value(Object{});
  // A tool's own failure travels inside a successful JSON-RPC result, not as a JSON-RPC error.
  return mcp_result(id, mcp_tool_result(server.tools->call_tool(wanted, std::move(arguments)),
                                        server.options.write_is_error));
}

// Whether the text, when it is an array, holds more than `limit` elements at its top level. Only
// brackets, braces and strings are followed, with nothing kept: a malformed text may be counted
// wrongly, and the parser then refuses it anyway.
bool batch_over_limit(std::string_view text, std::size_t limit) {
  // Only text starting with '[' is counted; anything else goes straight to the parser.
  if (text.empty() || text.front() != '[') return false;
  std::size_t depth = 0;
  std::size_t elements = 0;
  bool in_string = false;
  bool escaped = false;
  bool pending = false;  // something seen at the top level since the last comma
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      // Strings are skipped whole, so brackets and commas inside them do not count.
      case '"': in_string = true; pending = pending || depth == 1; break;
      case '[': case '{':
        if (depth == 1) pending = true;
        ++depth;
        break;
      case ']': case '}':
        // A stray closer leaves the decision to the parser.
        if (depth == 0) return false;
        // Closing the top level counts the last element. [1,2,3] with limit 2 has 2 commas plus a
        // pending element, giving 3 > 2; [] has neither, giving 0.
        if (--depth == 0) return elements + (pending ? 1 : 0) > limit;
        break;
      case ',':
        // Commas alone can prove the limit exceeded before the text ends.
        if (depth == 1 && ++elements > limit) return true;
        break;
      case ' ': case '\t': case '\n': case '\r': break;
      default: if (depth == 1) pending = true; break;
    }
  }
  return false;
}

}  // namespace

std::vector<Tool> ToolTable::list_tools() {
  std::vector<Tool> tools;
  tools.reserve(entries_.size());
  for (const ToolEntry& entry : entries_) tools.push_back(entry.tool);
  return tools;
}

bool ToolServer::offers_tool(const std::string& name) {
  // Every tool is listed for each check, so the cost grows with the tool count.
  return std::ranges::any_of(list_tools(), [&](const Tool& tool) { return tool.name == name; });
}

const ToolEntry* ToolTable::find(const std::string& name) const {
  auto it = std::ranges::find_if(entries_, [&](const ToolEntry& entry) { return entry.tool.name == name; });
  return it == entries_.end() ? nullptr : &*it;
}

ToolReply ToolTable::call_tool(const std::string& name, Value arguments) {
  if (const ToolEntry* entry = find(name)) return entry->call(std::move(arguments));
  // An unknown name gives an error reply, not a JSON-RPC error.
  return ToolReply::error("unknown tool " + base::quote_for_message(name));
}

Value mcp_result(Value id, Value result) {
  return Object{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"result", std::move(result)}};
}

Value mcp_error(Value id, std::int64_t code, std::string message) {
  return Object{{"jsonrpc", "2.0"},
                {"id", std::move(id)},
                {"error", Object{{"code", code}, {"message", std::move(message)}}}};
}

Value mcp_tool_result(const ToolReply& reply, bool write_is_error) {
  Value::Array items;
  items.reserve(reply.content.size());
  for (const ToolContent& item : reply.content) {
    if (item.kind == ToolContent::Kind::text) {
      items.emplace_back(Object{{"type", "text"}, {"text", item.data}});
    } else {
      // Any content other than text is sent as a base64 PNG image.
      items.emplace_back(
          Object{{"type", "image"}, {"data", base::base64_encode(item.data)}, {"mimeType", "image/png"}});
    }
  }
  Object result{{"content", std::move(items)}};
  if (write_is_error) result.insert_or_assign("isError", reply.is_error);
  return result;
}

Value tool_list_entry(const Tool& tool, bool annotate) {
  Object entry{{"name", tool.name}, {"description", tool.description}, {"inputSchema", tool.input_schema}};
  if (annotate)
    entry.insert_or_assign("annotations", Object{{"readOnlyHint", tool.read_only}, {"openWorldHint", false}});
  return entry;
}

std::optional<Value> handle_mcp_request(const ServerInfo& server, const Value& message) {
  const McpOptions& options = server.options;
  // Non-objects and messages without a string method get no reply at all.
  if (!message.is_object()) return std::nullopt;
  const Value* id = message.find("id");
  const Value* method = message.find("method");
  if (!method || !method->is_string()) return std::nullopt;
  const std::string& name = method->as_string();
  if (name.empty() && options.ignore_empty_method) return std::nullopt;
  if (options.never_answer_notifications && name.starts_with("notifications/")) return std::nullopt;
  // A message without an id is a notification: nothing answered, and nothing run unless the
  // program does the work of every request.
  if (!id && !options.run_requests_without_id) return std::nullopt;
  // A static null lets params and reply_id bind a reference when the member is missing.
  static const Value kNull;
  const Value* given = message.find("params");
  const Value& params = given ? *given : kNull;
  const Value& reply_id = id ? *id : kNull;

  std::optional<Value> reply;
  if (name == "ping") {
    reply = mcp_result(reply_id, Object{});
  } else if (name == "initialize") {
    reply = mcp_result(reply_id, initialize_result(server, params));
  } else if (name == "tools/list") {
    reply = mcp_result(reply_id, tools_list_result(server));
  } else if (name == "tools/call") {
    reply = tools_call(server, reply_id, params);
  } else if (options.answer_logging_resources_prompts && name == "logging/setLevel") {
    reply = mcp_result(reply_id, Object{});
  } else if (options.answer_logging_resources_prompts && name == "resources/list") {
    reply = mcp_result(reply_id, Object{{"resources", Value::Array{}}});
  } else if (options.answer_logging_resources_prompts && name == "prompts/list") {
    reply = mcp_result(reply_id, Object{{"prompts", Value::Array{}}});
  } else {
    reply = mcp_error(reply_id, kMcpMethodNotFound,
                      options.detailed_errors ? "method not found: " + name : std::string("method not found"));
  }
  // With run_requests_without_id, the method has already run, including any tool call, but a
  // notification's reply is dropped here.
  if (!id) return std::nullopt;
  return reply;
}

std::vector<Value> dispatch_batch(const ServerInfo& server, const Value::Array& elements) {
  std::vector<Value> replies;
  for (const Value& element : elements) {
    // Notifications inside a batch add nothing, so a batch made only of notifications writes no
    // line.
    if (auto reply = handle_mcp_request(server, element)) replies.push_back(std::move(*reply));
  }
  return replies;
}

std::string replies_to_line(const ServerInfo& server, std::string_view line) {
  std::string owned;
  // base::to_valid_utf8's output is kept in owned, which must outlive line because line then views
  // it.
  if (!base::valid_utf8(line)) {
    owned = base::to_valid_utf8(line);
    line = owned;
  }
  if (server.options.trim_unicode_white_space) line = base::trim_white_space(line);
  std::string out;
  if (line.empty()) return out;
  // Checked before parsing, so an oversized batch is refused without building its values. When
  // answered, its error carries a null id, as a parse error does.
  if (batch_over_limit(line, kMcpBatchLimit)) {
    if (server.options.answer_batches)
      append_json_line(out, mcp_error(nullptr, kMcpMessageTooLarge, "batch too large"));
    return out;
  }
  auto value = json_value_from_str(line);
  if (!value) {
    if (server.options.answer_parse_errors)
      append_json_line(out, mcp_error(nullptr, kMcpParseError, "parse error: " + value.error()));
    return out;
  }
  if (value->is_array()) {
    if (server.options.answer_batches) {
      // Each reply is its own line; batch replies are not gathered into an array.
      for (const Value& reply : dispatch_batch(server, value->as_array())) append_json_line(out, reply);
    }
  } else if (auto reply = handle_mcp_request(server, *value)) {
    append_json_line(out, *reply);
  }
  return out;
}

[[nodiscard]] qm::base::Result<void> serve_mcp_stdio(const ServerInfo& server, int in_fd, int out_fd) {
  // Built once, because the reply to an overlong line never changes.
  static const std::string kTooLarge = [] {
    std::string line;
    append_json_line(line, mcp_error(nullptr, kMcpMessageTooLarge, "message too large"));
    return line;
  }();
  LineReader reader(in_fd);
  for (;;) {
    // next.bytes stays valid only until the next call, so the line is consumed before looping.
    auto next = reader.next();
    std::string out;
    switch (next.kind) {
      case LineReader::Kind::end: return {};
      case LineReader::Kind::error: return base::fail(base::os_error_text(next.err));
      case LineReader::Kind::too_large: out = kTooLarge; break;
      case LineReader::Kind::line: out = replies_to_line(server, next.bytes); break;
    }
    // An empty out means nothing to answer, so nothing is written.
    if (out.empty()) continue;
    // A failed write ends serving with the OS error text.
    if (auto wrote = base::write_all(out_fd, out); !wrote) return base::fail(base::os_error_text(wrote.error().code));
  }
}

}  // namespace qm::proto
