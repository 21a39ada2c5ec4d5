/*
 * Implements the short-lived qm-hub commands, each a client of the running hub or a local check,
 * writing to the streams and paths held in CommandIo. `admin` turns its subcommand into one
 * AdminRequest, sends it over the hub's admin socket and prints the reply, while `verify-audit`
 * opens the audit database directly and needs no hub. `doctor` builds a report line by line: the
 * hub's status, whether the worker program is found and runs, the bind address, one row per
 * enabled road (from doctor_roads) and the workers' isolation. Its exit status is 0 only when the
 * worker program, the bind check and every road row pass.
 */
#include "qm-hub/cli/commands.hpp"


#include <csignal>
#include <chrono>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "qm-agents/terminal_qr.hpp"
#include "qm-base/ascii.hpp"
#include "qm-base/options.hpp"
#include "qm-base/fd.hpp"
#include "qm-base/files.hpp"
#include "qm-base/subprocess.hpp"
#include "qm-base/worker_sandbox.hpp"
#include "qm-config/settings_file.hpp"
#include "qm-hub/admin/admin_socket.hpp"
#include "qm-hub/cli/doctor_roads.hpp"
#include "qm-hub/cli/mcp_server.hpp"
#include "qm-hub/net/http_server.hpp"
#include "qm-hub/store/audit.hpp"
#include "qm-hub/workers/claude_launcher.hpp"
#include "qm-proto/json_pretty.hpp"
#include "qm-proto/json_writer.hpp"

