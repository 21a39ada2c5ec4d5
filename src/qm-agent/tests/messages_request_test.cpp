/*
 * Checks how agent options, tools and message history become the request body. The six fixed keys
 * come in a set order, and the thinking and fallbacks keys are appended after them. The text that
 * MessagesJson builds step by step must equal serializing the built body. The tests also fix which
 * tools are folded into the single toolset entry and the exact shapes of tool-result and
 * tool-content blocks.
 */
#include "qm-agent/messages_request.hpp"

#include <gtest/gtest.h>

#include "qm-proto/json_writer.hpp"

namespace qm::agent {
namespace {

using proto::Object;
using proto::Value;

// Collects the keys in iteration order, so the tests compare the order the keys are written in and
// not just the set; v must be an object.
std::vector<std::string> keys_of(const Value& v) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.as_object()) keys.push_back(k);
  return keys;
}

TEST(RequestBody, KeyOrderWithTheOptionalKeys) {
  // Each case toggles thinking and fallbacks. In all four cases the six fixed keys come first, and
  // when both optional keys are on, thinking comes before fallbacks.
  struct Case {
    bool thinking, fallbacks;
    std::vector<std::string> keys;
  } cases[] = {
      {false, false, {"model", "max_tokens", "system", "tools", "messages", "output_config"}},
      {true, false, {"model", "max_tokens", "system", "tools", "messages", "output_config", "thinking"}},
      {false, true, {"model", "max_tokens", "system", "tools", "messages", "output_config", "fallbacks"}},
      {true, true, {"model", "max_tokens", "system", "tools", "messages", "output_config", "thinking", "fallbacks"}},
  };
  for (const Case& c : cases) {
    AgentOptions o;
    o.show_thinking = c.thinking;
    o.fallbacks_on = c.fallbacks;
    o.system = "sys";
    o.effort = "high";
    // The largest 32-bit unsigned value; it is read back as u64 below to show it is written
    // without truncation or change of sign.
    o.max_tokens = 4294967295u;
    Value body = build_request_body(o, Value::Array{}, Value::Array{Object{{"role", "user"}, {"content", "t"}}});
    EXPECT_EQ(keys_of(body), c.keys);
    EXPECT_EQ(body.find("max_tokens")->as_u64(), 4294967295u);
    // output_config holds the effort and nothing else.
    EXPECT_EQ(proto::to_json(*body.find("output_config")), R"({"effort":"high"})");
    if (c.thinking) {
      // With show_thinking, the thinking member is this fixed adaptive, summarized object.
      EXPECT_EQ(proto::to_json(*body.find("thinking")), R"({"type":"adaptive","display":"summarized"})");
    }
    if (c.fallbacks) {
      // fallbacks is the plain string default, not an object.
      EXPECT_EQ(*body.find("fallbacks"), Value("default"));
    }
  }
}

// request_body_json must produce the same text as to_json of build_request_body. It is checked
// first with no messages and then after every history entry has been appended through
// MessagesJson::add.
TEST(RequestBody, TheTextFormWithWrittenMessagesIsTheSameBody) {
  // The description holds quotes, and the first message holds a non-ASCII letter, a newline and a
  // control byte, so the escaping of both paths is compared too.
  Value tools = build_tools({{"windows_list", "list \"them\"", Object{{"type", "object"}}}});
  Value::Array history{Object{{"role", "user"}, {"content", "t\u00e4sk\n\x01"}},
                       Object{{"role", "assistant"}, {"content", Value::Array{Object{{"type", "text"}, {"text", "ok"}}}}},
                       Object{{"role", "user"}, {"content", Value::Array{tool_result_block(Object{{"id", "a"}}, "x", true)}}}};
  for (bool thinking : {false, true}) {
    for (bool fallbacks : {false, true}) {
      AgentOptions o;
      o.system = "sys";
      o.show_thinking = thinking;
      o.fallbacks_on = fallbacks;
      MessagesJson written;
      EXPECT_EQ(request_body_json(o, tools, written), proto::to_json(build_request_body(o, tools, Value::Array{})));
      // add takes the role and the content separately, so each history entry is split back into
      // those two members.
      for (const Value& m : history) written.add(m.find("role")->as_string(), *m.find("content"));
      EXPECT_EQ(request_body_json(o, tools, written), proto::to_json(build_request_body(o, tools, history)));
    }
  }
}

