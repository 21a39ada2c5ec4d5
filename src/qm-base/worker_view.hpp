#pragma once
// The worker's view: every place a worker's sandbox treats otherwise than the read-only system,
// one row each, in the shape of a mount table (where, what it becomes, what happens when it is not
// there yet, why). The sandbox lays out these rows and nothing else, and the risk classifier asks
// about each place held here for the owner's tools by its name (qm-agents/write_path.cpp), so the
// two cannot drift apart. A place the launcher names must name its row: one with no row does not
// build.

#include <array>
#include <cstddef>
#include <string_view>

namespace qm::base {

// Where a row's path starts.
enum class Anchor : unsigned char {
  given,    // an absolute path the launcher names (the row's path is empty)
  home,     // $HOME
  config,   // each configuration folder: $XDG_CONFIG_HOME and ~/.config
  data,     // each data folder: $XDG_DATA_HOME and ~/.local/share
  project,  // each writable place the worker starts in, and each repository found there
  git_dir,  // the git folder of each repository found in a writable place (and its submodules')
};

// What a place becomes inside, weakest first: where two rows name one path the stronger holds.
enum class Role : unsigned char {
  shown,      // read-only as it is, even below /tmp (the sandbox's own)
  writable,   // the worker's to change
  replaced,   // something else in its place: an empty folder but for one entry, another socket
  read_only,  // read or run outside the sandbox: seen, never changed, moved or replaced
  hidden,     // a folder becomes empty and read-only, a file the null device
};

// What happens when the place does not exist when the worker starts.
enum class Absent : unsigned char {
  nothing,  // nothing to hold: it cannot be made inside with any effect, or it is made by its user
  held,     // a read-only parent stops it being made; the sandbox refuses to start otherwise
  // Made empty first: a writable place always (the worker needs it), a protected one where it could
  // otherwise be made inside (an empty one means what none does).
  made_dir,
  made_file,
};

// One name per row, in the table's order.
enum class Place : unsigned char {
  home,
  working_dir,
  claude_state,
  claude_credentials,
  sessions,
  session,
  admin_socket,
  runtime_dir,
  display_sockets,
  ice_sockets,
  display_auth,
  session_bus,
  tools_dir,
  claude_config,
  claude_json,
  project_claude,
  project_mcp,
  hub_lock,
  claude_program,
  hub_program,
  desktop_program,
  speech_program,
  loaded_libraries,
  tool_effects,
  hub_settings,
  hub_data,
  hub_state,
  speech_cache,
  secret_file,
  credentials_dir,
  git_hooks,
  git_config,
  gitmodules,
  shell_startup,
  home_bin,
  local_bin,
  user_programs,
  ssh,
  gitconfig,
  git_user_config,
  npmrc,
  pip_config,
  pam_environment,
  fish_config,
  autostart,
  plasma_startup,
  environment_d,
  systemd_config,
  systemd_data,
  dbus_services,
  applications,
  mime_apps,
  browser_config,
  browser_home,
};

struct PlaceRow {
  Place place;
  Anchor anchor;
  // Below the anchor; '|' separates alternatives (".bashrc|.profile"); empty for the anchor itself.
  std::string_view paths;
  Role role;
  Absent absent;
  std::string_view why;
};

// Claude Code's state that the pinned CLI writes while it works (sessions for a resume, shell
// snapshots, ...), found by running it: the rest of ~/.claude is its configuration.
inline constexpr std::string_view kClaudeStateDirs =
    ".claude/projects|.claude/sessions|.claude/session-env|.claude/shell-snapshots|.claude/todos|.claude/backups";

inline constexpr PlaceRow kWorkerView[] = {
    // The worker's own.
    {Place::home, Anchor::home, "", Role::read_only, Absent::nothing,
     "its top level takes no new names (a start-up file that is not there stays so); its entries "
     "are writable only where the working directory takes them in"},
    {Place::working_dir, Anchor::given, "", Role::writable, Absent::nothing, "what the worker is there for"},
    {Place::claude_state, Anchor::home, kClaudeStateDirs, Role::writable, Absent::made_dir,
     "Claude Code's state: the sessions a resume reads, its shell snapshots and to-do lists"},
    {Place::claude_credentials, Anchor::home, ".claude/.credentials.json", Role::writable, Absent::nothing,
     "the account's login, which Claude Code refreshes; made only by logging in, outside"},
    {Place::sessions, Anchor::given, "", Role::replaced, Absent::nothing,
     "empty inside, but for the worker's own session: the others' configurations name their tokens"},
    {Place::session, Anchor::given, "", Role::writable, Absent::nothing, "the worker's session: its MCP configuration"},
    {Place::admin_socket, Anchor::given, "", Role::replaced, Absent::nothing,
     "the worker's own socket in its place, answering only its permission prompts"},
    {Place::runtime_dir, Anchor::given, "", Role::shown, Absent::nothing,
     "the terminal application's and the desktop's sockets; nothing new is planted there"},
    {Place::display_sockets, Anchor::given, "", Role::shown, Absent::nothing, "the display, below /tmp"},
    {Place::ice_sockets, Anchor::given, "", Role::shown, Absent::nothing, "the desktop session's sockets, below /tmp"},
    {Place::display_auth, Anchor::given, "", Role::shown, Absent::nothing, "the display's cookie, often below /tmp"},
    {Place::session_bus, Anchor::given, "", Role::shown, Absent::nothing,
     "the session bus, when its socket is below /tmp"},
    {Place::tools_dir, Anchor::given, "", Role::shown, Absent::nothing,
     "the Kelvane platform's tools the session runs"},

    // Claude Code's configuration: what the next worker and the owner's own Claude Code trust.
    {Place::claude_config, Anchor::home, ".claude", Role::read_only, Absent::made_dir,
     "Claude Code's settings, permission rules, hooks, CLAUDE.md, commands, agents, plugins and skills: "
     "its top takes no new names, so one that is not there cannot be planted"},
    {Place::claude_json, Anchor::home, ".claude.json", Role::read_only, Absent::held,
     "Claude Code's MCP servers and project trust; the CLI works on with it read-only"},
    {Place::project_claude, Anchor::project, ".claude", Role::read_only, Absent::made_dir,
     "a project's Claude Code settings, hooks, commands and agents, read by the owner's Claude Code"},
    {Place::project_mcp, Anchor::project, ".mcp.json", Role::read_only, Absent::nothing,
     "a project's MCP servers; when there is none, a new one is the worker's work, and the owner's "
     "Claude Code asks before it starts one"},

    // The hub's own: read at its next start, or kept from the worker.
    {Place::hub_lock, Anchor::given, "", Role::hidden, Absent::nothing, "the hub's lock: no second hub on its data"},
    {Place::claude_program, Anchor::given, "", Role::read_only, Absent::nothing,
     "Claude Code's install tree, every folder on the way from the link to the real file: the next "
     "worker runs it"},
    {Place::hub_program, Anchor::given, "", Role::read_only, Absent::nothing,
     "the hub's programs, run at its next start"},
    {Place::desktop_program, Anchor::given, "", Role::read_only, Absent::nothing, "the desktop tool server"},
    {Place::speech_program, Anchor::given, "", Role::read_only, Absent::nothing, "the speech helper, run outside"},
    {Place::loaded_libraries, Anchor::given, "", Role::read_only, Absent::nothing,
     "the shared libraries the hub loads at its next start"},
    {Place::tool_effects, Anchor::given, "", Role::read_only, Absent::nothing,
     "the platform's tool effects, which lower the tier of its tools"},
    {Place::hub_settings, Anchor::given, "", Role::read_only, Absent::made_dir, "the hub's settings"},
    {Place::hub_data, Anchor::given, "", Role::hidden, Absent::made_dir,
     "the hub's data: devices, keys, grants, the store"},
    {Place::hub_state, Anchor::given, "", Role::hidden, Absent::made_dir, "the hub's log"},
    {Place::speech_cache, Anchor::given, "", Role::hidden, Absent::made_dir,
     "the speech helper's built libraries, loaded outside"},
    {Place::secret_file, Anchor::given, "", Role::hidden, Absent::nothing, "a token the settings name by file"},
    {Place::credentials_dir, Anchor::given, "", Role::hidden, Absent::nothing, "the service manager's credentials"},

    // Git: every repository in a writable place when the worker starts (a repository it makes is
    // its own work).
    {Place::git_hooks, Anchor::git_dir, "hooks", Role::read_only, Absent::made_dir, "run by the owner's git"},
    {Place::git_config, Anchor::git_dir, "config", Role::read_only, Absent::nothing,
     "names commands git runs (core.fsmonitor, aliases, filters); every repository has one"},
    {Place::gitmodules, Anchor::project, ".gitmodules", Role::read_only, Absent::nothing,
     "where submodules come from; git runs nothing a new one names"},

    // What the owner's session and everyday tools run or trust.
    {Place::shell_startup, Anchor::home,
     ".profile|.bash_profile|.bash_login|.bashrc|.bash_logout|.bash_aliases|.zshrc|.zprofile|.zshenv|.zlogin|"
     ".zlogout|.inputrc|.xprofile|.xsessionrc|.xinitrc|.xsession",
     Role::read_only, Absent::held, "run at a login or a shell's start; an empty one would stop another being read"},
    {Place::home_bin, Anchor::home, "bin", Role::read_only, Absent::held, "first on PATH at the next login"},
    {Place::local_bin, Anchor::home, ".local/bin", Role::read_only, Absent::made_dir,
     "on PATH at the next login; Claude Code's installer's link"},
    {Place::user_programs, Anchor::home, ".local/lib|.cargo/bin|go/bin|.npm/_npx", Role::read_only, Absent::made_dir,
     "what the owner's tools run by name or load at every start: Python's user packages (a .pth file "
     "runs at each start), cargo's, go's and npx's programs"},
    {Place::ssh, Anchor::home, ".ssh", Role::read_only, Absent::held,
     "authorized keys and the client's configuration (ProxyCommand)"},
    {Place::gitconfig, Anchor::home, ".gitconfig", Role::read_only, Absent::held,
     "commands git runs for every repository (core.fsmonitor, core.pager)"},
    {Place::git_user_config, Anchor::config, "git", Role::read_only, Absent::made_dir,
     "git's configuration, as ~/.gitconfig"},
    {Place::npmrc, Anchor::home, ".npmrc", Role::read_only, Absent::held, "npm's registry, scripts and shell"},
    {Place::pip_config, Anchor::config, "pip", Role::read_only, Absent::made_dir, "pip's index: what it installs"},
    {Place::pam_environment, Anchor::home, ".pam_environment", Role::read_only, Absent::held,
     "the login's environment (LD_PRELOAD)"},
    {Place::fish_config, Anchor::config, "fish", Role::read_only, Absent::made_dir, "fish's start-up files"},
    {Place::autostart, Anchor::config, "autostart", Role::read_only, Absent::made_dir,
     "programs the desktop session starts"},
    {Place::plasma_startup, Anchor::config, "plasma-workspace|autostart-scripts", Role::read_only, Absent::made_dir,
     "scripts Plasma runs at the session's start and end"},
    {Place::environment_d, Anchor::config, "environment.d", Role::read_only, Absent::made_dir,
     "the user manager's environment"},
    {Place::systemd_config, Anchor::config, "systemd", Role::read_only, Absent::made_dir,
     "user units and the user manager's configuration"},
    {Place::systemd_data, Anchor::data, "systemd", Role::read_only, Absent::made_dir, "user units"},
    {Place::dbus_services, Anchor::data, "dbus-1", Role::read_only, Absent::made_dir,
     "services the session bus starts on demand, outside"},
    {Place::applications, Anchor::data, "applications", Role::read_only, Absent::made_dir,
     "the desktop's programs and what opens a file or a link"},
    {Place::mime_apps, Anchor::config, "mimeapps.list", Role::read_only, Absent::made_file,
     "which program opens a file or a link; an empty list chooses nothing"},

    // The browsers' profiles, and the web client's device key in them: out of sight, and not to be
    // made with a link into the worker's own folder before the browser first runs.
    {Place::browser_config, Anchor::config,
     "chromium|google-chrome|google-chrome-beta|google-chrome-unstable|BraveSoftware|vivaldi|microsoft-edge",
     Role::hidden, Absent::made_dir, "a browser's profiles"},
    {Place::browser_home, Anchor::home,
     ".mozilla|snap/chromium|snap/firefox|snap/brave|.var/app/org.chromium.Chromium|.var/app/com.google.Chrome|"
     ".var/app/com.brave.Browser|.var/app/org.mozilla.firefox|.var/app/io.github.ungoogled_software.ungoogled_chromium",
     Role::hidden, Absent::made_dir, "a browser's profiles"},
};

inline constexpr std::size_t kPlaceCount = static_cast<std::size_t>(Place::browser_home) + 1;

constexpr bool rows_in_order() {
  if (std::size(kWorkerView) != kPlaceCount) return false;
  for (std::size_t i = 0; i < kPlaceCount; ++i) {
    const PlaceRow& row = kWorkerView[i];
    if (static_cast<std::size_t>(row.place) != i || row.why.empty()) return false;
    // A row the launcher names has no path of its own; every other row has one (but the home).
    if ((row.anchor == Anchor::given) != (row.paths.empty() && row.place != Place::home)) return false;
  }
  return true;
}
static_assert(rows_in_order(), "one row per place, in the order of `Place`, each with its why");

constexpr const PlaceRow& row_of(Place place) { return kWorkerView[static_cast<std::size_t>(place)]; }

// Calls `fn` with each alternative of a row's paths.
template <typename Fn>
void for_each_path(const PlaceRow& row, Fn&& fn) {
  std::string_view rest = row.paths;
  while (true) {
    const auto bar = rest.find('|');
    fn(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
}

}  // namespace qm::base
