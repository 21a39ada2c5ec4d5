/*
 * Builds the JSON that goes to the Messages API. build_tools puts the computer toolset entry first
 * and drops any server tool that entry already covers. build_request_body fixes the body's keys
 * and their order. MessagesJson keeps the conversation as ready-written JSON text, and
 * request_body_json writes the body from build_request_body, splicing that text in at the
 * "messages" key. tool_result_block and tool_content_blocks turn one tool call's outcome into the
 * content blocks sent back with the next request.
 */
#include "qm-agent/messages_request.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "qm-proto/json_writer.hpp"

namespace qm::agent {

namespace {

using proto::Object;
using proto::Value;

// The server's tools that the computer toolset covers.
constexpr std::array<std::string_view, 17> kToolsetActions{
    "key",          "zoom",         "type",         "wait",          "scroll",          "hold_key",
    "screenshot",   "left_click",   "mouse_move",   "right_click",   "middle_click",    "double_click",
    "triple_click", "left_mouse_up", "left_click_drag", "left_mouse_down", "cursor_position"};

}  // namespace

// The extra reserved slot is for the toolset entry. Names are matched exactly against the 17
// action names by a linear search. For example, server tools [screenshot, windows_list] give
// [toolset entry, windows_list].
Value build_tools(const std::vector<McpTool>& tools) {
  Value::Array out;
  out.reserve(tools.size() + 1);
  out.emplace_back(Object{{"type", "computer_toolset_20260801"}});
  for (const McpTool& t : tools) {
    if (std::ranges::find(kToolsetActions, std::string_view(t.name)) != kToolsetActions.end()) continue;
    out.emplace_back(Object{{"name", t.name}, {"description", t.description}, {"input_schema", t.input_schema}});
  }
  return out;
}

// The six keys always present follow this initializer's order, which request_body_json reproduces.
// "thinking" and "fallbacks" are added only when their option is set.
MessagesRequest build_request_body(const AgentOptions& options, Value tools, Value messages) {
  Object body{{"model", options.model},
              {"max_tokens", options.max_tokens},
              {"system", options.system},
              {"tools", std::move(tools)},
              {"messages", std::move(messages)},
              {"output_config", Object{{"effort", options.effort}}}};
  if (options.show_thinking) body.insert_or_assign("thinking", Object{{"type", "adaptive"}, {"display", "summarized"}});
  if (options.fallbacks_on) body.insert_or_assign("fallbacks", "default");
  return body;
}

void MessagesJson::add(std::string_view role, const Value& content) {
  // A comma goes before every element except the first, so elements() is always a valid array
  // interior. Two adds give {...},{...} and no adds give "".
  if (!text_.empty()) text_ += ',';
  text_ += "{\"role\":";
  proto::append_json_string(text_, role);
  text_ += ",\"content\":";
  proto::append_json(text_, content);
  text_ += '}';
}

// The messages array passed to build_request_body is an empty placeholder, and only its key
// position is used. The reserve is a size estimate with 4096 bytes of headroom for the other keys,
// not a limit.
std::string request_body_json(const AgentOptions& options, const Value& tools, const MessagesJson& messages) {
  // The key order comes from build_request_body; only the messages are spliced in as text.
  MessagesRequest body = build_request_body(options, tools, Value::Array{});
  std::string out;
  out.reserve(messages.elements().size() + options.system.size() + 4096);
  out += '{';
  bool first = true;
  for (const auto& [key, value] : body.as_object()) {
    if (!first) out += ',';
    first = false;
    proto::append_json_string(out, key);
    out += ':';
    // The placeholder value is skipped here, and the stored text goes between the brackets
    // unchanged.
    if (key == "messages") {
      out += '[';
      out += messages.elements();
      out += ']';
    } else {
      proto::append_json(out, value);
    }
  }
  out += '}';
  return out;
}

// If the tool use has no "id", tool_use_id becomes JSON null. "toolset_name" is echoed only when
// the use carried the exact string "computer".
Value tool_result_block(const Value& tool_use, Value content, bool is_error) {
  const Value* id = tool_use.find("id");
  Object block{{"type", "tool_result"}, {"tool_use_id", id ? *id : Value()}, {"content", std::move(content)}};
  if (const Value* toolset = tool_use.find("toolset_name");
      toolset && toolset->is_string() && toolset->as_string() == "computer")
    block.insert_or_assign("toolset_name", "computer");
  if (is_error) block.insert_or_assign("is_error", true);
  return block;
}

// Each item is either TextContent or ImageContent, so the else branch reads it as an image. Images
// become base64 source blocks. An empty list gives the single text "OK", so a tool_result never
// carries an empty content array.
Value tool_content_blocks(const std::vector<ToolContent>& items) {
  Value::Array out;
  out.reserve(items.size() + 1);
  for (const ToolContent& item : items) {
    if (const auto* text = std::get_if<TextContent>(&item)) {
      out.emplace_back(Object{{"type", "text"}, {"text", text->text}});
    } else {
      const auto& image = std::get<ImageContent>(item);
      Object source{{"type", "base64"}, {"media_type", image.media_type}, {"data", image.data}};
      out.emplace_back(Object{{"type", "image"}, {"source", std::move(source)}});
    }
  }
  if (out.empty()) out.emplace_back(Object{{"type", "text"}, {"text", "OK"}});
  return out;
}

}  // namespace qm::agent
