#pragma once
// What decides a session's MCP servers beyond the fixed two: the owner's stored Kelvane grant and
// the Kelvane variables made from it.

#include <cstdint>
#include <optional>
#include <string>

#include "qm-agents/session_mcp_config.hpp"
#include "qm-base/result.hpp"
#include "qm-config/paths.hpp"
#include "qm-proto/stored_grant.hpp"

namespace qm::hub {

using qm::agents::EnvPairs;

// The grant file in the private directory, written by another program.
inline constexpr std::string_view kGrantFile = "kelvane-grant-remote.json";
// The platform gives its agent tokens this prefix.
inline constexpr std::string_view kAgentTokenPrefix = "kvag_";
// The Kelvane variable that carries the grant's token: only the platform's server gets it.
inline constexpr std::string_view kKelvaneTokenVar = "KELVANE_API_TOKEN";

// `api` already without trailing "/"; `now` in whole seconds since the epoch. Nothing for a
// missing, unreadable or malformed file, another API, an expired grant or a token of another form.
std::optional<qm::proto::StoredGrant> load_stored_grant(const qm::config::Paths& paths, const std::string& api,
                                                        std::int64_t now);

// The six Kelvane variables of a conversation's session, or none without a usable grant.
EnvPairs platform_server_env(const qm::config::Paths& paths, const std::string& configured_api,
                             const std::string& conversation, std::int64_t now);

// Seconds since the epoch now; 0 for a clock before it.
std::int64_t unix_seconds_now();

}  // namespace qm::hub
