#pragma once
// What goes to the Messages API: the body with its key order, the tools list that joins the
// computer toolset with qm-desktop's own tools, and the tool-result blocks.

#include <string>
#include <string_view>
#include <vector>

#include "qm-agent/agent_options.hpp"
#include "qm-agent/mcp_client.hpp"
#include "qm-proto/json_value.hpp"

namespace qm::agent {

// The request body: a JSON object whose keys stand in the order the API documents.
using MessagesRequest = proto::Value;

// {"type": "computer_toolset_20260801"} first, then the server's tools in its order, without the
// computer actions the toolset stands for.
proto::Value build_tools(const std::vector<McpTool>& tools);

// "thinking" only with show_thinking, "fallbacks" only while fallbacks_on is set.
MessagesRequest build_request_body(const AgentOptions& options, proto::Value tools, proto::Value messages);

// The conversation as the body carries it, kept as JSON text: each message is written once when
// it is added, so a long history of screenshots is not written again at every step.
class MessagesJson {
 public:
  void add(std::string_view role, const proto::Value& content);
  // The array's elements, comma-separated, without the brackets.
  const std::string& elements() const noexcept { return text_; }

 private:
  std::string text_;
};

// The same body as build_request_body, as compact JSON text, with the messages already written.
std::string request_body_json(const AgentOptions& options, const proto::Value& tools, const MessagesJson& messages);

// The answer to one tool use: its id, the content, "toolset_name" echoed for the computer
// toolset's uses and "is_error" for a call that failed or did not run.
proto::Value tool_result_block(const proto::Value& tool_use, proto::Value content, bool is_error);

// The result's items as content blocks; no items give the text "OK".
proto::Value tool_content_blocks(const std::vector<ToolContent>& items);

}  // namespace qm::agent
