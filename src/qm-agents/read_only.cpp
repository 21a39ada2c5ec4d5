/*
 * Decides whether one program invocation only reads, from the program's name and, for many
 * programs, its subcommand and arguments. Names map either to a predicate in rules(), which sees
 * the arguments and the operand found by operand_of, or to a list of allowed operands in
 * operand_lists(). classify_program_args consults rules() first, then operand_lists(), and refuses
 * any name found in neither. Both tables are built once, on first use, as function-local statics.
 * reads_whatever_the_arguments answers true only for names whose predicate is `always`.
 */
#include "qm-agents/read_only.hpp"

#include <string_view>
#include <unordered_map>
#include <vector>

namespace qm::agents {
namespace {

using Rule = bool (*)(WordSpan args, std::string_view op);

// The marker predicate: reads_whatever_the_arguments compares rule pointers against this one, so a
// name mapped here counts as reading with any arguments.
bool always(WordSpan, std::string_view) { return true; }

// Fails the whole call when any argument that is_short_cluster accepts has an 'o' anywhere in it,
// so a clustered "-ro" is refused just like the bare option.
bool no_short_cluster_with_o(WordSpan args) {
  for (const auto& a : args) {
    if (is_short_cluster(a) && a.find('o') != std::string::npos) return false;
  }
  return true;
}

// The operand must be a listed query subcommand, and even then -y or --yes refuses it: "apt show
// x" passes, "apt install x" and "dnf check-update -y" fail.
bool apt_like(WordSpan args, std::string_view op) {
  return is_one_of(op, {"list", "show", "info", "search", "policy", "depends", "history", "madison", "rev-list",
                        "provides", "rdepends", "changelog", "check-update"}) &&
         !arg_is_option(args, {"-y", "--yes"});
}

// "npm config get x" passes on its operand; "npm config set x" has the same operand and fails
// because of the "set" argument.
bool npm_like(WordSpan args, std::string_view op) {
  return is_one_of(op, {"ls", "bin", "list", "view", "info", "root", "prefix", "config", "outdated"}) &&
         !arg_is(args, {"set", "delete", "edit"});
}

// A query is required, either a switch beginning with "-q" (as in "-qa" or "-qi") or "--query",
// and any erase option refuses the call even then.
bool rpm(WordSpan args, std::string_view) {
  return (arg_begins_with(args, {"-q"}) || arg_is(args, {"--query"})) && !arg_is_option(args, {"--erase", "-e"});
}

// status always passes, kargs passes only without an editing option, and db needs version, list or
// diff with no editing option; every other operand fails.
bool rpm_ostree(WordSpan args, std::string_view op) {
  auto changes = [&] {
    return arg_is_option(args,
                         {"--append", "--delete", "--replace", "--editor", "--append-if-missing", "--delete-if-present"});
  };
  if (op == "status") return true;
  if (op == "kargs") return !changes();
  if (op == "db") return !changes() && arg_is(args, {"version", "list", "diff"});
  return false;
}

// Passes only when one of the listed query switches appears, so "dpkg -i pkg.deb" has none and
// fails.
bool dpkg(WordSpan args, std::string_view) {
  return arg_is(args, {"-l", "-s", "-L", "-S", "-p", "-V", "--list", "--status", "--search", "--verify", "--listfiles",
                       "--print-avail", "--get-selections"});
}

// Needs exactly one argument: "python3 --version" passes, while a bare "python3" (no arguments)
// and "python3 -V x.py" (two) both fail.
bool version_only(WordSpan args, std::string_view) {
  return args.size() == 1 && is_one_of(args[0], {"--version", "-V", "-v", "version"});
}

bool quellmark(WordSpan args, std::string_view) {
  return arg_is(args, {"-V", "-h", "--status", "--doctor", "--version", "--help"});
}

// These two options name a program for rg to run; the check is by option prefix rather than by
// exact word.
bool rg(WordSpan args, std::string_view) { return !arg_begins_with_option(args, {"--pre", "--hostname-bin"}); }

// Any changing verb anywhere in the arguments refuses the call before the netns check runs.
bool ip(WordSpan args, std::string_view) {
  if (arg_is(args, {"add", "del", "delete", "set", "flush", "change", "replace", "append", "up", "down", "monitor"})) {
    return false;
  }
  for (const auto& a : args) {
    // Any argument starting with "netns" refuses the call, "ip netns exec ..." among them.
    if (a.size() >= 5 && a.starts_with("netns")) return false;
  }
  return true;
}

bool find(WordSpan args, std::string_view) {
  // -fprint0 writes a file like -fprint does.
  return !arg_is(args, {"-delete", "-exec", "-execdir", "-ok", "-okdir", "-fprint", "-fprintf", "-fls", "-fprint0"});
}

bool sort(WordSpan args, std::string_view) {
  return !arg_begins_with_option(args, {"--output", "--compress-program"}) && no_short_cluster_with_o(args);
}

bool tree(WordSpan args, std::string_view) {
  return !arg_begins_with_option(args, {"--output"}) && no_short_cluster_with_o(args);
}

// Counts the words that are not options: a second operand is where uniq writes its output, so
// "uniq a.txt" passes and "uniq a.txt b.txt" (count 2) fails. An empty word counts as an operand,
// and a bare "-" does not.
bool uniq(WordSpan args, std::string_view) {
  int files = 0;
  for (const auto& a : args) {
    if (a.empty() || a.front() != '-') ++files;
  }
  return files <= 1;
}

// After -s and --set are refused, every argument must begin with '-' or '+': "date +%F" passes,
// while any bare operand or empty word fails.
bool date(WordSpan args, std::string_view) {
  if (arg_begins_with_option(args, {"-s", "--set"})) return false;
  for (const auto& a : args) {
    if (a.empty() || (a.front() != '-' && a.front() != '+')) return false;
  }
  return true;
}

// Only options may appear, and -F or --file in any spelling fails; an operand fails too. With no
// arguments the loop never runs and the call passes.
bool hostname(WordSpan args, std::string_view) {
  for (const auto& a : args) {
    if (a.empty() || a.front() != '-' || a.starts_with("-F") || a == "--file" || is_long_option(a, "--file")) return false;
  }
  return true;
}

bool printenv(WordSpan args, std::string_view) { return !args.empty(); }

bool xprop(WordSpan args, std::string_view) { return !arg_is(args, {"-set", "-remove", "-f"}); }

// Every argument must be a listed query switch; with no arguments the call passes.
bool xrandr(WordSpan args, std::string_view) {
  for (const auto& a : args) {
    if (!is_one_of(a, {"-q", "--query", "--current", "--verbose", "--version", "--listmonitors", "--listproviders",
                       "--listactivemonitors"})) {
      return false;
    }
  }
  return true;
}

bool brightnessctl(WordSpan args, std::string_view) {
  // At least one reading word is required first; then any word starting with "set", the word "s",
  // or a value containing '%' refuses the call, so "brightnessctl get" passes and "brightnessctl g
  // 50%" fails.
  if (!arg_is(args, {"g", "i", "m", "-l", "get", "max", "info"})) return false;
  for (const auto& a : args) {
    if (a.starts_with("set") || a == "s" || a.find('%') != std::string::npos) return false;
  }
  return true;
}

// Every word that is not an option must be in the vocabulary, and at least one such word must
// appear. "nmcli -f NAME con show" passes, "nmcli con up x" fails on "up", and "nmcli -t" fails
// because nothing was collected.
bool nmcli(WordSpan args, std::string_view) {
  if (args.empty()) return false;
  bool collected = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (is_one_of(a, {"-f", "--fields", "-g", "--get-values", "-m", "--mode", "-c", "--colors", "-e", "--escape",
                      "-w", "--wait"})) {
      // Skips the option's value, so a field list such as "NAME,UUID" is not checked against the
      // vocabulary; when the option is the last word, the jump ends the loop.
      ++i;
      continue;
    }
    if (!a.empty() && a.front() == '-') continue;
    if (!is_one_of(a, {"device", "dev", "d", "connection", "con", "c", "general", "g", "radio", "r", "networking",
                       "n", "status", "show", "list", "wifi", "w", "active", "primary"})) {
      return false;
    }
    collected = true;
  }
  return collected;
}

bool git(WordSpan args, std::string_view op) {
  // These make a reading subcommand write a file or run a program of the caller's choosing.
  for (const auto& a : args) {
    // A prefix test, so both "-O" and "-Oless" refuse the call.
    if (a.starts_with("-O")) return false;
    static constexpr std::string_view kRunsOrWrites[] = {"--output",      "--open-files-in-pager", "--ext-diff",
                                                         "--upload-pack", "--receive-pack",        "--exec",
                                                         "--config-env",  "--textconv"};
    for (std::string_view o : kRunsOrWrites) {
      // starts_with also catches longer spellings: "--exec-path" and "--output=x" both fail here.
      if (a.starts_with(o) || is_long_option(a, o)) return false;
    }
  }
  // ls-remote's -u names the program to run on the other side.
  if (op == "ls-remote" && arg_is(args, {"-u"})) return false;
  if (is_one_of(op, {"log", "diff", "show", "grep", "blame", "ls-files", "describe", "shortlog", "rev-list",
                     "cat-file", "rev-parse", "ls-remote", "status"})) {
    return true;
  }
  // args holds the subcommand word too (the branch case below looks for "branch" in it), so a size
  // of one is a bare "git tag", which lists.
  if (op == "tag") return arg_is(args, {"-l", "--list"}) || args.size() == 1;
  if (op == "worktree") return arg_is(args, {"list"});
  if (op == "remote") return !arg_is(args, {"add", "remove", "rm", "rename", "set-url", "prune", "update"});
  if (op == "config") return arg_is(args, {"--get", "--get-all", "--list", "-l", "--get-regexp"});
  if (op == "reflog") return !arg_is(args, {"expire", "delete"});
  // After the changing options are refused, a non-option word after "branch" names a branch to
  // create unless a listing switch is present: "git branch" passes, "git branch new" fails, "git
  // branch -l 'f*'" passes.
  if (op == "branch") {
    if (arg_is_option(args, {"-d", "-D", "-m", "-M", "-c", "-C", "--delete", "--move", "--copy", "--set-upstream-to",
                             "-u", "--unset-upstream"})) {
      return false;
    }
    bool names_a_branch = false;
    bool seen_branch = false;
    for (const auto& a : args) {
      if (seen_branch && (a.empty() || a.front() != '-')) names_a_branch = true;
      if (a == "branch") seen_branch = true;
    }
    return !names_a_branch || arg_is(args, {"-l", "--list", "--contains", "--merged", "--no-merged", "--points-at"});
  }
  return false;
}

// The keys are views of string literals, so they stay valid for the table's static lifetime.
const std::unordered_map<std::string_view, Rule, NameHash>& rules() {
  static const auto table = [] {
    std::unordered_map<std::string_view, Rule, NameHash> t;
    for (auto n : {"[",        "ls",       "id",        "df",         "du",          "ps",           "ss",
                   "wc",       "tr",       "cat",       "pwd",        "cut",         "tty",          "cmp",
                   "seq",      "head",     "tail",      "echo",       "true",        "free",         "lsof",
                   "grep",     "stat",     "file",      "type",       "arch",        "diff",         "test",
                   "false",    "uname",    "pgrep",     "lsblk",      "lscpu",       "lsusb",        "lspci",
                   "lsmod",    "egrep",    "fgrep",     "which",      "nproc",       "sleep",        "printf",
                   "whoami",   "uptime",   "locale",    "getent",     "groups",      "md5sum",       "whereis",
                   "dirname",  "sha1sum",  "glxinfo",   "readlink",   "realpath",    "basename",     "xdpyinfo",
                   "xwininfo", "apt-file", "sha256sum", "apt-cache",  "vulkaninfo",  "lsb_release",  "xdg-user-dir"}) {
      t.emplace(n, always);
    }
    for (auto n : {"apt", "apt-get", "dnf", "yum"}) t.emplace(n, apt_like);
    for (auto n : {"npm", "pnpm", "yarn"}) t.emplace(n, npm_like);
    for (auto n : {"go", "gcc", "node", "java", "make", "cargo", "rustc", "clang", "python", "python3"}) {
      t.emplace(n, version_only);
    }
    t.emplace("rpm", rpm);
    t.emplace("rpm-ostree", rpm_ostree);
    t.emplace("dpkg", dpkg);
    t.emplace("quellmark", quellmark);
    t.emplace("rg", rg);
    t.emplace("ip", ip);
    t.emplace("find", find);
    t.emplace("sort", sort);
    t.emplace("tree", tree);
    t.emplace("uniq", uniq);
    t.emplace("date", date);
    t.emplace("hostname", hostname);
    t.emplace("printenv", printenv);
    t.emplace("xprop", xprop);
    t.emplace("xrandr", xrandr);
    t.emplace("brightnessctl", brightnessctl);
    t.emplace("nmcli", nmcli);
    t.emplace("git", git);
    return t;
  }();
  return table;
}

// Maps a name to the operands that only read. An empty entry allows calling the program with no
// subcommand, and an entry starting with '-' is matched as a switch; classify_program_args handles
// both.
const std::unordered_map<std::string_view, std::vector<std::string_view>, NameHash>& operand_lists() {
  static const std::unordered_map<std::string_view, std::vector<std::string_view>, NameHash> table = {
      {"docker", {"ps", "top", "logs", "info", "port", "diff", "stats", "images", "search", "inspect", "version",
                  "history"}},
      {"podman", {"ps", "top", "logs", "info", "port", "diff", "stats", "images", "search", "inspect", "version",
                  "history"}},
      {"systemctl", {"cat", "show", "status", "is-active", "is-failed", "is-enabled", "list-units", "list-timers",
                     "get-default", "list-sockets", "list-unit-files", "is-system-running", "list-dependencies"}},
      {"timedatectl", {"", "show", "status", "show-timesync", "list-timezones", "timesync-status"}},
      {"localectl", {"", "status", "list-locales", "list-keymaps", "list-x11-keymap-models",
                     "list-x11-keymap-layouts", "list-x11-keymap-options", "list-x11-keymap-variants"}},
      {"resolvectl", {"", "query", "status", "service", "statistics", "show-cache", "show-server-state"}},
      {"loginctl", {"", "status", "show-user", "show-seat", "list-users", "list-seats", "user-status", "seat-status",
                    "show-session", "list-sessions", "session-status"}},
      {"gsettings", {"get", "range", "describe", "list-keys", "list-schemas", "list-children", "list-recursively",
                     "list-relocatable-schemas"}},
      {"busctl", {"list", "tree", "status", "introspect", "get-property"}},
      {"amixer", {"", "get", "sget", "contents", "scontents"}},
      {"pactl", {"list", "info", "stat", "help", "--version", "get-sink-mute", "get-sink-volume", "get-source-mute",
                 "get-default-sink", "get-source-volume", "get-default-source"}},
      {"wpctl", {"help", "status", "--help", "inspect", "get-volume"}},
      {"bluetoothctl", {"show", "info", "list", "devices", "paired-devices"}},
      {"flatpak", {"ps", "list", "info", "search", "remotes", "history", "remote-ls", "documents", "permissions"}},
      {"snap", {"list", "info", "find", "version"}},
      {"dconf", {"read", "list", "dump"}},
      {"pip", {"list", "check", "freeze"}},
      {"pip3", {"list", "check", "freeze"}},
      {"xdg-settings", {"get"}},
      {"xdg-mime", {"query"}},
      {"toolbox", {"ls", "list"}},
      {"distrobox", {"ls", "list"}},
      {"qm-desktop", {"doctor", "context"}},
      {"kelvane", {"ports", "tasks", "health", "schema", "status", "projects", "services", "decisions", "templates"}},
  };
  return table;
}

}  // namespace

