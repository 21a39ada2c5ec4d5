/*
 * Reads the owner's grant file from the private directory and accepts it only for the same API,
 * unexpired, with a token carrying the agent prefix. From an accepted grant it builds the six
 * Kelvane variables of a conversation's session; any failure yields no grant and so no variables.
 */
#include "qm-hub/workers/session_mcp_config.hpp"

#include <chrono>

#include "qm-base/files.hpp"
#include "qm-config/private_file.hpp"

namespace qm::hub {

std::optional<qm::proto::StoredGrant> load_stored_grant(const qm::config::Paths& paths, const std::string& api,
                                                        std::int64_t now) {
  auto file = qm::config::read_private_file(qm::base::join_path(paths.private_dir(), kGrantFile));
  if (!file) return std::nullopt;
  auto grant = qm::proto::stored_grant_from_slice(file->bytes);
  if (!grant) return std::nullopt;
  if (grant->api != api) return std::nullopt;
  if (grant->is_expired(now)) return std::nullopt;
  if (!grant->token.starts_with(kAgentTokenPrefix)) return std::nullopt;
  return std::move(*grant);
}

EnvPairs platform_server_env(const qm::config::Paths& paths, const std::string& configured_api,
                             const std::string& conversation, std::int64_t now) {
  std::string api = configured_api;
  while (!api.empty() && api.back() == '/') api.pop_back();
  auto grant = load_stored_grant(paths, api, now);
  if (!grant) return {};
  std::string toolsets;
  // Toolsets are joined with commas: ["core","git"] gives "core,git", and no toolsets gives an
  // empty value.
  for (const auto& t : grant->toolsets) {
    if (!toolsets.empty()) toolsets += ',';
    toolsets += t;
  }
  return {{"KELVANE_API", api},
          {"KELVANE_PROJECT_ID", "__global__"},
          {"KELVANE_TAB_ID", "hub-" + conversation},
          {std::string(kKelvaneTokenVar), grant->token},
          {"KELVANE_ACTOR", "agent:quellmark"},
          {"KELVANE_TOOLSETS", toolsets}};
}

std::int64_t unix_seconds_now() {
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Clamped at zero so a clock set before the epoch cannot yield a negative time for the expiry
  // check.
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

}  // namespace qm::hub
