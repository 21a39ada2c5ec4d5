#pragma once
// What the model is offered: the names, descriptions, input schemas and read-only flags of the
// desktop tools and of the tab tools. Fixed text: nothing here depends on the backends found.

#include <string>
#include <vector>

#include "qm-proto/json_value.hpp"
#include "qm-proto/mcp_server.hpp"

namespace qm::desktop {

// The input schema: "type" "object", the properties in the order given, the required names in
// the order given (an empty array when none) and "additionalProperties" false.
proto::Value make_tool(proto::Object properties, const std::vector<std::string>& required);

// [x, y] in the pixels of the last screenshot.
proto::Value coordinate_property();
// The modifier keys held during a gesture (always the property "text").
proto::Value modifiers_property();

// A click tool: coordinate and modifiers, neither required, not read-only.
proto::Tool click_tool(std::string name, std::string description);

// The 28 desktop tools, carried out by the action pipeline, in list order.
std::vector<proto::Tool> desktop_tools();
// The 4 tools that drive the terminal application's tabs, in list order.
std::vector<proto::Tool> qm_tools();

}  // namespace qm::desktop
