/*
 * Answers MCP requests carried as JSON-RPC lines. serve_mcp_stdio reads lines, and replies_to_line
 * repairs their UTF-8 and parses one JSON value each. It sends arrays through dispatch_batch and
 * single values through handle_mcp_request, which routes by method name to the initialize,
 * tools/list and tools/call builders. Tool calls reach the ToolServer only for names it currently
 * lists. Replies are built as Value objects by mcp_result and mcp_error and written one per line.
 */
#include "qm-desktop/mcp.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include "qm-base/message_text.hpp"
#include "qm-base/fd.hpp"
#include "qm-base/message_text.hpp"
#include "qm-base/os_error.hpp"
#include "qm-base/utf8.hpp"
#include "qm-proto/json_reader.hpp"
#include "qm-proto/json_writer.hpp"
#include "qm-proto/mcp_lines.hpp"

namespace qm::desktop {

using proto::Object;

namespace {

std::string base64(std::string_view bytes) {
  // Padded base64 takes four characters per started group of three bytes: 5 bytes give 4 * ((5 +
  // 2) / 3) = 8 characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (!bytes.empty()) {
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size()));
  }
  return out;
}

Value initialize_result(const ServerInfo& server, const Value& params) {
  // The client's requested version is echoed when kMcpProtocolVersions contains it; a missing or
  // unknown one falls back to the list's first entry.
  std::string_view version = kMcpProtocolVersions[0];
  if (const Value* asked = params.find("protocolVersion"); asked && asked->is_string()) {
    auto known = std::ranges::find(kMcpProtocolVersions, std::string_view(asked->as_string()));
    if (known != std::end(kMcpProtocolVersions)) version = *known;
  }
  return Object{
      {"protocolVersion", version},
      {"capabilities", Object{{"tools", Object{{"listChanged", false}}}}},
      {"serverInfo", Object{{"name", server.name}, {"version", server.version}}},
      {"instructions", server.instructions},
  };
}

Value tools_list_result(const ServerInfo& server) {
  Value::Array tools;
  if (server.tools) {
    for (const Tool& tool : server.tools->list_tools()) tools.push_back(tool_list_entry(tool));
  }
  return Object{{"tools", std::move(tools)}};
}

Value tools_call(const ServerInfo& server, const Value& id, const Value& params) {
  const Value* name = params.find("name");
  if (!name || !name->is_string()) return mcp_error(id, kMcpInvalidParams, "tools/call needs a name");
  const std::string& wanted = name->as_string();
  // Only a listed tool reaches the served object, so a group that is not served stays unreachable.
  bool listed = false;
  if (server.tools) {
    // The list is asked for anew on each call, so a tool that has left it is refused at once.
    for (const Tool& tool : server.tools->list_tools()) {
      if (tool.name == wanted) {
        listed = true;
        break;
      }
    }
  }
  if (!listed) return mcp_error(id, kMcpInvalidParams, "unknown tool " + string_literal(wanted));
  const Value* given = params.find("arguments");
  // Missing arguments become an empty object; a null tools pointer never reaches call_tool because
  // listed then stays false.
  Value arguments = given ? *given : Value(Object{});
  return mcp_result(id, mcp_tool_result(server.tools->call_tool(wanted, std::move(arguments))));
}

}  // namespace

// Invalid UTF-8 is repaired before quoting.
std::string string_literal(std::string_view s) { return base::quote_for_message(base::to_valid_utf8(s)); }

Value mcp_result(Value id, Value result) {
  return Object{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"result", std::move(result)}};
}

Value mcp_error(Value id, std::int64_t code, std::string message) {
  return Object{{"jsonrpc", "2.0"},
                {"id", std::move(id)},
                {"error", Object{{"code", code}, {"message", std::move(message)}}}};
}

Value mcp_tool_result(const ToolReply& reply) {
  Value::Array items;
  items.reserve(reply.content.size());
  for (const ToolContent& item : reply.content) {
    if (item.kind == ToolContent::Kind::text) {
      items.emplace_back(Object{{"type", "text"}, {"text", item.data}});
    } else {
      // Every non-text item is labelled image/png, its bytes base64-encoded.
      items.emplace_back(Object{{"type", "image"}, {"data", base64(item.data)}, {"mimeType", "image/png"}});
    }
  }
  return Object{{"content", std::move(items)}, {"isError", reply.is_error}};
}

