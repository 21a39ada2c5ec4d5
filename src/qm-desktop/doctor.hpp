#pragma once
// `qm-desktop doctor`: one row per check of whether this machine can be seen and operated.

#include <span>
#include <string>
#include <vector>

#include "qm-config/paths.hpp"
#include "qm-config/settings.hpp"
#include "qm-desktop/system.hpp"

namespace qm::desktop {

struct DoctorRow {
  std::string check;
  std::string state;  // "ok", "warn" or "no"
  std::string detail;
  bool operator==(const DoctorRow&) const = default;
};

// The checks in their fixed order; a check that does not apply to the session type adds no row.
std::vector<DoctorRow> doctor_rows(const config::Paths& paths, const config::Settings& settings, const EnvLookup& env);

// Text lines padded to 22 and 5 characters, or an indented JSON array; either ends with "\n".
std::string format_doctor(const std::vector<DoctorRow>& rows, bool json);

// The whole command: what it prints on standard output ("--json" anywhere in the rest).
std::string run_doctor(std::span<const std::string> rest, const config::Paths& paths, const config::Settings& settings,
                       const EnvLookup& env);

}  // namespace qm::desktop