namespace qm::hub {

namespace {

namespace admin = qm::proto::admin;
using qm::proto::AdminRequest;
using qm::proto::Value;

// An admin command waits this long for the hub's reply before failing with status 3.
constexpr auto kAdminTimeout = std::chrono::seconds(15);
// Kept short so a doctor run against a hub that is not answering still finishes quickly; no reply
// counts as "not running".
constexpr auto kDoctorTimeout = std::chrono::seconds(3);
// Claude Code's own start reads a large program: a busy machine may take seconds.
constexpr auto kDoctorProgramTimeout = std::chrono::seconds(15);

// Output of a short command: a failed write has nowhere to be reported.
void put(int fd, std::string_view text) { (void)qm::base::write_all(fd, text); }

// Status 2 marks a command line that was not understood, apart from 1 (refused or failed) and 3
// (hub unreachable) used elsewhere.
int usage(const CommandIo& io) {
  put(io.err, kHubUsage);
  return 2;
}

int fail(const CommandIo& io, std::string_view error, int status) {
  put(io.err, fmt::format("qm-hub: {}\n", error));
  return status;
}

// A decimal unsigned 32-bit number, an optional "+" in front; nothing else.
std::optional<uint32_t> read_u32(std::string_view text) {
  // The bound passed here is what lets the cast below keep every value whole; text that does not
  // parse within it gives nullopt.
  auto n = qm::base::parse_unsigned(text, UINT32_MAX);
  if (!n) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

// "?" stands in for a member that is missing or not a string, so the printed lines keep their
// shape.
std::string text_member(const Value& data, std::string_view key) {
  const Value* v = data.find(key);
  return v && v->is_string() ? v->as_string() : std::string("?");
}

// A device pairing prints a QR drawing, the code, its expiry and the link. Anything else prints
// the "send" text for a chat. A device reply without a string link also falls through to the chat
// text.
std::string pair_output(const admin::PairNew& request, const Value& data) {
  const Value* link = data.find("link");
  if (request.kind == "device" && link && link->is_string()) {
    std::string out = "Pair a device. Scan this with the phone or open the link on the machine.\n\n";
    auto drawing = qm::agents::render_qr(link->as_string());
    // A drawing that fails does not stop the output: the error is shown in its place and the code
    // and link still follow.
    out += drawing ? *drawing + "\n" : fmt::format("(no QR code: {})\n", drawing.error());
    const Value* expires = data.find("expires");
    // The expiry is printed as JSON, so a string appears in quotes and a missing member prints as
    // an empty Value.
    out += fmt::format("code  {}   (valid until {})\n", text_member(data, "code"),
                       qm::proto::to_json(expires ? *expires : Value()));
    out += fmt::format("link  {}\n", link->as_string());
    return out;
  }
  return fmt::format("Send this to the bot in a direct message (valid 10 minutes):\n\n  {}\n\n",
                     text_member(data, "send"));
}

// Reads the audit database in the hub's data directory itself, without asking the hub, so this
// works whether or not a hub is running. It returns 1 when the log cannot be opened or does not
// verify.
int verify_audit_log(const CommandIo& io) {
  auto log = open_audit_log(qm::base::join_path(io.paths.hub_data_dir(), "audit.db"));
  if (!log) return fail(io, log.error(), 1);
  auto n = (*log)->verify();
  if (!n) return fail(io, n.error(), 1);
  put(io.out, fmt::format("the audit log verifies: {} entries, unbroken\n", *n));
  return 0;
}

// Whether the program runs as the hub would run it: a path as given, a bare name through the
// absolute entries of PATH.
bool findable(const std::optional<std::string>& path_var, const std::string& program) {
  // With no PATH set, nullopt is passed, so a bare name is looked up without any PATH entries.
  return qm::base::locate_program_in(program, path_var ? std::optional<std::string_view>(*path_var) : std::nullopt)
      .has_value();
}

std::string doctor_line(bool good, std::string_view name, std::string_view detail) {
  // Both words are four characters wide, so the names line up in the report.
  return fmt::format("{} {}: {}\n", good ? "ok  " : "warn", name, detail);
}

// The running hub's status, none when no hub answers.
std::optional<Value> running_hub_status(const CommandIo& io) {
  auto reply = admin_request(io.paths.hub_socket(), AdminRequest{admin::Status{}}, kDoctorTimeout);
  // A transport failure and a refused request are treated alike: either way the doctor reports the
  // hub as not running.
  if (!reply || !reply->ok) return std::nullopt;
  return std::move(reply->data);
}

std::string hub_detail(const std::optional<Value>& status) {
  if (!status) return "not running (it starts when a connector is turned on)";
  auto member = [&](std::string_view key) {
    const Value* v = status->find(key);
    // Each member is shown as JSON, so a missing one prints as an empty Value and strings keep
    // their quotes.
    return qm::proto::to_json(v ? *v : Value());
  };
  return fmt::format("running, pid {}, {} devices, cut {}", member("pid"), member("devices"), member("cut"));
}

// The running hub's link statuses.
std::optional<std::map<std::string, std::string>> running_links(const std::optional<Value>& status) {
  // Nullopt means no hub answered. A running hub with no channels gives an empty map instead,
  // which road rows read as "no status yet" for each road.
  if (!status) return std::nullopt;
  std::map<std::string, std::string> links;
  const Value* channels = status->find("channels");
  // Entries whose value is not a string are skipped, as is a "channels" member that is not an
  // object.
  if (channels && channels->is_object())
    for (const auto& [name, text] : channels->as_object())
      if (text.is_string()) links.insert_or_assign(name, text.as_string());
  return links;
}

}  // namespace

CommandIo CommandIo::standard() {
  CommandIo io;
  io.paths = qm::config::Paths::resolve();
  // When PATH is unset, path_var stays nullopt and program lookups get no PATH entries.
  if (const char* path = std::getenv("PATH")) io.path_var = path;
  return io;
}

// A default CommandIo writes to descriptor 2, and its paths are not resolved; usage needs neither.
int print_usage() { return usage(CommandIo{}); }

int run_mcp_stdio(std::span<const std::string> args) {
  // A caller that stops reading ends the loop through the failed write, not through a signal.
  ::signal(SIGPIPE, SIG_IGN);
  // The exit status is 0 whenever the loop ends, however it ended.
  return run_mcp_stdio(args, CommandIo::standard());
}
int run_admin(std::span<const std::string> args) { return run_admin(args, CommandIo::standard()); }
int run_doctor(std::span<const std::string> args) { return run_doctor(args, CommandIo::standard()); }

int run_mcp_stdio(std::span<const std::string> args, const CommandIo& io) {
  // Without `--conversation` and a value there is no conversation to serve, so this is a usage
  // error.
  auto conversation = qm::base::option_value(args, "--conversation", qm::base::JoinedValue::refused);
  if (!conversation) return usage(io);
  McpContext context{*conversation, io.paths.hub_socket()};
  serve_mcp_lines(io.in, io.out, context, request_approval_from_hub);
  return 0;
}

int run_admin(std::span<const std::string> args, const CommandIo& io) {
  if (args.empty()) return usage(io);
  const std::string& sub = args[0];
  std::optional<AdminRequest> request;
  if (sub == "status") {
    request = AdminRequest{admin::Status{}};
  } else if (sub == "devices") {
    request = AdminRequest{admin::Devices{}};
  } else if (sub == "audit") {
    admin::Audit audit;
    // A `--limit` that does not parse leaves the limit empty, so the request is sent with no limit
    // rather than refused.
    if (auto limit = qm::base::option_value(args.subspan(1), "--limit", qm::base::JoinedValue::refused))
      audit.limit = read_u32(*limit);
    request = AdminRequest{audit};
  } else if (sub == "cut") {
    request = AdminRequest{admin::Cut{}};
  } else if (sub == "uncut") {
    request = AdminRequest{admin::Uncut{}};
  } else if (sub == "shutdown") {
    request = AdminRequest{admin::Shutdown{}};
  } else if (sub == "pair" && args.size() >= 2 && args[1] == "device") {
    request = AdminRequest{admin::PairNew{"device", std::nullopt, std::nullopt}};
  } else if (sub == "pair" && args.size() >= 2 && args[1] == "chat") {
    std::optional<std::string> channel;
    // The chat channel is optional; with no third word the hub receives no channel.
    if (args.size() >= 3) channel = args[2];
    request = AdminRequest{admin::PairNew{"chat", channel, std::nullopt}};
  } else if (sub == "revoke" && args.size() >= 2) {
    request = AdminRequest{admin::Revoke{args[1]}};
  } else if (sub == "verify-audit") {
    return verify_audit_log(io);
  } else {
    return usage(io);
  }

  // Status 3 means the hub could not be reached; status 1 means it answered but refused, with its
  // own error or "refused".
  auto reply = admin_request(io.paths.hub_socket(), *request, kAdminTimeout);
  if (!reply) return fail(io, reply.error(), 3);
  if (!reply->ok) return fail(io, reply->error.value_or("refused"), 1);
  // Only a pairing gets human-readable output; every other reply is printed as indented JSON.
  if (const auto* pair = std::get_if<admin::PairNew>(&*request)) {
    put(io.out, pair_output(*pair, reply->data));
  } else {
    put(io.out, qm::proto::to_pretty_json(reply->data) + "\n");
  }
  return 0;
}

int run_doctor(std::span<const std::string>, const CommandIo& io) {
  // When the settings file cannot be loaded the doctor goes on with default settings instead of
  // stopping.
  qm::config::Settings settings;
  // The doctor only looks: an unversioned file is read as migrated but left as it is.
  if (auto loaded = qm::config::load_settings_file(io.paths, qm::config::SettingsLoad::read_only))
    settings = std::move(loaded->settings);
  const auto& hub = settings.hub;

  const std::optional<Value> running = running_hub_status(io);
  std::string out = doctor_line(true, "hub", hub_detail(running));

  // The hub finds the same at its start; the doctor looks for itself, hub running or not.
  const qm::base::WorkerIsolation isolation = qm::base::probe_worker_isolation();
  // An empty hub.claude.bin means the bare name "claude", looked up through PATH.
  std::string program = hub.claude.bin.empty() ? std::string("claude") : hub.claude.bin;
  bool claude = findable(io.path_var, program);
  std::string claude_detail =
      claude ? fmt::format("{} found", program)
             : fmt::format("{} not found: conversations from a chat need Claude Code (hub.claude.bin)", program);
  // Found is not enough: a wrapper may run what the sandbox does not show. Where no worker
  // starts at all, the workers' row says why.
  if (claude && (isolation.isolated() || hub.claude.run_unisolated)) {
    // An unknown path to this program becomes an empty string; the launcher is built with it
    // either way.
    const std::string own = qm::base::own_executable().value_or("");
    const ClaudeLauncher launcher(io.paths, settings, own, desktop_command(own),
                                  CapturedEnv::of_process().with("PATH", io.path_var), isolation);
    // A successful run replaces "found" with the text the program printed, or "it says no version"
    // when that text is empty. On failure the advice depends on whether the sandbox is in use.
    auto ran = launcher.try_program(kDoctorProgramTimeout);
    claude = ran.has_value();
    if (ran)
      claude_detail = fmt::format("{} runs{} ({})", program, hub.claude.run_unisolated ? "" : " in the workers' sandbox",
                                  ran->empty() ? "it says no version" : *ran);
    else if (hub.claude.run_unisolated)
      claude_detail = fmt::format("{} cannot run: {} (set hub.claude.bin to Claude Code's program)", program, ran.error());
    else
      claude_detail = fmt::format("{} cannot run in the workers' sandbox: {} (set hub.claude.bin to a program the "
                                  "sandbox shows, that runs nothing from /tmp or a hidden folder)",
                                  program, ran.error());
  }
  out += doctor_line(claude, "claude", claude_detail);

  // A bind address that is not loopback is reported as a warning and makes the exit status 1.
  bool loopback = is_loopback_host(hub.bind);
  out += doctor_line(loopback, "bind", fmt::format("{} (the hub listens on loopback only)", hub.bind));

  bool roads = true;
  for (const auto& row : road_rows(settings, io.paths, running_links(running), io.path_var)) {
    out += doctor_row_text(row);
    // Only a failing road row changes the exit status; warnings are printed but still allow status
    // 0.
    if (row.verdict == Verdict::fail) roads = false;
  }
  // The workers' row is printed but does not count toward the exit status.
  out += doctor_line(qm::base::workers_isolated(isolation, hub.claude.run_unisolated), "workers",
                     qm::base::workers_text(isolation, hub.claude.run_unisolated));
  put(io.out, out);
  return claude && loopback && roads ? 0 : 1;
}

}  // namespace qm::hub
