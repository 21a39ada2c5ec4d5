#pragma once
// The risk a user-interface label or a tool's name carries, in the languages the word lists know.

#include <optional>
#include <string_view>

#include "qm-agents/risk_reason.hpp"

namespace qm::agents {

// The label's reason: its words (underscores read as spaces), then its exact "_" parts.
std::optional<RiskReason> classify_ui_label(std::string_view label);

// The word and phrase test over the fully lower-cased text.
std::optional<RiskReason> classify_ui_words(std::string_view text);

}  // namespace qm::agents