bool reads_whatever_the_arguments(std::string_view name) {
  auto it = rules().find(name);
  // Compares function pointers: a name with its own rule, or one found only in operand_lists,
  // gives false.
  return it != rules().end() && it->second == always;
}

bool classify_program_args(WordSpan stripped) {
  if (stripped.empty()) return false;
  std::string_view name = program_name(stripped);
  // No name in either table is longer than 13 bytes, so anything past 16 bytes is refused before
  // any lookup.
  if (name.size() > 16) return false;
  WordSpan args = args_of(stripped);
  std::string_view op = operand_of(args);
  // The rule wins over operand_lists() for any name in both; an unknown name falls through both
  // tables and is refused.
  if (auto it = rules().find(name); it != rules().end()) return it->second(args, op);
  if (auto it = operand_lists().find(name); it != operand_lists().end()) {
    // "" stands for no subcommand. A listed switch ("--version") never is an operand: it counts
    // when no subcommand is given and the switch is.
    for (auto listed : it->second) {
      bool is_switch = !listed.empty() && listed.front() == '-';
      // "pactl --version" passes through the switch branch when there is no operand, and a bare
      // "timedatectl" passes because its "" entry equals the empty op.
      if (is_switch ? op.empty() && arg_is(args, {listed}) : listed == op) return true;
    }
    return false;
  }
  return false;
}

}  // namespace qm::agents
