#include "qm-desktop/launch.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ostream>
#include <thread>

#include "qm-base/os_error.hpp"
#include "qm-base/thread.hpp"
#include "qm-base/utf8.hpp"
#include "qm-desktop/system.hpp"

extern char** environ;

namespace qm::desktop {
namespace {

using qm::base::fail;

constexpr std::string_view kRendererFlag = "--force-renderer-accessibility";

constexpr std::array<std::string_view, 31> kChromiumFamily = {
    "chrome",         "google-chrome",   "google-chrome-stable", "google-chrome-beta", "google-chrome-unstable",
    "chromium",       "chromium-browser", "brave",               "brave-browser",      "brave-browser-stable",
    "microsoft-edge", "microsoft-edge-stable", "vivaldi",        "vivaldi-stable",     "opera",
    "code",           "code-insiders",   "codium",               "vscodium",           "electron",
    "slack",          "discord",         "signal-desktop",       "obsidian",           "spotify",
    "teams-for-linux", "1password",      "element-desktop",      "notion-app",         "figma-linux",
    "postman",
};

const std::vector<std::pair<std::string, std::string>> kAccessibilityEnv = {
    {"GNOME_ACCESSIBILITY", "1"},
    {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"},
    {"QT_ACCESSIBILITY", "1"},
    {"ACCESSIBILITY_ENABLED", "1"},
};

// Words separated by Unicode white space.
std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t at = 0; at < text.size();) {
    auto d = qm::base::decode_next(text, at);
    if (d.valid && qm::base::is_white_space(d.ch)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(text.substr(at, d.len));
    }
    at += d.len;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Unicode lower-casing, one character at a time.
std::string lower(std::string_view s) {
  std::string out;
  for (std::size_t at = 0; at < s.size();) {
    auto d = qm::base::decode_next(s, at);
    qm::base::append_utf8(out, d.valid ? static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.ch))) : d.ch);
    at += d.len;
  }
  return out;
}

// This environment without secrets, with the plan's variables put in place of any of the same name.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& added) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    std::string_view name = entry.substr(0, entry.find('='));
    if (is_secret_variable(name)) continue;
    if (std::any_of(added.begin(), added.end(), [&](const auto& kv) { return kv.first == name; })) continue;
    env.emplace_back(entry);
  }
  for (const auto& [name, value] : added) env.push_back(name + "=" + value);
  return env;
}

}  // namespace

bool is_chromium_family(std::string_view program) {
  auto slash = program.rfind('/');
  std::string base = lower(slash == std::string_view::npos ? program : program.substr(slash + 1));
  if (std::find(kChromiumFamily.begin(), kChromiumFamily.end(), base) != kChromiumFamily.end()) return true;
  return base.find("electron") != std::string::npos || base.ends_with("-chromium");
}

bool is_secret_variable(std::string_view name) {
  return name == "ANTHROPIC_API_KEY" || name == "KELVANE_API_TOKEN" || name.ends_with("_TOKEN") || name.ends_with("_API_KEY");
}

[[nodiscard]] qm::base::Result<LaunchPlan> launch_plan(std::string_view command, const std::vector<std::string>& args) {
  if (command.find_first_of("\n\r\"$&';<>\\`|") != std::string_view::npos)
    return fail("command must be a program and its arguments, not a shell line: pass the arguments in args");
  std::vector<std::string> words = split_white_space(command);
  if (words.empty()) return fail("command is empty");
  LaunchPlan plan;
  plan.program_ = words.front();
  plan.args_.assign(words.begin() + 1, words.end());
  plan.args_.insert(plan.args_.end(), args.begin(), args.end());
  if (is_chromium_family(plan.program_) &&
      std::find(plan.args_.begin(), plan.args_.end(), kRendererFlag) == plan.args_.end()) {
    plan.args_.insert(plan.args_.begin(), std::string(kRendererFlag));
    plan.added_renderer_flag_ = true;
  }
  plan.env_ = kAccessibilityEnv;
  return plan;
}

qm::base::Result<std::uint32_t> launch_program(std::string_view command, const std::vector<std::string>& args) {
  auto plan = launch_plan(command, args);
  if (!plan) return fail(plan.error());
  const std::string& program = plan->program();
  auto start_error = [&](int err) { return fail(fmt::format("cannot start {}: {}", program, qm::base::os_error_text(err))); };
  // What runs is the file found now, never a later lookup relative to some directory.
  auto path = locate_program(program);
  if (!path) return start_error(ENOENT);

  std::vector<std::string> argv_store = {program};
  argv_store.insert(argv_store.end(), plan->args().begin(), plan->args().end());
  std::vector<std::string> env_store = child_environment(plan->env());
  std::vector<char*> argv, envp;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Its own session: not in our terminal's job control, not in our process group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return start_error(rc);

  // The application outlives this call; only its exit status is collected, so it never lingers
  // as a zombie.
  std::thread([pid] {
    qm::base::set_thread_name("launch-reaper");
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return static_cast<std::uint32_t>(pid);
}

std::vector<std::string> split_launch_args(const std::vector<std::string>& rest) {
  auto first = std::find_if(rest.begin(), rest.end(), [](const std::string& a) { return a != "--"; });
  return {first, rest.end()};
}

int run_launch_command(const std::vector<std::string>& rest, std::ostream& out, std::ostream& err) {
  std::vector<std::string> words = split_launch_args(rest);
  if (words.empty()) {
    err << "qm-desktop launch -- PROGRAM [ARGS...]\n";
    return 2;
  }
  auto pid = launch_program(words.front(), std::vector<std::string>(words.begin() + 1, words.end()));
  if (!pid) {
    err << pid.error() << "\n";
    return 1;
  }
  out << "started " << words.front() << " (pid " << *pid << ")\n";
  return 0;
}

}  // namespace qm::desktop
