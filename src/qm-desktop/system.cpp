/*
 * Wraps the environment and the outside programs the desktop server uses. Environment reads go
 * through an EnvLookup so callers can hand in their own. run_command is the one path to a child
 * process; speech and gsettings both go through it with limits of 30 and 5 seconds. A failed
 * start, a timeout, cut-off output or a non-zero exit each become an error, the last carrying the
 * program's trimmed stderr.
 */
#include "qm-desktop/system.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "qm-base/subprocess.hpp"
#include "qm-base/utf8.hpp"

namespace qm::desktop {
namespace {

using qm::base::fail;

}  // namespace

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

// Unset, empty and invalid UTF-8 values all read as absent, so callers never get bytes they cannot
// show.
std::optional<std::string> env_nonempty(const EnvLookup& env, const char* name) {
  auto v = env(name);
  if (!v || v->empty() || !qm::base::valid_utf8(*v)) return std::nullopt;
  return v;
}

[[nodiscard]] qm::base::Result<CommandOutput> run_command(const std::vector<std::string>& command,
                                                          const std::optional<std::string>& input,
                                                          std::uint32_t seconds,
                                                          const std::vector<std::string>& env_entries) {
  if (command.empty() || command.front().empty()) return fail("cannot start a program: no program given");
  const std::string& program = command.front();
  qm::base::RunSpec job;
  job.spawn.argv = command;
  // Standard input is a pipe only when input is given; otherwise the child gets the null stream
  // and cannot wait on it.
  job.spawn.in = input ? qm::base::StdStream::pipe : qm::base::StdStream::null;
  job.spawn.out = qm::base::StdStream::pipe;
  job.spawn.err = qm::base::StdStream::pipe;
  job.spawn.own_process_group = true;
  if (!env_entries.empty()) job.spawn.env = qm::base::environment_with(env_entries);
  if (input) {
    job.write_stdin = true;
    job.stdin_bytes = *input;
  }
  job.deadline = qm::base::Deadline::after(std::chrono::seconds(seconds));
  auto run = qm::base::run(job);
  if (!run) return fail(run.error());
  // A timeout and cut-off output both fail even if the program exited, so partial stdout is never
  // returned as if it were complete.
  if (run->timed_out) return fail(fmt::format("{} did not finish in {} s", program, seconds));
  if (run->out_cut) return fail(fmt::format("{} wrote more output than can be kept", program));
  CommandOutput out;
  out.stdout_bytes = std::move(run->out);
  // A non-zero exit is no error here: callers read ok and decide, as speak and Gsettings do.
  out.ok = run->status.success();
  out.stderr_text = std::string(qm::base::trim_white_space(qm::base::to_valid_utf8(run->err)));
  return out;
}

// XDG_SESSION_TYPE decides only when it says wayland, or says x11 with DISPLAY set; otherwise
// WAYLAND_DISPLAY is looked at first, then DISPLAY. For example, type x11 with no DISPLAY but with
// WAYLAND_DISPLAY set gives wayland.
std::string session_type(const EnvLookup& env) {
  auto type = env_nonempty(env, "XDG_SESSION_TYPE");
  bool display = env_nonempty(env, "DISPLAY").has_value();
  if (type == "wayland") return "wayland";
  if (type == "x11" && display) return "x11";
  if (env_nonempty(env, "WAYLAND_DISPLAY")) return "wayland";
  if (display) return "x11";
  return "none";
}

std::string clean_speech_text(std::string_view text) {
  std::string out;
  std::size_t kept = 0;
  // The 600 counts code points kept, not bytes or dropped ones, so text after a run of control
  // characters still has room.
  for (std::size_t at = 0; at < text.size() && kept < 600;) {
    auto d = qm::base::decode_next(text, at);
    at += d.len;
    char32_t c = d.ch;
    if (c != U'\n' && qm::base::is_control(c)) continue;
    qm::base::append_utf8(out, c);
    ++kept;
  }
  return out;
}

qm::base::Result<std::string> CommandSpeech::speak(const std::string& text) {
  std::string cleaned = clean_speech_text(text);
  if (qm::base::trim_white_space(cleaned).empty()) return fail("nothing to say");
  std::string program;
  for (const auto& candidate : candidates)
    if (locate_program(candidate)) {
      program = candidate;
      break;
    }
  if (program.empty()) return fail("no speech engine is installed (spd-say, espeak-ng or espeak); the reply stays silent");
  // The "--" keeps a text that starts with a dash from being taken as an option; on success the
  // reply is the name of the program that spoke.
  auto run = run_command({program, "--", cleaned}, std::nullopt, 30);
  if (!run) return fail(run.error());
  if (!run->ok) return fail(fmt::format("{} failed: {}", program, run->stderr_text));
  return program;
}

qm::base::Result<std::string> Gsettings::get(const std::string& schema, const std::string& key) {
  auto run = run_command({program, "get", schema, key}, std::nullopt, 5);
  if (!run) return fail(run.error());
  if (!run->ok) return fail(fmt::format("gsettings get {} {}: {}", schema, key, run->stderr_text));
  // The value comes back in gsettings' own printed form, only trimmed.
  return std::string(qm::base::trim_white_space(qm::base::to_valid_utf8(run->stdout_bytes)));
}

qm::base::Result<void> Gsettings::set(const std::string& schema, const std::string& key, const std::string& value) {
  auto run = run_command({program, "set", schema, key, value}, std::nullopt, 5);
  if (!run) return fail(run.error());
  if (!run->ok) return fail(fmt::format("gsettings set {} {}: {}", schema, key, run->stderr_text));
  return {};
}

}  // namespace qm::desktop
