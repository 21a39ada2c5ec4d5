/*
 * Turns a command and its arguments into a LaunchPlan and starts it as a detached child.
 * launch_plan refuses shell punctuation, splits the command at white space and appends the extra
 * arguments. For a Chromium or Electron program it also puts the renderer accessibility switch
 * first, and every plan carries the accessibility variables. launch_program builds argv and an
 * environment stripped of secret-named variables, then spawns it, while run_launch_command maps
 * the outcome to an exit status.
 */
#include "qm-desktop/launch.hpp"

#include <algorithm>
#include <array>
#include <ostream>

#include "qm-base/subprocess.hpp"
#include "qm-base/utf8.hpp"
#include "qm-unicode/unicode_text.hpp"

namespace qm::desktop {
namespace {

using qm::base::fail;

constexpr std::string_view kRendererFlag = "--force-renderer-accessibility";

// Matched against the lowercased base name; is_chromium_family also accepts any name containing
// "electron" or ending in "-chromium".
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

// This environment without secrets, with the plan's variables put in place of any of the same name.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& added) {
  std::vector<std::string> entries;
  for (const auto& [name, value] : added) entries.push_back(name + "=" + value);
  std::vector<std::string> env = base::environment_with(entries);
  // The inherited variables come first and lose their secrets; the plan's own stay as given.
  const auto inherited_end = env.end() - static_cast<std::ptrdiff_t>(entries.size());
  // The range stops before the last entries.size() elements, the plan's own, so a plan variable
  // that looks secret is kept; this relies on environment_with returning at least that many
  // elements with the added ones last.
  env.erase(std::remove_if(env.begin(), inherited_end,
                           [](const std::string& e) { return is_secret_variable(std::string_view(e).substr(0, e.find('='))); }),
            inherited_end);
  return env;
}

}  // namespace

bool is_chromium_family(std::string_view program) {
  auto slash = program.rfind('/');
  // Only the part after the last slash counts: "/usr/bin/Google-Chrome" becomes "google-chrome".
  std::string base = qm::unicode::lower_case(slash == std::string_view::npos ? program : program.substr(slash + 1));
  if (std::find(kChromiumFamily.begin(), kChromiumFamily.end(), base) != kChromiumFamily.end()) return true;
  return base.find("electron") != std::string::npos || base.ends_with("-chromium");
}

bool is_secret_variable(std::string_view name) {
  // Case-sensitive: "GITHUB_TOKEN" and "X_API_KEY" count as secrets, "github_token" does not.
  return name == "ANTHROPIC_API_KEY" || name == "KELVANE_API_TOKEN" || name.ends_with("_TOKEN") || name.ends_with("_API_KEY");
}

[[nodiscard]] qm::base::Result<LaunchPlan> launch_plan(std::string_view command, const std::vector<std::string>& args) {
  // Spaces and tabs pass because the command is split into words here; the entries of args are not
  // checked, as they reach the program as separate arguments.
  if (command.find_first_of("\n\r\"$&';<>\\`|") != std::string_view::npos)
    return fail("command must be a program and its arguments, not a shell line: pass the arguments in args");
  std::vector<std::string> words = qm::base::split_white_space(command);
  if (words.empty()) return fail("command is empty");
  LaunchPlan plan;
  plan.program_ = words.front();
  plan.args_.assign(words.begin() + 1, words.end());
  plan.args_.insert(plan.args_.end(), args.begin(), args.end());
  // Inserted first and only when absent verbatim: "code --wait" with args {"a.txt"} becomes args
  // {"--force-renderer-accessibility", "--wait", "a.txt"}.
  if (is_chromium_family(plan.program_) &&
      std::find(plan.args_.begin(), plan.args_.end(), kRendererFlag) == plan.args_.end()) {
    plan.args_.insert(plan.args_.begin(), std::string(kRendererFlag));
    plan.added_renderer_flag_ = true;
  }
  plan.env_ = kAccessibilityEnv;
  return plan;
}

[[nodiscard]] qm::base::Result<std::uint32_t> launch_program(std::string_view command,
                                                             const std::vector<std::string>& args) {
  auto plan = launch_plan(command, args);
  if (!plan) return fail(plan.error());
  qm::base::SpawnSpec job;
  job.argv = {plan->program()};
  job.argv.insert(job.argv.end(), plan->args().begin(), plan->args().end());
  job.env = child_environment(plan->env());
  // Its own session, outside our terminal's job control and process group, reaped by the system.
  job.detached = true;
  auto started = qm::base::Subprocess::spawn(job);
  if (!started) return fail(started.error());
  return static_cast<std::uint32_t>(started->pid());
}

std::vector<std::string> split_launch_args(const std::vector<std::string>& rest) {
  // Every leading "--" is dropped, not just one: {"--", "--", "xterm", "--"} gives {"xterm",
  // "--"}.
  auto first = std::find_if(rest.begin(), rest.end(), [](const std::string& a) { return a != "--"; });
  return {first, rest.end()};
}

int run_launch_command(const std::vector<std::string>& rest, std::ostream& out, std::ostream& err) {
  std::vector<std::string> words = split_launch_args(rest);
  if (words.empty()) {
    err << "qm-desktop launch -- PROGRAM [ARGS...]\n";
    // Status 2 for usage, 1 when planning or spawning failed, 0 after printing the pid.
    return 2;
  }
  // The first word is split again at white space by launch_plan, so a single quoted "code --wait"
  // still yields a program and an argument.
  auto pid = launch_program(words.front(), std::vector<std::string>(words.begin() + 1, words.end()));
  if (!pid) {
    err << pid.error() << "\n";
    return 1;
  }
  out << "started " << words.front() << " (pid " << *pid << ")\n";
  return 0;
}

}  // namespace qm::desktop