// build_tools drops every tool whose name matches a computer action. In both cases here it puts
// one toolset entry first.
TEST(RequestBody, ToolsLeaveOutTheToolsetActions) {
  std::vector<McpTool> only_actions;
  for (std::string name : {"key", "zoom", "type", "wait", "scroll", "hold_key", "screenshot", "left_click", "mouse_move",
                           "right_click", "middle_click", "double_click", "triple_click", "left_mouse_up",
                           "left_click_drag", "left_mouse_down", "cursor_position"})
    only_actions.push_back({name, "d", Object{}});
  // All seventeen action names collapse into that one entry and nothing else.
  EXPECT_EQ(proto::to_json(build_tools(only_actions)), R"([{"type":"computer_toolset_20260801"}])");
  std::vector<McpTool> mixed{{"windows_list", "list", Object{{"type", "object"}}},
                             {"screenshot", "look", Object{}},
                             {"a11y_find", "", Value()},
                             {"Screenshot", "not the action", Value()}};
  // Matching is case-sensitive: screenshot is dropped but Screenshot is kept. The remaining tools
  // keep their order, and an empty description and a null schema are written as they are.
  EXPECT_EQ(proto::to_json(build_tools(mixed)),
            R"([{"type":"computer_toolset_20260801"},)"
            R"({"name":"windows_list","description":"list","input_schema":{"type":"object"}},)"
            R"({"name":"a11y_find","description":"","input_schema":null},)"
            R"({"name":"Screenshot","description":"not the action","input_schema":null}])");
}

// tool_result_block copies the use's id as any JSON value, so 7 stays a number and a missing id
// becomes null. It adds toolset_name only when the use's toolset is computer and is_error only
// when error is true. Other members of the use, such as name, are ignored.
TEST(RequestBody, ToolResultBlocks) {
  struct Case {
    Value use;
    Value content;
    bool error;
    std::string json;
  } cases[] = {
      {Object{{"type", "tool_use"}, {"id", "t1"}, {"name", "left_click"}, {"toolset_name", "computer"}},
       Value::Array{}, false, R"({"type":"tool_result","tool_use_id":"t1","content":[],"toolset_name":"computer"})"},
      {Object{{"id", "t2"}, {"toolset_name", "other"}}, "Not executed", true,
       R"({"type":"tool_result","tool_use_id":"t2","content":"Not executed","is_error":true})"},
      {Object{{"id", 7}, {"toolset_name", "computer"}}, Value::Array{}, true,
       R"({"type":"tool_result","tool_use_id":7,"content":[],"toolset_name":"computer","is_error":true})"},
      {Object{{"name", "x"}}, Value::Array{}, false, R"({"type":"tool_result","tool_use_id":null,"content":[]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(proto::to_json(tool_result_block(c.use, c.content, c.error)), c.json);
}

TEST(RequestBody, ContentBlocksFromToolItems) {
  // An empty item list yields a single OK text block. Otherwise each item becomes one block in
  // order, images become base64 sources, and an empty text is kept.
  EXPECT_EQ(proto::to_json(tool_content_blocks({})), R"([{"type":"text","text":"OK"}])");
  std::vector<ToolContent> items{TextContent{"clicked"}, ImageContent{"iVBOR", "image/png"}, TextContent{""}};
  EXPECT_EQ(proto::to_json(tool_content_blocks(items)),
            R"([{"type":"text","text":"clicked"},)"
            R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBOR"}},)"
            R"({"type":"text","text":""}])");
}

}  // namespace
}  // namespace qm::agent
