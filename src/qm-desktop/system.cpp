#include "qm-desktop/system.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "qm-base/os_error.hpp"

#include "qm-base/subprocess.hpp"
#include "qm-base/utf8.hpp"

namespace qm::desktop {
namespace {

using qm::base::fail;

bool is_executable_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// Present, valid UTF-8 and not empty.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || !qm::base::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<std::string> locate_program(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (is_executable_file(path)) return path;
    return std::nullopt;
  }
  if (name.empty()) return std::nullopt;
  const char* path_var = std::getenv("PATH");
  if (!path_var) return std::nullopt;
  const std::string_view dirs = path_var;
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t colon = dirs.find(':', start);
    if (colon == std::string_view::npos) colon = dirs.size();
    std::string_view dir = dirs.substr(start, colon - start);
    start = colon + 1;
    // Empty and relative elements would find programs in whatever directory we happen to run.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = std::string(dir) + "/" + std::string(name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

qm::base::Result<CommandOutput> run_command(const std::vector<std::string>& command, const std::optional<std::string>& input,
                                            std::uint32_t seconds) {
  if (command.empty() || command.front().empty()) return fail("cannot start a program: no program given");
  const std::string& program = command.front();
  qm::base::RunSpec job;
  job.spawn.argv = command;
  if (program.find('/') == std::string::npos) {
    auto path = locate_program(program);
    if (!path) return fail(fmt::format("cannot start {}: {}", program, qm::base::os_error_text(ENOENT)));
    job.spawn.argv.front() = *path;
  }
  job.spawn.in = input ? qm::base::StdStream::pipe : qm::base::StdStream::null;
  job.spawn.out = qm::base::StdStream::pipe;
  job.spawn.err = qm::base::StdStream::pipe;
  job.spawn.own_process_group = true;
  if (input) {
    job.write_stdin = true;
    job.stdin_bytes = *input;
  }
  job.deadline = qm::base::Deadline::after(std::chrono::seconds(seconds));
  auto run = qm::base::run(job);
  if (!run) {
    // The start error names the program as the caller gave it.
    std::string text = run.error();
    if (job.spawn.argv.front() != program) {
      const std::string prefix = "cannot start " + job.spawn.argv.front() + ":";
      if (text.rfind(prefix, 0) == 0) text = "cannot start " + program + ":" + text.substr(prefix.size());
    }
    return fail(text);
  }
  if (run->timed_out) return fail(fmt::format("{} did not finish in {} s", program, seconds));
  if (run->out_cut) return fail(fmt::format("{} wrote more output than can be kept", program));
  CommandOutput out;
  out.stdout_bytes = std::move(run->out);
  out.ok = run->status.success();
  out.stderr_text = std::string(qm::base::trim_white_space(qm::base::to_valid_utf8(run->err)));
  return out;
}

std::string session_type() {
  auto type = env_text("XDG_SESSION_TYPE");
  bool display = env_text("DISPLAY").has_value();
  if (type == "wayland") return "wayland";
  if (type == "x11" && display) return "x11";
  if (env_text("WAYLAND_DISPLAY")) return "wayland";
  if (display) return "x11";
  return "none";
}

std::string clean_speech_text(std::string_view text) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t at = 0; at < text.size() && kept < 600;) {
    auto d = qm::base::decode_next(text, at);
    at += d.len;
    char32_t c = d.ch;
    if (c != U'\n' && (c < 0x20 || (c >= 0x7f && c <= 0x9f))) continue;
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
  auto run = run_command({program, "--", cleaned}, std::nullopt, 30);
  if (!run) return fail(run.error());
  if (!run->ok) return fail(fmt::format("{} failed: {}", program, run->stderr_text));
  return program;
}

qm::base::Result<std::string> Gsettings::get(const std::string& schema, const std::string& key) {
  auto run = run_command({program, "get", schema, key}, std::nullopt, 5);
  if (!run) return fail(run.error());
  if (!run->ok) return fail(fmt::format("gsettings get {} {}: {}", schema, key, run->stderr_text));
  return std::string(qm::base::trim_white_space(qm::base::to_valid_utf8(run->stdout_bytes)));
}

qm::base::Result<void> Gsettings::set(const std::string& schema, const std::string& key, const std::string& value) {
  auto run = run_command({program, "set", schema, key, value}, std::nullopt, 5);
  if (!run) return fail(run.error());
  if (!run->ok) return fail(fmt::format("gsettings set {} {}: {}", schema, key, run->stderr_text));
  return {};
}

}  // namespace qm::desktop
