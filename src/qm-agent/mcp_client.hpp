#pragma once
// The agent's MCP client: a qm-desktop child spoken to as JSON-RPC 2.0, one request at a time,
// over its standard input and output; replies matched by id, tool results turned into plain items.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qm-base/channel.hpp"
#include "qm-base/fd.hpp"
#include "qm-base/result.hpp"
#include "qm-base/subprocess.hpp"
#include "qm-base/task_group.hpp"
#include "qm-proto/json_value.hpp"

namespace qm::agent {


// One record of the child's tool list.
struct McpTool {
  std::string name;
  std::string description;
  proto::Value input_schema;  // "inputSchema" copied whole; null when missing
};

struct TextContent {
  std::string text;
};
struct ImageContent {
  std::string data;  // base64
  std::string media_type;
};
using ToolContent = std::variant<TextContent, ImageContent>;

struct ToolCallResult {
  std::vector<ToolContent> content;
  bool is_error = false;
};

// A text or image item of a tool result; nothing for any other kind (a resource, say).
std::optional<ToolContent> convert_tool_content(const proto::Value& item);

// The lines the child writes, moved from its output by the reader thread.
using ReplyLines = base::Channel<std::string>;
// How many lines may wait unread: the child waits beyond that (each line is bounded on its own).
inline constexpr std::size_t kReplyQueue = 16;

// The reader thread's body: each line of `out` without its ending, until the output ends, a read
// fails or a line is not UTF-8 (or is over the line limit), or nobody receives any more; then the
// channel is closed.
void read_desktop_replies(base::UniqueFd out, std::shared_ptr<ReplyLines> lines);

// Time limits in seconds.
struct McpLimits {
  std::uint64_t initialize = 30;
  std::uint64_t list = 30;
  // Also the longest a desktop action waits for the person's answer.
  std::uint64_t call = 930;
};

class McpClient {
 public:
  // Starts the child (its standard error is ours; ANTHROPIC_API_KEY and ANTHROPIC_AUTH_TOKEN are
  // left out of its environment, `extra_env` added), then initializes it.
  [[nodiscard]] static qm::base::Result<std::unique_ptr<McpClient>> start(
      const std::string& program, const std::vector<std::string>& args,
      const std::vector<std::pair<std::string, std::string>>& extra_env, McpLimits limits = {});
  ~McpClient();
  McpClient(const McpClient&) = delete;
  McpClient& operator=(const McpClient&) = delete;

  [[nodiscard]] qm::base::Result<std::vector<McpTool>> list_tools();
  // A refusal or an error reply of the child is a result with the error flag, not a failure.
  [[nodiscard]] qm::base::Result<ToolCallResult> call_tool(const std::string& name, proto::Value arguments);
  // Sends one request and waits for the reply with its id.
  [[nodiscard]] qm::base::Result<proto::Value> await_reply(std::string_view method, proto::Value params,
                                                           std::uint64_t limit_secs);
  // Closes the child's input, gives it 2 s to end, then kills it. Requests fail afterwards.
  void close();

  pid_t pid() const noexcept { return child_.pid(); }

 private:
  McpClient(base::Subprocess child, std::shared_ptr<ReplyLines> lines, McpLimits limits);
  [[nodiscard]] qm::base::Result<void> write_line(const proto::Value& message, std::uint64_t limit_secs);

  base::Subprocess child_;
  base::UniqueFd in_;
  std::shared_ptr<ReplyLines> lines_;
  std::uint64_t next_id_ = 1;
  McpLimits limits_;
  bool closed_ = false;
  // "desktop-replies"; last, so that it is joined (after close) before the rest goes.
  base::TaskGroup reader_{"mcp client", base::TaskGroupOptions{1, 0, std::chrono::milliseconds(2000)}};
};

}  // namespace qm::agent
