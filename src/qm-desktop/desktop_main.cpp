/*
 * Reads the first argument as a command word and runs that command, each of which returns an exit
 * status: 0 success, 1 failure at run time, 2 usage error. `serve` reads its options and the
 * settings, then may open a desktop backend with a gate and an action log, and may open a tab
 * connection. It then runs MCP over stdin and stdout until the client leaves, and releases any
 * held input at the end. The short commands (`hook`, `context`, `doctor`, `a11y`, `launch`) write
 * their answer and return, except `context`, which ends the process itself. Every command that
 * needs paths resolves them through the given EnvLookup rather than reading the environment
 * directly.
 */
#include "qm-desktop/desktop_main.hpp"

#include <unistd.h>

#include <csignal>
#include <iostream>
#include <memory>

#include <fmt/format.h>

#include "qm-base/ascii.hpp"
#include "qm-base/fd.hpp"
#include "qm-base/message_text.hpp"
#include "qm-config/settings_file.hpp"
#include "qm-desktop/a11y_command.hpp"
#include "qm-desktop/action_log.hpp"
#include "qm-desktop/backend/factory.hpp"
#include "qm-desktop/context.hpp"
#include "qm-desktop/doctor.hpp"
#include "qm-desktop/gate.hpp"
#include "qm-desktop/hook.hpp"
#include "qm-desktop/launch.hpp"
#include "qm-desktop/system.hpp"

