/*
 * Gathers the checks behind the doctor command and prints them as padded text or a JSON array.
 * doctor_rows runs each check in turn and turns every failure into a "no" or "warn" row instead of
 * stopping, so one broken piece never hides the rest. Only the session type changes which rows
 * appear: portals on Wayland, the X11 connection on X11. quellmark_row asks the app over its
 * control socket, and run_doctor picks the output form from the arguments.
 */
#include "qm-desktop/doctor.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "qm-base/enum_words.hpp"
#include "qm-desktop/backend/atspi.hpp"
#include "qm-desktop/backend/portal_client.hpp"
#include "qm-desktop/backend/tesseract.hpp"
#include "qm-desktop/backend/x11.hpp"
#include "qm-desktop/gate.hpp"
#include "qm-proto/agent_snapshot.hpp"
#include "qm-proto/control_socket.hpp"
#include "qm-proto/json_pretty.hpp"

namespace qm::desktop {

namespace {

using namespace std::chrono_literals;

// The limit given to each of the two control commands sent by quellmark_row.
constexpr auto kControlTimeout = 1s;
constexpr std::string_view kNotRunning =
    "not running: every action that is not just looking will be refused (quellmark --background)";

// The ping comes first, so the mode is only asked of an app that answered. A "not running" error
// and an answered but refused ping both give the same not-running detail; any other error is
// described in its own words.
DoctorRow quellmark_row(const config::Paths& paths) {
  const std::string socket = paths.app_socket();
  auto ping = proto::send_control_command(socket, proto::ControlCommand(proto::control::Ping{}), kControlTimeout);
  if (!ping) {
    if (ping.error().kind == proto::ControlError::Kind::not_running) return {"quellmark", "no", std::string(kNotRunning)};
    return {"quellmark", "no", proto::describe_control_error(ping.error())};
  }
  if (!ping->ok) return {"quellmark", "no", std::string(kNotRunning)};

  std::string mode = "?";
  proto::control::AgentMode question;  // mode, minutes and session null: a pure question
  auto reply = proto::send_control_command(socket, proto::ControlCommand(std::move(question)), kControlTimeout);
  // Any failure here, whether no reply, a refused reply or an unreadable snapshot, leaves the mode
  // as "?". The row stays "ok" because the ping already proved the app is running.
  if (reply && reply->ok)
    if (auto snapshot = proto::read_agent_snapshot(std::move(reply->data)))
      mode = std::string(base::word_of(snapshot->mode));
  return {"quellmark", "ok", "running; autonomy mode " + mode};
}

// Keeps an unknown answer ("None") apart from a definite false.
std::string is_enabled_text(std::optional<bool> v) {
  if (!v) return "None";
  return *v ? "Some(true)" : "Some(false)";
}

}  // namespace

std::vector<DoctorRow> doctor_rows(const config::Paths& paths, const config::Settings& settings, const EnvLookup& env) {
  std::vector<DoctorRow> rows;
  const std::string type = session_type(env);
  // An unset variable and an empty one both print as nothing.
  auto shown = [&](const char* name) { return env_nonempty(env, name).value_or(std::string()); };
  // Only the type "none" marks the session "no". Any other type counts as "ok", even one that is
  // neither Wayland nor X11, and such a type adds no backend row below.
  rows.push_back({"session", type == "none" ? "no" : "ok",
                  fmt::format("{} (XDG_SESSION_TYPE={}, WAYLAND_DISPLAY={}, DISPLAY={})", type,
                              shown("XDG_SESSION_TYPE"), shown("WAYLAND_DISPLAY"), shown("DISPLAY"))});

  if (type == "wayland") {
    // The row is always "ok"; whatever the probe found is carried only in the detail text.
    rows.push_back({"portals", "ok", probe_portals_blocking()});
    rows.push_back({"input and screen", "ok",
                    "through the portals: the first screenshot and the first input each show GNOME's consent dialog "
                    "unless it was allowed for good"});
  }
  if (type == "x11") {
    auto x11 = X11::connect_default(env("DISPLAY"));
    if (x11)
      rows.push_back({"x11", "ok",
                      fmt::format("{} {}x{}, XTEST present", (*x11)->display(), (*x11)->width(), (*x11)->height())});
    else
      rows.push_back({"x11", "no", x11.error()});
  }

  if (auto bus = a11y_status_blocking()) {
    A11yBusStatus status = (*bus)->status();
    rows.push_back({"accessibility bus", "ok",
                    fmt::format("answers; IsEnabled={}; {} application(s)", is_enabled_text(status.is_enabled),
                                status.applications.value_or(0))});
  } else {
    rows.push_back({"accessibility bus", "no", bus.error()});
  }

  Gsettings gsettings;
  auto value = gsettings.get("org.gnome.desktop.interface", "toolkit-accessibility");
  // Only the exact value "true" rates "ok". An unreadable setting still gets a row, shown as
  // "unknown (...)" and rated "warn".
  std::string read = value ? *value : fmt::format("unknown ({})", value.error());
  rows.push_back({"toolkit-accessibility", value && *value == "true" ? "ok" : "warn",
                  read + " (a11y_enable, or qm-desktop a11y enable --yes, switches it on with your consent)"});

  TesseractOcr ocr;
  // A missing OCR engine is only a warning, since the other checks do not depend on it.
  if (auto checked = ocr.check()) rows.push_back({"ocr", "ok", "tesseract"});
  else rows.push_back({"ocr", "warn", checked.error()});

  const bool speak = settings.agents.speak;
  std::optional<std::string> program;
  // The first candidate that locate_program finds wins, so the order of the candidate list decides
  // which engine is named.
  for (const std::string& name : CommandSpeech().candidates)
    if (locate_program(name)) {
      program = name;
      break;
    }
  // The state depends only on whether an engine was found; the speak setting changes only the
  // words.
  rows.push_back({"speech", program ? "ok" : "warn",
                  fmt::format("{} (spoken replies are {} in settings)",
                              program.value_or("no engine installed; replies stay silent"), speak ? "on" : "off")});

  rows.push_back(quellmark_row(paths));

  // Anything at the path, or a path that cannot be looked at, counts as on: a stop must not fail open.
  if (emergency_stop_on(paths.estop_file()))
    rows.push_back({"emergency stop", "no", "ON: nothing is done (quellmark --agent resume)"});
  else
    rows.push_back({"emergency stop", "ok", "off"});

  // Always "ok": the directory is shown, not checked.
  rows.push_back({"action logs", "ok", paths.sessions_dir()});
  return rows;
}

std::string format_doctor(const std::vector<DoctorRow>& rows, bool json) {
  if (json) {
    proto::Value::Array array;
    for (const DoctorRow& row : rows)
      array.emplace_back(proto::Object{{"check", row.check}, {"state", row.state}, {"detail", row.detail}});
    return proto::to_pretty_json(proto::Value(std::move(array))) + "\n";
  }
  std::string out;
  // Padding never cuts a value, so a check name longer than 22 characters pushes the later columns
  // right.
  for (const DoctorRow& row : rows) out += fmt::format("{:<22} {:<5} {}\n", row.check, row.state, row.detail);
  return out;
}

std::string run_doctor(std::span<const std::string> rest, const config::Paths& paths, const config::Settings& settings,
                       const EnvLookup& env) {
  // Only an argument exactly equal to "--json" counts; "--json=1" does not.
  const bool json = std::ranges::find(rest, std::string("--json")) != rest.end();
  return format_doctor(doctor_rows(paths, settings, env), json);
}

}  // namespace qm::desktop