Value tool_list_entry(const Tool& tool) {
  return Object{{"name", tool.name},
                {"description", tool.description},
                {"inputSchema", tool.input_schema},
                {"annotations", Object{{"readOnlyHint", tool.read_only}, {"openWorldHint", false}}}};
}

std::optional<Value> handle_mcp_request(const ServerInfo& server, const Value& message) {
  // Non-objects, including batch elements such as 7 or "x", get no reply at all.
  if (!message.is_object()) return std::nullopt;
  const Value* id = message.find("id");
  const Value* method = message.find("method");
  // A message without an id is a notification: nothing is run and nothing answered.
  if (!id || !method || !method->is_string()) return std::nullopt;
  const Value* given = message.find("params");
  static const Value kNull;
  const Value& params = given ? *given : kNull;
  const std::string& name = method->as_string();

  // ping and logging/setLevel get an empty result; resources and prompts get empty lists; any
  // other method gets method-not-found with its id.
  if (name == "ping" || name == "logging/setLevel") return mcp_result(*id, Object{});
  if (name == "initialize") return mcp_result(*id, initialize_result(server, params));
  if (name == "tools/list") return mcp_result(*id, tools_list_result(server));
  if (name == "tools/call") return tools_call(server, *id, params);
  if (name == "resources/list") return mcp_result(*id, Object{{"resources", Value::Array{}}});
  if (name == "prompts/list") return mcp_result(*id, Object{{"prompts", Value::Array{}}});
  return mcp_error(*id, kMcpMethodNotFound, "method not found: " + name);
}

std::vector<Value> dispatch_batch(const ServerInfo& server, const Value::Array& elements) {
  std::vector<Value> replies;
  for (const Value& element : elements) {
    if (auto reply = handle_mcp_request(server, element)) replies.push_back(std::move(*reply));
  }
  return replies;
}

std::string replies_to_line(const ServerInfo& server, std::string_view line) {
  std::string owned;
  // The repaired text lives in owned, declared before the view, so line stays valid while it
  // points there.
  if (!base::valid_utf8(line)) {
    owned = base::to_valid_utf8(line);
    line = owned;
  }
  line = base::trim_white_space(line);
  std::string out;
  if (line.empty()) return out;
  auto value = proto::json_value_from_str(line);
  if (!value) {
    // A parse failure has no id to echo, so the error carries null.
    proto::append_json_line(out, mcp_error(nullptr, kMcpParseError, "parse error: " + value.error()));
    return out;
  }
  if (value->is_array()) {
    // A batch is answered as separate lines, one per reply, not as one JSON array; an empty batch
    // or one of notifications writes nothing.
    for (const Value& reply : dispatch_batch(server, value->as_array())) proto::append_json_line(out, reply);
  } else if (auto reply = handle_mcp_request(server, *value)) {
    proto::append_json_line(out, *reply);
  }
  return out;
}

[[nodiscard]] qm::base::Result<void> serve_mcp_stdio(const ServerInfo& server, int in_fd, int out_fd) {
  // Built once, since the too-large reply never varies.
  static const std::string kTooLarge = [] {
    std::string line;
    proto::append_json_line(line, mcp_error(nullptr, kMcpMessageTooLarge, "message too large"));
    return line;
  }();
  proto::LineReader reader(in_fd);
  for (;;) {
    auto next = reader.next();
    std::string out;
    switch (next.kind) {
      case proto::LineReader::Kind::end: return {};
      case proto::LineReader::Kind::error: return base::fail(base::os_error_text(next.err));
      // An oversized line is answered and reading goes on; only end of input or a read or write
      // error ends serving.
      case proto::LineReader::Kind::too_large: out = kTooLarge; break;
      case proto::LineReader::Kind::line: out = replies_to_line(server, next.bytes); break;
    }
    if (out.empty()) continue;
    if (auto wrote = base::write_all(out_fd, out); !wrote) return base::fail(base::os_error_text(wrote.error().code));
  }
}

}  // namespace qm::desktop
