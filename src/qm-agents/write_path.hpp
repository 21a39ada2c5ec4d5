#pragma once
// Paths that start programs or hold credentials, and texts that name a secret or the approval
// machinery. Pure text tests: nothing is expanded, resolved or looked up on disk.

#include <optional>
#include <string_view>

#include "qm-agents/risk_reason.hpp"

namespace qm::agents {

// Whether writing path changes a file that starts programs or holds credentials.
bool classify_write_path(std::string_view path) noexcept;

// changes_approvals, reads_secrets or nothing; text may be a path or a whole command line.
std::optional<RiskReason> is_secret_path(std::string_view text) noexcept;

// is_secret_path for one shell word that may hold unknown parts: what any of its values could name.
// A word of unknown parts only names nothing.
std::optional<RiskReason> word_could_be_secret(std::string_view word) noexcept;

// Whether is_secret_path gives reads_secrets.
bool reads_secrets(std::string_view text) noexcept;

}  // namespace qm::agents
