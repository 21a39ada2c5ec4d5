#pragma once
// Secret references: the settings name where a secret lives (vault:, file:, cred:, env:) and the
// hub reads it when it starts a link. Error texts show the reference, never the secret.

#include <string>
#include <string_view>

#include "qm-base/result.hpp"

namespace qm::hub {

inline constexpr const char* kVaultBinEnv = "QM_KELVANE_VAULT_BIN";
inline constexpr const char* kVaultProgram = "kelvane-vault";

// Blocks the calling thread: a vault reference up to 15 s.
[[nodiscard]] qm::base::Result<std::string> resolve_secret(std::string_view reference);

}  // namespace qm::hub
