#include "qm-hub/cli/mcp_server.hpp"

#include <chrono>

#include <fmt/format.h>

#include "qm-base/fd.hpp"
#include "qm-base/utf8.hpp"
#include "qm-hub/admin/admin_socket.hpp"
#include "qm-proto/json_reader.hpp"
#include "qm-proto/json_writer.hpp"
#include "qm-proto/mcp_lines.hpp"

namespace qm::hub {

namespace {

using qm::proto::Object;
using qm::proto::Value;

constexpr auto kAskTimeout = std::chrono::seconds(3600);
constexpr std::string_view kDefaultProtocol = "2024-11-05";

Value approve_tool() {
  Object properties{
      {"tool_name", Value(Object{{"type", "string"}, {"description", "The tool Claude wants to run."}})},
      {"input", Value(Object{{"type", "object"}, {"description", "Its input."}})},
      {"tool_use_id", Value(Object{{"type", "string"}})},
  };
  return Value(Object{
      {"name", "approve"},
      {"description",
       "Ask the owner whether a tool call may run. Used by Claude Code as the permission prompt tool; not meant to "
       "be called directly."},
      {"inputSchema", Value(Object{{"type", "object"},
                                   {"properties", Value(std::move(properties))},
                                   {"required", Value(Value::Array{Value("tool_name"), Value("input")})}})},
  });
}

const Value* member(const Value* v, std::string_view key) { return v ? v->find(key) : nullptr; }

std::optional<Value> approve_call(const std::optional<Value>& id, const Value* params, const McpContext& context,
                                  const AskHub& ask) {
  const Value* arguments = member(params, "arguments");
  const Value* tool_name = member(arguments, "tool_name");
  const Value* given = member(arguments, "input");
  std::string tool = tool_name && tool_name->is_string() ? tool_name->as_string() : std::string();
  Value input = given ? *given : Value();

  HubAnswer answer{false, "no tool named"};
  if (!tool.empty()) answer = ask(context, tool, input);
  std::string text = permission_answer(answer.allow, answer.message, input);
  Value content(Value::Array{Value(Object{{"type", "text"}, {"text", std::move(text)}})});
  return hub_mcp_result(id, Value(Object{{"content", std::move(content)}}));
}

}  // namespace

std::optional<Value> hub_mcp_result(const std::optional<Value>& id, Value result) {
  if (!id) return std::nullopt;
  return Value(Object{{"jsonrpc", "2.0"}, {"id", *id}, {"result", std::move(result)}});
}

std::optional<Value> hub_mcp_error(const std::optional<Value>& id, int64_t code, const std::string& message) {
  if (!id) return std::nullopt;
  return Value(
      Object{{"jsonrpc", "2.0"}, {"id", *id}, {"error", Value(Object{{"code", code}, {"message", message}})}});
}

std::string permission_answer(bool allow, const std::string& message, const Value& input) {
  if (allow) return qm::proto::to_json(Value(Object{{"behavior", "allow"}, {"updatedInput", input}}));
  return qm::proto::to_json(Value(
      Object{{"behavior", "deny"}, {"message", message.empty() ? std::string("The owner did not approve this.") : message}}));
}

std::optional<Value> mcp_serve(const Value& request, const McpContext& context, const AskHub& ask) {
  std::optional<Value> id;
  if (const Value* given = request.find("id")) id = *given;
  const Value* method_value = request.find("method");
  if (!method_value || !method_value->is_string() || method_value->as_string().empty()) return std::nullopt;
  const std::string& method = method_value->as_string();
  const Value* params = request.find("params");

  if (method == "initialize") {
    const Value* asked = member(params, "protocolVersion");
    std::string version = asked && asked->is_string() ? asked->as_string() : std::string(kDefaultProtocol);
    return hub_mcp_result(
        id, Value(Object{{"protocolVersion", version},
                         {"capabilities", Value(Object{{"tools", Value(Object{})}})},
                         {"serverInfo", Value(Object{{"name", "qm-hub"}, {"version", "0.1.0"}})}}));
  }
  if (method == "ping") return hub_mcp_result(id, Value(Object{}));
  if (method == "tools/list") return hub_mcp_result(id, Value(Object{{"tools", Value(Value::Array{approve_tool()})}}));
  if (method == "tools/call") {
    const Value* name = member(params, "name");
    if (!name || !name->is_string() || name->as_string() != "approve") return hub_mcp_error(id, -32602, "unknown tool");
    return approve_call(id, params, context, ask);
  }
  if (method.starts_with("notifications/")) return std::nullopt;
  return hub_mcp_error(id, -32601, "method not found");
}

HubAnswer request_approval_from_hub(const McpContext& context, const std::string& tool, const Value& input) {
  qm::proto::AdminRequest request{qm::proto::admin::ApprovalRequest{context.conversation, tool, input}};
  auto reply = admin_request(context.socket, request, kAskTimeout);
  if (!reply) return {false, fmt::format("the hub cannot be reached, so the answer is no ({})", reply.error())};
  if (!reply->ok) return {false, reply->error.value_or("the hub refused")};
  const Value* allow = reply->data.find("allow");
  const Value* message = reply->data.find("message");
  return {allow && allow->is_bool() && allow->as_bool(),
          message && message->is_string() ? message->as_string() : std::string()};
}

void serve_mcp_lines(int in, int out, const McpContext& context, const AskHub& ask) {
  qm::proto::LineReader lines(in);
  for (;;) {
    auto next = lines.next();
    if (next.kind == qm::proto::LineReader::Kind::end || next.kind == qm::proto::LineReader::Kind::error) return;
    if (next.kind == qm::proto::LineReader::Kind::too_large) continue;
    if (!qm::base::valid_utf8(next.bytes)) return;
    auto request = qm::proto::json_value_from_str(next.bytes);
    if (!request) continue;
    auto reply = mcp_serve(*request, context, ask);
    if (!reply) continue;
    std::string line;
    qm::proto::append_json_line(line, *reply);
    if (!qm::base::write_all(out, line)) return;
  }
}

}  // namespace qm::hub
