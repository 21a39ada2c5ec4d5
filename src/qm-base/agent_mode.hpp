#pragma once
// How much an agent may do without asking: the one type for the setting, the wire and the store.

#include <cstdint>
#include <string_view>

#include "qm-base/enum_words.hpp"

namespace qm::base {

enum class AgentMode : std::uint8_t { watch, ask, trusted };
inline constexpr std::string_view kAgentModeWords[] = {"watch", "ask", "trusted"};
QM_ENUM_WORDS(AgentMode, kAgentModeWords)

}  // namespace qm::base
