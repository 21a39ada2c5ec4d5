#pragma once
// The ten reasons a static reading of a command, a path or a label can give. The text is what
// travels and is compared; the enumeration only names it inside the programs.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qm::agents {

enum class RiskReason : std::uint8_t {
  spends_money,
  sends_message,
  deletes_data,
  sends_off_machine,
  admin_rights,
  reads_secrets,
  runs_downloaded_code,
  changes_approvals,
  changes_startup_file,
  controls_desktop,
};

inline constexpr std::string_view kRiskReasonTexts[] = {
    "spends money",
    "sends a message or mail",
    "deletes or overwrites data",
    "sends data off this machine",
    "runs with administrator rights",
    "reads passwords, keys or tokens",
    "runs code that came from a download or a pipe",
    "changes how Quellmark asks for approval",
    "changes a file that starts programs or holds credentials",
    "controls the desktop or other programs without the desktop tools",
};

constexpr std::string_view reason_text(RiskReason r) noexcept {
  return kRiskReasonTexts[static_cast<std::size_t>(r)];
}

// The reason whose text is exactly t (case and spacing count).
constexpr std::optional<RiskReason> risk_reason_from_text(std::string_view t) noexcept {
  for (std::size_t i = 0; i < std::size(kRiskReasonTexts); ++i) {
    if (kRiskReasonTexts[i] == t) return static_cast<RiskReason>(i);
  }
  return std::nullopt;
}

}  // namespace qm::agents
