#pragma once
// The tailnet publisher: asks Tailscale's command-line program for the machine's tailnet status
// and to serve HTTPS on port 443 of the tailnet name by forwarding to a loopback port.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm-base/result.hpp"

namespace qm::hub {

inline constexpr const char* kTailscaleBinEnv = "QM_TAILSCALE_BIN";

struct TailnetStatus {
  std::string backend_state = "Unknown";
  std::optional<std::string> dns_name;  // without the trailing dots
  std::optional<std::string> login_name;
  bool operator==(const TailnetStatus&) const = default;
};

struct TailscaleOutput {
  bool succeeded = false;
  std::string text;  // standard output; after a failure followed by standard error
};

// One run of `tailscale` with these arguments: at most 20 s, 1 MiB of standard output and 64 KiB
// of standard error.
[[nodiscard]] qm::base::Result<TailscaleOutput> run_tailscale(const std::vector<std::string>& args);
[[nodiscard]] qm::base::Result<TailnetStatus> tailnet_status();
[[nodiscard]] qm::base::Result<TailnetStatus> parse_tailscale_status(std::string_view bytes);
// The published address, "https://{tailnet name}".
[[nodiscard]] qm::base::Result<std::string> tailnet_publish(std::uint16_t port, const TailnetStatus& status);
// Withdraws what tailnet_publish set up; the outcome is not looked at.
void tailnet_unpublish();

}  // namespace qm::hub
