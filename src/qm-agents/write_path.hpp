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

// Whether the text uses a shell variable whose name says it holds a secret: a secret, token,
// password or key (AWS_SECRET_ACCESS_KEY, GITHUB_TOKEN, DB_PASS).
bool names_secret_variable(std::string_view text) noexcept;

// Whether a search pattern looks for key material (a private key's armour, a cloud access key,
// a forge token's prefix); the matches it prints are the keys.
bool names_key_material(std::string_view pattern) noexcept;

// A folder that holds secret folders: the root, /proc, a home folder, or its .config or .local.
// Whatever reads all of it recursively reads the secrets too.
bool holds_secret_folders(std::string_view path) noexcept;

// Whether is_secret_path gives reads_secrets.
bool reads_secrets(std::string_view text) noexcept;

}  // namespace qm::agents
