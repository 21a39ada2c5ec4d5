#pragma once
// The program's entry: the command word, the options of each command and the start of `serve`.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qm-base/options.hpp"
#include "qm-config/paths.hpp"
#include "qm-config/settings.hpp"
#include "qm-desktop/backend/factory.hpp"
#include "qm-desktop/serve_config.hpp"
#include "qm-desktop/served_tools.hpp"
#include "qm-desktop/system.hpp"

namespace qm::desktop {

extern const std::string_view kUsage;

// The value of a valued option: "--name VALUE" or "--name=VALUE", the first match deciding; a
// name as the last element counts as absent.
using base::option_value;
// A flag is an exact element anywhere in the rest.
bool has_flag(std::span<const std::string> rest, std::string_view flag);

// Decimal digits with one optional leading '+', nothing else; nothing when out of range.
std::optional<std::uint32_t> read_u32_decimal(std::string_view text);

std::optional<BackendChoice> read_backend_choice(std::string_view word);
std::optional<ToolGroup> read_tool_group(std::string_view word);

// --max-edge, else QM_SCREENSHOT_MAX, else 1920.
std::uint32_t settle_max_edge(std::span<const std::string> rest, const EnvLookup& env);
// --budget-ms of `context`, else 1500.
std::uint64_t settle_budget_ms(std::span<const std::string> rest);

// What `serve` settles before it builds anything; the error is the usage message (status 2).
struct ServeOptions {
  BackendChoice backend = BackendChoice::automatic;
  ToolGroup tools;
  std::string session;
  std::string app_socket;
  std::string emergency_stop;
  bool gate_allow = false;  // --gate allow; counts only on the fake desktop
};
[[nodiscard]] qm::base::Result<ServeOptions> read_serve_options(std::span<const std::string> rest, const EnvLookup& env,
                                                                const config::Paths& paths, pid_t pid);

// The settings file, or the defaults when it cannot be loaded; nothing is printed either way.
config::Settings desktop_load_settings(const config::Paths& paths);

// The configuration the desktop server gets, as `serve` fills it.
ServeConfig make_serve_config(const ServeOptions& options, std::span<const std::string> rest, const EnvLookup& env,
                              const config::Settings& settings);

// The whole program: 0 success, 1 failure at run time, 2 usage error.
int desktop_main(const std::vector<std::string>& args, const EnvLookup& env);

}  // namespace qm::desktop