namespace qm::desktop {

// Printed on stdout with status 2 when there are no arguments, with status 0 for help, and on
// stderr after an unknown command word.
const std::string_view kUsage =
    "qm-desktop: the computer-use MCP server of Quellmark (it looks at the screen, uses the accessibility tree, "
    "and, when allowed, types and clicks).\n"
    "\n"
    "USAGE\n"
    "    qm-desktop serve [--session ID] [--tools desktop|qm|all] [--backend auto|x11|portal|fake] [--max-edge PX]\n"
    "    qm-desktop hook pre-tool-use\n"
    "    qm-desktop context [--screenshot FILE] [--budget-ms N]\n"
    "    qm-desktop doctor [--json]\n"
    "    qm-desktop a11y status | enable --yes | restore VALUE\n"
    "    qm-desktop launch -- PROGRAM [ARGS...]\n"
    "    qm-desktop --version\n"
    "\n"
    "`serve` talks MCP over stdin and stdout. Every action that is not just looking asks the running Quellmark "
    "first (autonomy modes\n"
    "watch, ask and trusted); with no Quellmark running nothing is done. --backend fake gives a harmless desktop "
    "made of data.\n";

namespace {

// These defaults are used only when `--max-edge` (and QM_SCREENSHOT_MAX) or `--budget-ms` are
// absent or cannot be read.
constexpr std::uint32_t kDefaultMaxEdge = 1920;
constexpr std::uint64_t kDefaultBudgetMs = 1500;

// Output of the short commands: a failed write has nowhere to be reported.
void say(int fd, std::string_view text) { (void)base::write_all(fd, text); }
void out(std::string_view text) { say(STDOUT_FILENO, text); }
void err(std::string_view text) { say(STDERR_FILENO, text); }

// Declared ahead because `run_hook` and `run_context_command` call it before its definition below.
config::Paths resolve_paths(const EnvLookup& env);

// Only the event word is checked here; whatever the hook decides, the answer is printed and the
// status is 0.
int run_hook(std::span<const std::string> rest, const EnvLookup& env) {
  if (rest.empty() || (rest[0] != "pre-tool-use" && rest[0] != "notification" && rest[0] != "stop")) {
    err("qm-desktop hook: pre-tool-use, notification and stop are understood\n");
    return 2;
  }
  // A failed read is not reported: the hook judges it as empty input, which decides nothing.
  auto input = base::read_prefix(STDIN_FILENO, kHookInputLimit);
  // At most kHookInputLimit bytes are read, so a larger input reaches the hook cut short.
  out(run_hook_event(rest[0], input.value_or(std::string()), resolve_paths(env), env));
  return 0;
}

// A budget far beyond any wait is held at a year, so the deadline arithmetic cannot overflow.
std::chrono::milliseconds budget_of(std::uint64_t ms) {
  // 365 × 24 × 3600 × 1000 = 31,536,000,000 ms; for example, a `--budget-ms` of
  // 18446744073709551615 becomes that many.
  constexpr std::uint64_t kYearMs = 365ull * 24 * 3600 * 1000;
  return std::chrono::milliseconds(std::min(ms, kYearMs));
}

// Ends the process right after the answer: a worker still waiting on a stuck desktop is left behind.
[[noreturn]] void run_context_command(std::span<const std::string> rest, const EnvLookup& env) {
  // `context` has no backend option, so the choice is always automatic; when nothing can be opened
  // the answer stays "{}".
  auto desktop = open_desktop(BackendChoice::automatic, resolve_paths(env), env);
  std::string answer = "{}";
  if (desktop) {
    auto path = option_value(rest, "--screenshot");
    auto report = run_context(desktop->windows, desktop->a11y, desktop->capture, path,
                              budget_of(settle_budget_ms(rest)));
    // If the report cannot be written, "{}" is still printed, so the caller always gets one line.
    if (auto written = write_context_report(report)) answer = std::move(*written);
  }
  out(answer + "\n");
  ::_exit(0);
}

int run_a11y(std::span<const std::string> rest) {
  // The a11y and launch commands take an owned vector, so the span is copied.
  return run_a11y_command(std::vector<std::string>(rest.begin(), rest.end()));
}

int run_launch(std::span<const std::string> rest) {
  int status = run_launch_command(std::vector<std::string>(rest.begin(), rest.end()), std::cout, std::cerr);
  // Launch writes through the buffered std::cout, so it is flushed here before the status goes
  // back to the caller.
  std::cout.flush();
  return status;
}

config::Paths resolve_paths(const EnvLookup& env) {
  // Everything else comes from the process; only the variable lookup is replaced by `env`.
  config::PathsEnv from = config::PathsEnv::process();
  from.getenv = env;
  return config::Paths::resolve(from);
}

// Step 6 of serve: the desktop, the banner, the gate, the action log and the desktop server.
[[nodiscard]] qm::base::Result<std::unique_ptr<DesktopServer>> open_desktop_server(const ServeOptions& options,
                                                                                   std::span<const std::string> rest,
                                                                                   const EnvLookup& env,
                                                                                   const config::Paths& paths,
                                                                                   const config::Settings& settings) {
  // A backend that cannot be opened ends `serve` with status 1 before any gate or log exists.
  auto desktop = open_desktop(options.backend, paths, env);
  if (!desktop) return base::fail(desktop.error());
  // The banner goes to stderr because stdout carries the MCP stream.
  err(fmt::format("qm-desktop: session {}: {}\n", options.session, desktop->description));

  // Allowing everything unasked is only for a desktop made of data.
  std::shared_ptr<const Gate> gate;
  // Both conditions are needed: `--gate allow` on a real backend still gets the ControlGate, which
  // asks the app socket and watches the stop file.
  if (desktop->is_fake && options.gate_allow) gate = std::make_shared<FixedGate>(FixedGate::allow_all());
  else gate = std::make_shared<ControlGate>(options.app_socket, options.emergency_stop);

  std::unique_ptr<ActionLog> log;
  // A log that cannot be opened only leaves `log` null; the server starts anyway.
  if (auto opened = ActionLog::open(paths.sessions_dir(), options.session, settings.agents.log_typed_text)) {
    log = std::move(*opened);
  } else {
    err("qm-desktop: cannot keep an action log (" + opened.error() + "); going on without\n");
  }
  return std::make_unique<DesktopServer>(std::move(*desktop), std::move(gate), std::move(log),
                                         make_serve_config(options, rest, env, settings));
}

// The order matters for the status: option errors give 2 before anything is opened, and a desktop
// that fails to open gives 1.
int run_serve(std::span<const std::string> rest, const EnvLookup& env) {
  config::Paths paths = resolve_paths(env);
  config::Settings settings = desktop_load_settings(paths);
  // The pid is passed so that a run without `--session` or QM_SESSION_ID still gets a distinct
  // session name.
  auto options = read_serve_options(rest, env, paths, ::getpid());
  if (!options) {
    err(options.error() + "\n");
    return 2;
  }

  std::unique_ptr<DesktopServer> desktop;
  // With `--tools qm` no backend is opened at all, and `desktop` stays null inside ServedTools.
  if (options->tools.desktop) {
    auto opened = open_desktop_server(*options, rest, env, paths, settings);
    if (!opened) {
      err("qm-desktop: " + opened.error() + "\n");
      return 1;
    }
    desktop = std::move(*opened);
  }
  std::optional<TabConnection> tabs;
  if (options->tools.qm) tabs = TabConnection{options->app_socket, options->session};
  ServedTools served(std::move(desktop), std::move(tabs));
  // The server info holds a pointer to `served`, which is a local here and outlives the serve loop
  // below.
  proto::ServerInfo server = desktop_server_info(&served);

  // A client that goes away must end the loop with a write error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The loop returns when stdin ends or a read or write fails; its error is reported only after
  // the release below.
  auto served_to_end = proto::serve_mcp_stdio(server, STDIN_FILENO, STDOUT_FILENO);
  // Nothing may stay pressed once nobody can send the release.
  if (served.desktop()) served.desktop()->release_everything();
  if (!served_to_end) {
    err("qm-desktop: " + served_to_end.error() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace

// Exact comparison only: "--json=1" does not count as the flag "--json".
bool has_flag(std::span<const std::string> rest, std::string_view flag) {
  for (const std::string& arg : rest) {
    if (arg == flag) return true;
  }
  return false;
}

std::optional<std::uint32_t> read_u32_decimal(std::string_view text) {
  // The upper bound makes any value above UINT32_MAX come back empty, so the cast below cannot
  // truncate.
  auto n = base::parse_unsigned(text, UINT32_MAX);
  if (!n) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::optional<BackendChoice> read_backend_choice(std::string_view word) {
  if (word == "auto") return BackendChoice::automatic;
  if (word == "x11") return BackendChoice::x11;
  // "wayland" is accepted as a second name for the portal backend, though the error text lists
  // only "portal".
  if (word == "portal" || word == "wayland") return BackendChoice::portal;
  if (word == "fake") return BackendChoice::fake;
  return std::nullopt;
}

std::optional<ToolGroup> read_tool_group(std::string_view word) {
  // The pair is {desktop tools, qm tools}, read by `run_serve` as `tools.desktop` and `tools.qm`.
  if (word == "desktop") return ToolGroup{true, false};
  if (word == "qm") return ToolGroup{false, true};
  if (word == "all") return ToolGroup{true, true};
  return std::nullopt;
}

std::uint32_t settle_max_edge(std::span<const std::string> rest, const EnvLookup& env) {
  // An unreadable flag value falls through instead of failing: "--max-edge abc" with
  // QM_SCREENSHOT_MAX=1280 gives 1280, and with neither readable the result is 1920.
  if (auto given = option_value(rest, "--max-edge")) {
    if (auto n = read_u32_decimal(*given)) return *n;
  }
  if (auto from_env = env_nonempty(env, "QM_SCREENSHOT_MAX")) {
    if (auto n = read_u32_decimal(*from_env)) return *n;
  }
  return kDefaultMaxEdge;
}

std::uint64_t settle_budget_ms(std::span<const std::string> rest) {
  if (auto given = option_value(rest, "--budget-ms")) {
    // An unreadable value gives 1500 rather than an error; any readable value is later capped at a
    // year by `budget_of`.
    if (auto n = base::parse_unsigned(*given, UINT64_MAX)) return *n;
  }
  return kDefaultBudgetMs;
}

[[nodiscard]] qm::base::Result<ServeOptions> read_serve_options(std::span<const std::string> rest, const EnvLookup& env,
                                                                const config::Paths& paths, pid_t pid) {
  ServeOptions options;
  // When the option is absent the default backend stays automatic; a present but unknown word is a
  // usage error.
  if (auto word = option_value(rest, "--backend")) {
    auto choice = read_backend_choice(*word);
    if (!choice) return base::fail("qm-desktop: --backend must be auto, x11, portal or fake");
    options.backend = *choice;
  }
  if (auto word = option_value(rest, "--tools")) {
    auto group = read_tool_group(*word);
    if (!group) return base::fail("qm-desktop: --tools must be desktop, qm or all, not " + base::quote_for_message(*word));
    options.tools = *group;
  }
  // Precedence is flag, then non-empty QM_SESSION_ID, then the pid; for example, pid 4242 gives
  // "pid-4242".
  if (auto session = option_value(rest, "--session")) {
    options.session = std::move(*session);
  } else if (auto from_env = env_nonempty(env, "QM_SESSION_ID")) {
    options.session = std::move(*from_env);
  } else {
    options.session = "pid-" + std::to_string(pid);
  }
  options.app_socket = paths.app_socket();
  options.emergency_stop = paths.estop_file();
  // Only the exact value "allow" sets this; an absent option compares false.
  options.gate_allow = option_value(rest, "--gate") == "allow";
  return options;
}

config::Settings desktop_load_settings(const config::Paths& paths) {
  // The hub owns the settings file; this program only reads it and never migrates it on disk.
  auto loaded = config::load_settings_file(paths, config::SettingsLoad::read_only);
  // Any load failure silently gives default settings, so `serve` and `doctor` never stop over a
  // bad settings file.
  if (!loaded) return config::Settings{};
  return std::move(loaded->settings);
}

ServeConfig make_serve_config(const ServeOptions& options, std::span<const std::string> rest, const EnvLookup& env,
                              const config::Settings& settings) {
  ServeConfig config;
  config.session = options.session;
  config.emergency_stop = options.emergency_stop;
  // The input pause is fixed at 8 ms; no option or setting changes it.
  config.input_pause = std::chrono::milliseconds(8);
  config.max_edge = settle_max_edge(rest, env);
  config.speech_on = settings.agents.speak;
  return config;
}

int desktop_main(const std::vector<std::string>& args, const EnvLookup& env) {
  // An empty first word is treated like no arguments at all: usage on stdout, status 2.
  if (args.empty() || args[0].empty()) {
    out(kUsage);
    return 2;
  }
  const std::string& command = args[0];
  std::span<const std::string> rest(args.begin() + 1, args.end());
  if (command == "--version" || command == "-V") {
    out("qm-desktop 0.1.0\n");
    return 0;
  }
  if (command == "--help" || command == "-h" || command == "help") {
    out(kUsage);
    return 0;
  }
  if (command == "serve") return run_serve(rest, env);
  if (command == "hook") return run_hook(rest, env);
  if (command == "a11y") return run_a11y(rest);
  if (command == "launch") return run_launch(rest);
  // `run_context_command` never returns, so no return is needed after it.
  if (command == "context") run_context_command(rest, env);
  if (command == "doctor") {
    config::Paths paths = resolve_paths(env);
    // `doctor` returns 0 whatever its report says.
    out(run_doctor(rest, paths, desktop_load_settings(paths), env));
    return 0;
  }
  // Unknown words print both the quoted word and the usage to stderr, with status 2.
  err("qm-desktop: unknown command " + base::quote_for_message(command) + "\n\n" + std::string(kUsage) + "\n");
  return 2;
}

}  // namespace qm::desktop
