#include "qm-hub/cli/mcp_server.hpp"

#include <chrono>

#include <fmt/format.h>

#include "qm-hub/admin/admin_socket.hpp"
#include "qm-proto/json_writer.hpp"

namespace qm::hub {

namespace {

using qm::proto::Object;
using qm::proto::Value;

constexpr auto kAskTimeout = std::chrono::seconds(3600);
// The hub answers a call its policy settles within a millisecond or so, the audit entry written
// to disk included: the worker's whole turn waits on it, and watching awake that long saves the
// wake-up of a processor that idled meanwhile. An answer that waits for the owner is slept on.
constexpr auto kAnswerAwake = std::chrono::microseconds(1000);

qm::proto::Tool approve_definition() {
  Object properties{
      {"tool_name", Value(Object{{"type", "string"}, {"description", "The tool Claude wants to run."}})},
      {"input", Value(Object{{"type", "object"}, {"description", "Its input."}})},
      {"tool_use_id", Value(Object{{"type", "string"}})},
  };
  return {
      "approve",
      "Ask the owner whether a tool call may run. Used by Claude Code as the permission prompt tool; not meant to "
      "be called directly.",
      Value(Object{{"type", "object"},
                   {"properties", Value(std::move(properties))},
                   {"required", Value(Value::Array{Value("tool_name"), Value("input")})}}),
      false,
      // The tool is itself the question put to the hub.
      qm::proto::ToolGate::none,
  };
}

qm::proto::ToolReply approve_call(const Value& arguments, const McpContext& context, const AskHub& ask) {
  const Value* tool_name = arguments.find("tool_name");
  const Value* given = arguments.find("input");
  std::string tool = tool_name && tool_name->is_string() ? tool_name->as_string() : std::string();
  Value input = given ? *given : Value();

  HubAnswer answer{false, "no tool named"};
  if (!tool.empty()) answer = ask(context, tool, input);
  // A refusal is an ordinary answer, never a failed call.
  return qm::proto::ToolReply::text(permission_answer(answer.allow, answer.message, input));
}

qm::proto::ServerInfo permission_server(qm::proto::ToolServer& tools) {
  return qm::proto::ServerInfo{std::nullopt, &tools, "qm-hub", "0.1.0", permission_server_options()};
}

}  // namespace

qm::proto::McpOptions permission_server_options() {
  qm::proto::McpOptions options;
  options.protocol_versions = {"2024-11-05"};
  options.echo_any_protocol_version = true;
  options.announce_list_changed = false;
  options.annotate_tools = false;
  options.write_is_error = false;
  options.trim_unicode_white_space = false;
  options.answer_parse_errors = false;
  options.answer_batches = false;
  options.run_requests_without_id = true;
  options.never_answer_notifications = true;
  options.ignore_empty_method = true;
  options.answer_logging_resources_prompts = false;
  options.detailed_errors = false;
  return options;
}

qm::proto::ToolEntry approve_tool(const McpContext& context, const AskHub& ask) {
  return {approve_definition(), [context, ask](Value arguments) { return approve_call(arguments, context, ask); }};
}

std::string permission_answer(bool allow, const std::string& message, const Value& input) {
  if (allow) return qm::proto::to_json(Value(Object{{"behavior", "allow"}, {"updatedInput", input}}));
  return qm::proto::to_json(Value(
      Object{{"behavior", "deny"}, {"message", message.empty() ? std::string("The owner did not approve this.") : message}}));
}

std::optional<Value> mcp_serve(const Value& request, const McpContext& context, const AskHub& ask) {
  qm::proto::ToolTable tools({approve_tool(context, ask)});
  return qm::proto::handle_mcp_request(permission_server(tools), request);
}

HubAnswer request_approval_from_hub(const McpContext& context, const std::string& tool, const Value& input) {
  qm::proto::AdminRequest request{qm::proto::admin::ApprovalRequest{context.conversation, tool, input}};
  auto reply = admin_request(context.socket, request, kAskTimeout, kAnswerAwake);
  if (!reply) return {false, fmt::format("the hub cannot be reached, so the answer is no ({})", reply.error())};
  if (!reply->ok) return {false, reply->error.value_or("the hub refused")};
  const Value* allow = reply->data.find("allow");
  const Value* message = reply->data.find("message");
  return {allow && allow->is_bool() && allow->as_bool(),
          message && message->is_string() ? message->as_string() : std::string()};
}

void serve_mcp_lines(int in, int out, const McpContext& context, const AskHub& ask) {
  qm::proto::ToolTable tools({approve_tool(context, ask)});
  // The loop's end, by the end of input or by a failed read or write, is a normal exit here.
  (void)qm::proto::serve_mcp_stdio(permission_server(tools), in, out);
}

}  // namespace qm::hub
