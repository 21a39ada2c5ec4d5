#pragma once
// One task carried out: the conversation sent whole once per step, every tool use run through the
// qm-desktop child and answered, until the model ends its turn, fails or the step limit is reached.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "qm-agent/agent_options.hpp"
#include "qm-agent/mcp_client.hpp"

namespace qm::agent {

// Shows one line (the model's text, "(thinking) ", "step ", "  -> " and "note:" lines).
using LinePrinter = std::function<void(std::string_view)>;

struct RunSummary {
  std::string last_text;
  std::string stop_reason;
  std::uint64_t steps = 0;       // the step that ended the run
  std::uint64_t tool_calls = 0;  // calls sent to qm-desktop
};

inline constexpr std::string_view kNotExecuted = "Not executed: an earlier computer action in this turn failed.";

[[nodiscard]] qm::base::Result<RunSummary> run_agent(AgentOptions& options, McpClient& client, std::string_view task,
                             const LinePrinter& print);

}  // namespace qm::agent
