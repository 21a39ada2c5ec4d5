#pragma once
// What goes to the Messages API: the body with its key order, the tools list that joins the
// computer toolset with qm-desktop's own tools, and the tool-result blocks.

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

// The answer to one tool use: its id, the content, "toolset_name" echoed for the computer
// toolset's uses and "is_error" for a call that failed or did not run.
proto::Value tool_result_block(const proto::Value& tool_use, proto::Value content, bool is_error);

// The result's items as content blocks; no items give the text "OK".
proto::Value tool_content_blocks(const std::vector<ToolContent>& items);

}  // namespace qm::agent
