#include "qm-desktop/launch.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <thread>

#include <fmt/format.h>

#include "qm-base/os_error.hpp"
#include "qm-base/utf8.hpp"

extern char** environ;

namespace qm::desktop {

namespace {

constexpr std::array<std::string_view, 31> kChromiumFamily = {
    "chrome",         "google-chrome",    "google-chrome-stable", "google-chrome-beta", "google-chrome-unstable",
    "chromium",       "chromium-browser", "brave",                "brave-browser",      "brave-browser-stable",
    "microsoft-edge", "microsoft-edge-stable", "vivaldi",         "vivaldi-stable",     "opera",
    "code",           "code-insiders",    "codium",               "vscodium",           "electron",
    "slack",          "discord",          "signal-desktop",       "obsidian",           "spotify",
    "teams-for-linux", "1password",       "element-desktop",      "notion-app",         "figma-linux",
    "postman"};

constexpr std::string_view kShellCharacters = "\n\r\"$&';<>\\`|";
constexpr std::string_view kRendererFlag = "--force-renderer-accessibility";

std::string lower(std::string_view s) {
  std::string out;
  for (std::size_t at = 0; at < s.size();) {
    auto d = base::decode_next(s, at);
    base::append_utf8(out, d.valid ? static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.ch))) : d.ch);
    at += d.len;
  }
  return out;
}

// Splits at Unicode white space.
std::vector<std::string> words_of(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t at = 0; at < s.size();) {
    auto d = base::decode_next(s, at);
    if (d.valid && base::is_white_space(d.ch)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(s.substr(at, d.len));
    }
    at += d.len;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace

bool is_chromium_family(std::string_view program) {
  auto slash = program.rfind('/');
  std::string name = lower(slash == std::string_view::npos ? program : program.substr(slash + 1));
  if (std::ranges::find(kChromiumFamily, name) != kChromiumFamily.end()) return true;
  return name.find("electron") != std::string::npos || name.ends_with("-chromium");
}

base::Result<LaunchPlan> launch_plan(std::string_view command, const std::vector<std::string>& args) {
  if (command.find_first_of(kShellCharacters) != std::string_view::npos) {
    return base::fail("command must be a program and its arguments, not a shell line: pass the arguments in args");
  }
  auto words = words_of(command);
  if (words.empty()) return base::fail("command is empty");
  LaunchPlan plan;
  plan.program = std::move(words[0]);
  plan.args.assign(words.begin() + 1, words.end());
  plan.args.insert(plan.args.end(), args.begin(), args.end());
  if (is_chromium_family(plan.program) && std::ranges::find(plan.args, kRendererFlag) == plan.args.end()) {
    plan.args.insert(plan.args.begin(), std::string(kRendererFlag));
    plan.added_renderer_flag = true;
  }
  plan.env = {{"GNOME_ACCESSIBILITY", "1"},
              {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"},
              {"QT_ACCESSIBILITY", "1"},
              {"ACCESSIBILITY_ENABLED", "1"}};
  return plan;
}

base::Result<std::uint32_t> launch_program(std::string_view command, const std::vector<std::string>& args) {
  auto plan = launch_plan(command, args);
  if (!plan) return base::fail(plan.error());

  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string_view entry = *e;
    bool replaced = std::ranges::any_of(plan->env, [&](const auto& kv) {
      return entry.size() > kv.first.size() && entry.starts_with(kv.first) && entry[kv.first.size()] == '=';
    });
    if (!replaced) env_store.emplace_back(entry);
  }
  for (const auto& [name, value] : plan->env) env_store.push_back(name + "=" + value);
  std::vector<char*> envp, argv;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  argv.push_back(plan->program.data());
  for (auto& a : plan->args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
  // Its own session: the application belongs neither to our terminal nor to our process group,
  // and it starts with the signal state a fresh program expects.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ETXTBSY;
  // A program file still open for writing refuses exec for a moment.
  for (int attempt = 0; attempt < 6 && rc == ETXTBSY; ++attempt) {
    if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    rc = posix_spawnp(&pid, plan->program.c_str(), &actions, &attr, argv.data(), envp.data());
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::fail(fmt::format("cannot start {}: {}", plan->program, base::os_error_text(rc)));
  // Reaped when it ends, so it never lingers as a zombie; its status is of no interest.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return static_cast<std::uint32_t>(pid);
}

}  // namespace qm::desktop
