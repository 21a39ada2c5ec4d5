/*
 * Runs the qm-desktop child as an MCP server over pipes and talks JSON-RPC to it. start spawns the
 * child with a filtered environment, gives its output to a reader thread that pushes each line
 * into a shared channel, and then performs the initialize handshake. Each request goes through
 * await_reply, which writes one line with a fresh id and takes lines from the channel until one
 * carries that id. list_tools and call_tool turn those replies into plain records. close ends the
 * child and the channel, and the destructor calls it.
 */
#include "qm-agent/mcp_client.hpp"

#include <chrono>

#include <fmt/format.h>

#include "qm-base/deadline.hpp"
#include "qm-base/os_error.hpp"
#include "qm-base/utf8.hpp"
#include "qm-proto/json_reader.hpp"
#include "qm-proto/json_writer.hpp"
#include "qm-proto/mcp_lines.hpp"

extern char** environ;

namespace qm::agent {

using qm::base::Result;

namespace {

using namespace std::chrono_literals;
using proto::Object;
using proto::Value;

const std::string* string_member(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

std::string string_or_empty(const Value& v, std::string_view key) {
  const std::string* s = string_member(v, key);
  return s ? *s : std::string();
}

// This process's environment without the API's secrets, plus the extra pairs (which replace
// variables of the same name).
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  // An entry without '=' counts as a name on its own.
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = name_of(entry);
    if (name == "ANTHROPIC_API_KEY" || name == "ANTHROPIC_AUTH_TOKEN") continue;
    bool replaced = false;
    // For example, environment A=0 and B=2 with extra {A,1} gives B=2 then A=1: the extra pairs
    // always come last.
    for (const auto& [k, v] : extra) replaced = replaced || name == k;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

}  // namespace

std::optional<ToolContent> convert_tool_content(const Value& item) {
  const std::string* type = string_member(item, "type");
  if (!type) return std::nullopt;
  if (*type == "text") return TextContent{string_or_empty(item, "text")};
  if (*type == "image") {
    const std::string* mime = string_member(item, "mimeType");
    // A missing mimeType is taken as image/png; missing data gives an empty string.
    return ImageContent{string_or_empty(item, "data"), mime ? *mime : std::string("image/png")};
  }
  return std::nullopt;
}

void read_desktop_replies(base::UniqueFd out, std::shared_ptr<ReplyLines> lines) {
  proto::LineReader reader(out.get());
  for (;;) {
    auto next = reader.next();
    if (next.kind != proto::LineReader::Kind::line) break;  // end, read error, or a line over the limit
    std::string_view line = next.bytes;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // One line that is not UTF-8 ends the reading for good, not just that line.
    if (!base::valid_utf8(line)) break;
    if (lines->send(std::string(line)) != base::SendResult::sent) break;
  }
  // Reached on every exit from the loop, so a waiting await_reply sees the channel closed rather
  // than waiting out its limit.
  lines->close();
}

McpClient::McpClient(base::Subprocess child, std::shared_ptr<ReplyLines> lines, McpLimits limits)
    : child_(std::move(child)), in_(std::move(child_.stdin_fd())), lines_(std::move(lines)), limits_(limits) {}

McpClient::~McpClient() { close(); }

Result<std::unique_ptr<McpClient>> McpClient::start(const std::string& program, const std::vector<std::string>& args,
                                                   const std::vector<std::pair<std::string, std::string>>& extra_env,
                                                   McpLimits limits) {
  base::SpawnSpec how;
  how.argv.push_back(program);
  how.argv.insert(how.argv.end(), args.begin(), args.end());
  how.env = child_environment(extra_env);
  how.in = base::StdStream::pipe;
  how.out = base::StdStream::pipe;
  how.err = base::StdStream::inherit;
  auto child = base::Subprocess::spawn(how);
  if (!child) return base::fail(child.error());  // "cannot start {program}: {reason}"

  auto lines = std::make_shared<ReplyLines>(kReplyQueue);
  base::UniqueFd out = std::move(child->stdout_fd());
  // The reader owns the output and ends by itself: at the output's end once the child is gone,
  // or at its next line once the client has closed the channel.
  auto body = [fd = std::make_shared<base::UniqueFd>(std::move(out)), lines](std::stop_token) mutable {
    read_desktop_replies(std::move(*fd), lines);
  };
  // Uses new because the constructor is private. From here, any early return destroys the client,
  // whose destructor closes and reaps the child.
  std::unique_ptr<McpClient> client(new McpClient(std::move(*child), lines, limits));
  int err = client->reader_.start("desktop-replies", std::move(body));
  if (err != 0) return base::fail(fmt::format("cannot start {}: {}", program, base::os_error_text(err)));
  // Without it a child that stops reading would hold writes past their deadline.
  if (auto nonblocking = base::set_nonblocking(client->in_.get(), true); !nonblocking)
    return base::fail(fmt::format("cannot start {}: {}", program, nonblocking.error().text));

  Object client_info{{"name", "qm-agent"}, {"version", "0.1.0"}};
  Object params{{"protocolVersion", "2025-06-18"}, {"capabilities", Object{}}, {"clientInfo", std::move(client_info)}};
  // The handshake uses the initialize limit for both its write and its wait.
  auto reply = client->await_reply("initialize", std::move(params), limits.initialize);
  if (!reply) return base::fail(reply.error());
  if (const Value* error = reply->find("error"))
    return base::fail(fmt::format("qm-desktop refused to start: {}", proto::to_json(*error)));
  // A failure here shows with the next request.
  (void)client->write_line(Object{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, limits.initialize);
  return client;
}

base::Result<void> McpClient::write_line(const Value& message, std::uint64_t limit_secs) {
  // in_ is reset by close, so every request after close fails here.
  if (!in_) return base::fail("qm-desktop is closed");
  std::string line;
  proto::append_json_line(line, message);
  // A child that stops reading cannot hold the agent past the request's own limit.
  auto wrote = base::write_all(in_.get(), line, base::Deadline::after(std::chrono::seconds(limit_secs)));
  if (!wrote) return base::fail(fmt::format("qm-desktop is gone: {}", wrote.error().text));
  return {};
}

Result<Value> McpClient::await_reply(std::string_view method, Value params, std::uint64_t limit_secs) {
  // Ids start at 1 and are not reused within one client.
  std::uint64_t id = next_id_++;
  Object request{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  if (auto written = write_line(request, limit_secs); !written) return base::fail(written.error());

  // This deadline is separate from the write's, so one request can take up to twice limit_secs.
  auto deadline = base::Deadline::after(std::chrono::seconds(limit_secs));
  for (;;) {
    // Once the deadline has passed, a 1 ms wait still takes a line already in the channel.
    auto wait = deadline.remaining() < 1ms ? base::Deadline::after(1ms) : deadline;
    auto line = lines_->receive(wait);
    if (!line) {
      // Closed and empty means the reader has stopped and nothing is left to read; otherwise the
      // time ran out.
      if (lines_->closed() && lines_->size() == 0) return base::fail("qm-desktop exited");
      return base::fail(fmt::format("qm-desktop did not answer {} in {} s", method, limit_secs));
    }
    auto message = proto::json_value_from_str(*line);
    if (!message) continue;  // a log line, say
    const Value* got = message->find("id");
    // Only an unsigned id equal to ours matches; notifications and stale replies are skipped.
    if (!got || got->kind() != Value::Kind::u64 || got->as_u64() != id) continue;
    return std::move(*message);
  }
}

Result<std::vector<McpTool>> McpClient::list_tools() {
  auto reply = await_reply("tools/list", Object{}, limits_.list);
  if (!reply) return base::fail(reply.error());
  const Value* result = reply->find("result");
  const Value* tools = result ? result->find("tools") : nullptr;
  if (!tools || !tools->is_array()) return base::fail("tools/list gave no tools");
  std::vector<McpTool> out;
  out.reserve(tools->as_array().size());
  for (const Value& t : tools->as_array()) {
    const Value* schema = t.find("inputSchema");
    // A tool without a name or description gets empty strings, and one without inputSchema gets a
    // null schema.
    out.push_back({string_or_empty(t, "name"), string_or_empty(t, "description"), schema ? *schema : Value()});
  }
  return out;
}

Result<ToolCallResult> McpClient::call_tool(const std::string& name, Value arguments) {
  auto reply = await_reply("tools/call", Object{{"name", name}, {"arguments", std::move(arguments)}}, limits_.call);
  if (!reply) return base::fail(reply.error());
  ToolCallResult out;
  // A JSON-RPC error becomes a single text item "error: <message>", with "?" when there is no
  // message, flagged as an error.
  if (const Value* error = reply->find("error")) {
    const std::string* message = string_member(*error, "message");
    out.content.push_back(TextContent{fmt::format("error: {}", message ? *message : "?")});
    out.is_error = true;
    return out;
  }
  const Value* result = reply->find("result");
  // A reply with neither error nor result counts as an empty, successful result.
  if (!result) return out;
  if (const Value* content = result->find("content"); content && content->is_array())
    for (const Value& item : content->as_array())
      if (auto c = convert_tool_content(item)) out.content.push_back(std::move(*c));
  // isError sets the flag only when it is a boolean; any other kind leaves it false.
  if (const Value* flag = result->find("isError"); flag && flag->is_bool()) out.is_error = flag->as_bool();
  return out;
}

void McpClient::close() {
  // A second call, such as the destructor's after an explicit close, does nothing.
  if (closed_) return;
  closed_ = true;
  // The child's input is closed first, giving it end of input during the 2 s wait.
  in_.reset();
  if (!child_.wait(base::Deadline::after(2s))) child_.kill_and_reap();
  // The reader stops at the output's end; closing the channel also stops it should a grandchild
  // still hold that output open.
  lines_->close();
}

}  // namespace qm::agent
