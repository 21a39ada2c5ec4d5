#pragma once
// The doctor's rows for the roads to the hub (Telegram, Slack, the relay, the tailnet, work
// orders, voice notes, and what the phone has of them): read from the running hub's link statuses
// when it runs, else from the settings and the files they name.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qm-config/paths.hpp"
#include "qm-config/settings.hpp"

namespace qm::hub {

enum class Verdict { ok, warn, fail };

struct DoctorRow {
  Verdict verdict = Verdict::ok;
  std::string name;
  std::string detail;  // what is so, and for a warning or a failure what to do
  bool operator==(const DoctorRow&) const = default;
};

// One row per configured road, and the phone's row. `running`: the running hub's link statuses
// (its admin status's "channels"), none when no hub answers.
std::vector<DoctorRow> road_rows(const qm::config::Settings& settings, const qm::config::Paths& paths,
                                 const std::optional<std::map<std::string, std::string>>& running,
                                 const std::optional<std::string>& path_var);

// "ok  ", "warn" or "fail", then "{name}: {detail}" and a line end.
std::string doctor_row_text(const DoctorRow& row);

}  // namespace qm::hub
