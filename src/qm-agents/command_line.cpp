#include "qm-agents/command_line.hpp"

#include <span>
#include <unordered_map>
#include <array>
#include <cstdint>

#include "qm-agents/command_tokens.hpp"
#include "qm-agents/inline_code.hpp"
#include "qm-agents/program_rules.hpp"
#include "qm-agents/read_only.hpp"
#include "qm-agents/shell_words.hpp"
#include "qm-agents/unicode_text.hpp"
#include "qm-agents/write_path.hpp"
#include "qm-agents/written_files.hpp"
#include "qm-base/ascii.hpp"

namespace qm::agents {
namespace {

// Commands nested deeper than this (sh -c inside eval inside xargs ...) are not read further:
// each level reads its text again, so the limit keeps the reading linear. What hides that deep
// cannot be shown to the person who answers, so it counts as code from elsewhere.
constexpr int kMaxDepth = 4;
constexpr RiskReason kTooDeep = RiskReason::runs_downloaded_code;

// What a reading found besides a reason: code it cannot read, a program started elsewhere.
struct Flags {
  bool opaque = false;
  bool outside = false;
};

// The programs the rules below follow more closely, by what they look at; one look-up per stage
// rules out every other program.
enum Special : unsigned {
  kWritesFiles = 1u << 0,    // names files it writes on its command line
  kInstalls = 1u << 1,       // installs packages or files it is given
  kLooksUp = 1u << 2,        // resolves or reaches a host name
  kElsewhere = 1u << 3,      // has another process start a program
  kProgramOption = 1u << 4,  // takes a program or command line as an option's value
  kRunsText = 1u << 5,       // runs a command line or code it is given (trap, alias, sed, editors)
  kChangesFolder = 1u << 6,  // cd, pushd
  kDeclares = 1u << 7,       // export and its kin, which set variables
  kSearches = 1u << 8,       // prints the lines that match a pattern
  kUnknown = 1u << 31,       // not looked up yet
};

unsigned special_of(std::string_view name) {
  static const auto table = [] {
    std::unordered_map<std::string_view, unsigned, NameHash> t;
    auto add = [&t](Names names, unsigned bit) {
      for (auto n : names) t[n] |= bit;
    };
    add({"sort", "uniq", "tee", "sponge", "ed", "red", "ex", "vim", "vi", "nvim", "view", "gvim", "nano", "emacs",
         "cp", "mv", "install", "ln", "rsync", "dd", "sed", "gsed", "perl", "openssl", "tar", "bsdtar", "unzip", "xxd",
         "script", "patch", "curl", "wget", "aria2c", "axel"},
        kWritesFiles);
    add({"pip", "pip3", "pipx", "uv", "npm", "pnpm", "yarn", "bun", "gem", "cargo", "npx", "pnpx", "bunx", "uvx",
         "dpkg", "apt", "apt-get", "rpm", "dnf", "yum", "zypper", "snap", "flatpak", "easy_install"},
        kInstalls);
    add({"nslookup", "dig", "host", "drill", "kdig", "ping", "ping6", "traceroute", "tracepath", "whois", "getent",
         "resolvectl", "systemd-resolve", "arping", "mtr"},
        kLooksUp);
    add({"tmux", "screen", "systemctl", "gnome-terminal", "kgx", "xfce4-terminal", "flatpak-spawn", "gtk-launch",
         "emacsclient", "kitty", "wezterm", "kstart", "kstart5", "at", "batch", "systemd-run", "gio"},
        kElsewhere);
    add({"sort", "tar", "bsdtar", "gtar", "zip", "man", "rsync", "mysql", "less"}, kProgramOption);
    add({"trap", "alias", "sed", "gsed", "vim", "vi", "nvim", "ex", "view", "gvim", "evim", "vimdiff", "rvim", "emacs",
         "expect", "tclsh", "wish"},
        kRunsText);
    add({"cd", "pushd"}, kChangesFolder);
    add({"export", "declare", "typeset", "local", "readonly"}, kDeclares);
    add({"grep", "egrep", "fgrep", "zgrep", "rg", "ag", "ack"}, kSearches);
    return t;
  }();
  // As for the wrappers: the first byte and the length rule out most names at once.
  static const auto lengths = [] {
    std::array<std::uint32_t, 256> l{};
    for (const auto& [n, bits] : table) l[static_cast<unsigned char>(n.front())] |= std::uint32_t{1} << n.size();
    return l;
  }();
  if (name.empty() || name.size() >= 32 || !((lengths[static_cast<unsigned char>(name.front())] >> name.size()) & 1)) {
    return 0;
  }
  auto it = table.find(name);
  return it == table.end() ? 0 : it->second;
}

// The options of a program that runs another program after them.
struct OptionTable {
  std::string_view shorts;                  // short options that take a value
  std::span<const std::string_view> longs;  // long options that take a value, without "--"
  std::size_t fixed = 0;                    // operands before the program (timeout's duration)
  bool splits = false;                      // -S / --split-string give a command line (env)
};

constexpr std::string_view kEnvLongs[] = {"unset", "chdir", "split-string"};
constexpr std::string_view kTimeLongs[] = {"format", "output"};
constexpr std::string_view kNiceLongs[] = {"adjustment"};
constexpr std::string_view kIoniceLongs[] = {"class", "classdata", "pid", "pgid", "uid"};
constexpr std::string_view kStdbufLongs[] = {"input", "output", "error"};
constexpr std::string_view kTimeoutLongs[] = {"kill-after", "signal"};

constexpr std::string_view kXargsLongs[] = {"arg-file",  "delimiter", "max-args",         "max-procs",
                                            "max-chars", "max-lines", "process-slot-var"};
constexpr std::string_view kWatchLongs[] = {"interval", "equexit", "shotsdir"};
constexpr std::string_view kParallelLongs[] = {
    "arg-file", "colsep",   "delimiter", "jobs",     "max-lines", "max-args", "max-replace-args", "max-procs",
    "sshlogin", "sshloginfile", "slf",   "max-chars", "tmpdir",   "joblog",   "results",          "workdir",
    "wd",       "timeout",  "delay",     "retries",  "halt",      "memfree",  "load",             "tagstring",
    "basefile", "bf",       "return",    "transferfile", "env",   "eof",      "replace",          "tag-string"};

constexpr std::string_view kNumactlLongs[] = {"interleave", "membind", "cpunodebind", "physcpubind", "preferred"};
constexpr std::string_view kStraceLongs[] = {"output", "trace", "signal", "attach", "user", "env", "string-limit"};
constexpr std::string_view kXvfbLongs[] = {"server-num", "server-args", "auth-file", "error-file", "xauth-protocol"};
constexpr std::string_view kSystemdRunLongs[] = {"property", "setenv", "unit", "machine", "host", "slice",
                                                 "description", "uid", "gid", "nice", "working-directory"};
constexpr std::string_view kFlockLongs[] = {"timeout", "wait", "conflict-exit-code"};

const OptionTable* wrapper_options(std::string_view name) {
  static constexpr OptionTable kEnv{"uCS", kEnvLongs, 0, true};
  static constexpr OptionTable kTime{"fo", kTimeLongs};
  static constexpr OptionTable kNice{"n", kNiceLongs};
  static constexpr OptionTable kExec{"a", {}};
  static constexpr OptionTable kPlain{"", {}};
  static constexpr OptionTable kIonice{"cnpPtu", kIoniceLongs};
  static constexpr OptionTable kStdbuf{"ioe", kStdbufLongs};
  static constexpr OptionTable kTimeout{"ks", kTimeoutLongs, 1};
  // Further programs that run the command after their options: the mask or priority they take
  // first is a fixed operand.
  static constexpr OptionTable kOneOperand{"", {}, 1};
  static constexpr OptionTable kChrt{"TPD", {}, 1};
  static constexpr OptionTable kNumactl{"imNCpP", kNumactlLongs};
  static constexpr OptionTable kStrace{"abeEIoOpPsSuUX", kStraceLongs};
  static constexpr OptionTable kXvfb{"nsfep", kXvfbLongs};
  static constexpr OptionTable kSystemdRun{"pEuMH", kSystemdRunLongs};
  static constexpr OptionTable kProxy{"f", {}};
  static constexpr OptionTable kNsenter{"tSGwr", {}};
  struct Entry {
    std::string_view name;
    const OptionTable* table;
  };
  static constexpr Entry kTables[] = {
      {"env", &kEnv},
      {"time", &kTime},
      {"nice", &kNice},
      {"exec", &kExec},
      {"nohup", &kPlain},
      {"setsid", &kPlain},
      {"command", &kPlain},
      {"ionice", &kIonice},
      {"stdbuf", &kStdbuf},
      {"timeout", &kTimeout},
      {"busybox", &kPlain},
      {"toybox", &kPlain},
      {"unshare", &kPlain},
      {"setpriv", &kPlain},
      {"eatmydata", &kPlain},
      {"fakeroot", &kPlain},
      {"catchsegv", &kPlain},
      {"dbus-run-session", &kPlain},
      {"systemd-inhibit", &kPlain},
      {"torsocks", &kPlain},
      {"valgrind", &kPlain},
      {"firejail", &kPlain},
      {"caffeinate", &kPlain},
      {"ltrace", &kPlain},
      {"taskset", &kOneOperand},
      {"chroot", &kOneOperand},
      {"chrt", &kChrt},
      {"numactl", &kNumactl},
      {"strace", &kStrace},
      {"xvfb-run", &kXvfb},
      {"systemd-run", &kSystemdRun},
      {"proxychains", &kProxy},
      {"proxychains4", &kProxy},
      {"nsenter", &kNsenter},
      {"builtin", &kPlain},
      {"coproc", &kPlain},
      {"unbuffer", &kPlain},
      // the shell's own words before a command
      {"if", &kPlain},
      {"then", &kPlain},
      {"else", &kPlain},
      {"elif", &kPlain},
      {"do", &kPlain},
      {"while", &kPlain},
      {"until", &kPlain},
      {"!", &kPlain},
  };
  // Most program names are no wrapper: their first byte and length rule them out at once.
  static constexpr auto kLengths = [] {
    std::array<std::uint32_t, 256> t{};
    for (const auto& e : kTables) t[static_cast<unsigned char>(e.name.front())] |= std::uint32_t{1} << e.name.size();
    return t;
  }();
  if (name.empty() || name.size() >= 32 || !((kLengths[static_cast<unsigned char>(name.front())] >> name.size()) & 1)) {
    return nullptr;
  }
  for (const auto& e : kTables) {
    if (e.name == name) return e.table;
  }
  return nullptr;
}

// Programs that run the command made of their remaining words.
const OptionTable* runner_options(std::string_view name) {
  static constexpr OptionTable kXargs{"adEILnPs", kXargsLongs};
  static constexpr OptionTable kWatch{"nqs", kWatchLongs};
  static constexpr OptionTable kParallel{"aCdEIjLnNPSs", kParallelLongs};
  static constexpr OptionTable kFlock{"wE", kFlockLongs, 1};
  static constexpr OptionTable kSg{"", {}, 1};
  if (name == "xargs") return &kXargs;
  if (name == "flock") return &kFlock;
  if (name == "sg") return &kSg;
  if (name == "watch") return &kWatch;
  if (name == "parallel") return &kParallel;
  return nullptr;
}

bool in(std::span<const std::string_view> list, std::string_view w) {
  for (auto l : list) {
    if (l == w) return true;
  }
  return false;
}

// Skips the options of a wrapper from word i; gives the index of the first word after them.
// When split is given, the value of env's -S / --split-string is stored there.
std::size_t skip_options(WordSpan w, std::size_t i, const OptionTable& table,
                         std::optional<std::string_view>* split = nullptr) {
  const std::size_t n = w.size();
  while (i < n) {
    std::string_view word = w[i];
    if (word.empty() || word.front() != '-') break;
    if (word == "--") return i + 1;
    if (word.starts_with("--")) {
      std::string_view body = word.substr(2);
      auto eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      // getopt takes any unambiguous prefix of a long option's name.
      for (auto l : table.longs) {
        if (!name.empty() && l.starts_with(name)) {
          name = l;
          break;
        }
      }
      if (!in(table.longs, name)) {
        ++i;
        continue;
      }
      if (split && table.splits && !*split && name == "split-string") {
        if (eq != std::string_view::npos) {
          *split = body.substr(eq + 1);
        } else if (i + 1 < n) {
          *split = std::string_view(w[i + 1]);
        }
      }
      i += eq != std::string_view::npos ? 1 : 2;
      continue;
    }
    std::size_t take = 1;
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (table.shorts.find(word[k]) == std::string_view::npos) continue;
      bool last = k + 1 == word.size();
      take = last ? 2 : 1;
      if (split && table.splits && !*split && word[k] == 'S') {
        if (!last) {
          *split = word.substr(k + 1);
        } else if (i + 1 < n) {
          *split = std::string_view(w[i + 1]);
        }
      }
      break;
    }
    i += take;
  }
  return std::min(i, n);
}

bool is_env_assignment(std::string_view w) noexcept {
  auto eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (std::size_t k = 0; k < eq; ++k) {
    char c = w[k];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Where the real program starts, and the command line that env -S was given with the words
// env runs after it.
struct WrapperWalk {
  std::size_t program_at = 0;
  std::optional<std::string> split_command;
};

WrapperWalk walk_wrappers(WordSpan argv) {
  WrapperWalk walk;
  std::size_t i = 0;
  const std::size_t n = argv.size();
  while (i < n) {
    std::string_view w = argv[i];
    if (is_env_assignment(w)) {
      ++i;
      continue;
    }
    std::string_view name = base_name(w);
    const OptionTable* table = wrapper_options(name);
    if (table == nullptr) break;
    if (name == "command" && !(i + 1 < n && argv[i + 1] != "-v" && argv[i + 1] != "-V")) break;
    std::optional<std::string_view> split;
    i = skip_options(argv, i + 1, *table, walk.split_command ? nullptr : &split);
    if (split) {
      // env splits the value into words and runs them with the words after its options.
      std::string command(*split);
      for (std::size_t k = i; k < n; ++k) {
        command += ' ';
        command += shell_quoted(argv[k]);
      }
      walk.split_command = std::move(command);
    }
    i += std::min(table->fixed, n - i);
  }
  walk.program_at = i;
  return walk;
}

constexpr std::string_view kDownloaders[] = {"curl", "wget", "http", "https", "xh", "fetch"};

bool word_downloads(std::string_view w) {
  std::size_t lead = 0;
  while (lead < w.size() && (w[lead] == '$' || w[lead] == '(' || w[lead] == '`')) ++lead;
  std::string_view base = base_name(w.substr(lead));
  for (auto d : kDownloaders) {
    if (base == d) return true;
  }
  // "$(curl ", "(curl " or "`curl " anywhere in the word.
  for (std::size_t k = 0; k < w.size(); ++k) {
    if (w[k] != '(' && w[k] != '`') continue;
    std::string_view rest = w.substr(k + 1);
    for (auto d : kDownloaders) {
      if (rest.size() > d.size() && rest.starts_with(d) && rest[d.size()] == ' ') return true;
    }
  }
  return false;
}

CommandRisk classify_at(std::string_view text, int depth, Flags& flags);
// special: the program's entry of special_of, when the caller has it.
std::optional<RiskReason> classify_argv_at(WordSpan argv, int depth, Flags& flags, unsigned special = kUnknown);

// The reason of a nested command line; its flags join the caller's.
std::optional<RiskReason> inner_reason(std::string_view text, int depth, Flags& flags) {
  return classify_at(text, depth + 1, flags).reason;
}

std::optional<RiskReason> split_string_reason(WordSpan argv, int depth, Flags& flags) {
  auto walk = walk_wrappers(argv);
  if (!walk.split_command) return std::nullopt;
  return inner_reason(*walk.split_command, depth, flags);
}

constexpr std::string_view kShells[] = {"sh", "bash", "dash", "zsh", "ksh", "fish", "csh", "tcsh", "ash", "mksh", "yash"};

bool is_shell(std::string_view name) {
  for (auto sh : kShells) {
    if (name == sh) return true;
  }
  return false;
}

// A name with unknown parts read as the first of the given names it could be.
template <class List>
std::string_view could_be_one_of(std::string_view name, const List& list) {
  if (!has_unknown(name) || wholly_unknown(name)) return {};
  for (std::string_view n : list) {
    if (could_equal(name, n)) return n;
  }
  return {};
}

// Code whose text is known only when the line runs: the output of a command, a variable.
bool code_unknown(std::string_view code) {
  return code.find(kAnyOutput) != std::string_view::npos || code.find(kAnyText) != std::string_view::npos;
}

constexpr std::string_view kAwks[] = {"awk", "gawk", "mawk", "nawk"};

// Calls by which a script of one line runs a command of the system.
constexpr std::string_view kCommandCalls[] = {
    "system(", "popen(",   "exec(",     "execsync(",  "spawn(",     "spawnsync(", "subprocess", "os.exec",
    "shell_exec(", "passthru(", "proc_open(", "os.execute", "io.popen", "child_process", "qx(", "qx{", "qx/",
    "%x(", "%x{", "|getline", "| getline", "print |", "printf |", "print|", "printf|", "getruntime",
    "commands.get", "pty.spawn",
};

// The string literals of a script of one line, each read as a command line; a script that runs
// commands but whose commands are not literals runs code that cannot be read.
// backquotes: the language runs a command written between backquotes (perl, ruby, php).
std::optional<RiskReason> script_commands(std::string_view script, int depth, bool backquotes, Flags& flags) {
  // The calls are ASCII names, so ASCII case is enough to find them.
  std::string lower = base::ascii_lower(script);
  bool runs = backquotes && contains(lower, "`");
  for (auto call : kCommandCalls) runs = runs || contains(lower, call);
  if (!runs) return std::nullopt;
  bool any_literal = false;
  for (std::size_t i = 0; i < script.size(); ++i) {
    char q = script[i];
    if (q != '"' && q != '\'' && !(backquotes && q == '`')) continue;
    std::size_t j = i + 1;
    while (j < script.size() && script[j] != q) j += script[j] == '\\' ? 2 : 1;
    if (j > script.size()) j = script.size();
    any_literal = true;
    if (depth + 1 <= kMaxDepth) {
      if (auto r = inner_reason(script.substr(i + 1, j - i - 1), depth, flags)) return r;
    }
    i = j;
  }
  if (!any_literal) return RiskReason::runs_downloaded_code;
  return std::nullopt;
}

// The option of a program that gives it a command line to run (script -c, flock -c, sg -c).
bool takes_command_option(std::string_view name) {
  return name == "script" || name == "flock" || name == "sg" || name == "runuser";
}

// A value that names a program for another to run (a pager, a compressor, a filter): read as the
// command line it is; unless it is one of the plain helpers, it is code the line does not show.
std::optional<RiskReason> program_value(std::string_view value, int depth, Flags& flags) {
  if (!value.empty() && (value.front() == '!' || value.front() == '|')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  if (depth + 1 > kMaxDepth) return kTooDeep;
  CommandRisk inner = classify_at(value, depth + 1, flags);
  if (inner.reason) return inner.reason;
  std::string_view program = base_name(value.substr(0, value.find(' ')));
  if (!inner.read_only && !is_one_of(program, {"less", "more", "most", "gzip", "gunzip", "bzip2", "xz", "zstd",
                                               "lz4", "pigz", "pbzip2", "lzma", "lzip", "lzop", "brotli", "true",
                                               ":", "vim", "vi", "nvim", "nano", "emacs"})) {
    flags.opaque = true;
  }
  return std::nullopt;
}

// Options whose value is a program or a command line another program runs.
struct ProgramOption {
  std::string_view program;
  std::string_view option;  // "--long" (prefixes count) or "-x"
};

constexpr ProgramOption kProgramOptions[] = {
    {"sort", "--compress-program"}, {"tar", "--use-compress-program"}, {"tar", "-I"},
    {"tar", "--to-command"},        {"tar", "--info-script"},          {"tar", "--new-volume-script"},
    {"tar", "-F"},                  {"tar", "--rsh-command"},          {"zip", "-TT"},
    {"zip", "--unzip-command"},     {"man", "-P"},                     {"man", "--pager"},
    {"man", "-H"},                  {"man", "--html"},                 {"rsync", "-e"},
    {"rsync", "--rsh"},             {"mysql", "--pager"},              {"less", "+"},
};

std::optional<RiskReason> program_options(std::string_view name, WordSpan args, int depth, Flags& flags) {
  if (name == "bsdtar" || name == "gtar") name = "tar";
  for (const auto& po : kProgramOptions) {
    if (po.program != name) continue;
    for (std::size_t k = 0; k < args.size(); ++k) {
      std::string_view w = args[k];
      std::optional<std::string_view> value;
      if (po.option == "+") {
        if (w.starts_with("+")) value = w.substr(1);
      } else if (po.option.starts_with("--")) {
        if (is_long_option(w, po.option)) {
          auto eq = w.find('=');
          if (eq != std::string_view::npos) {
            value = w.substr(eq + 1);
          } else if (k + 1 < args.size()) {
            value = args[++k];
          }
        }
      } else if (w == po.option) {
        if (k + 1 < args.size()) value = args[++k];
      } else if (w.starts_with(po.option) && po.option.size() == 2) {
        value = w.substr(2);
      }
      if (!value) continue;
      // tar's checkpoint action names its command after "exec=".
      if (auto r = program_value(*value, depth, flags)) return r;
    }
  }
  if (name == "tar") {
    for (const auto& a : args) {
      auto at = a.find("exec=");
      if (is_long_option(a, "--checkpoint-action") && at != std::string::npos) {
        if (auto r = program_value(std::string_view(a).substr(at + 5), depth, flags)) return r;
      }
    }
  }
  return std::nullopt;
}

bool is_editor(std::string_view name) {
  return is_one_of(name, {"vim", "vi", "nvim", "ex", "view", "gvim", "evim", "vimdiff", "rvim"});
}

// An editor's commands given on its command line (vim -c, +cmd, --cmd): a shell escape is read
// through; any other command than moving and quitting is code the line does not show.
std::optional<RiskReason> editor_commands(WordSpan args, int depth, Flags& flags) {
  auto command = [&](std::string_view cmd) -> std::optional<RiskReason> {
    while (!cmd.empty() && (cmd.front() == ':' || cmd.front() == ' ')) cmd.remove_prefix(1);
    if (cmd.empty() || is_one_of(cmd, {"q", "q!", "qa", "qa!", "wq", "x", "set nu", "set number"})) return std::nullopt;
    bool digits = true;
    for (char c : cmd) digits = digits && c >= '0' && c <= '9';
    if (digits || cmd.front() == '/' || cmd.front() == '?') return std::nullopt;
    flags.opaque = true;
    auto bang = cmd.find('!');
    if (bang != std::string_view::npos && depth + 1 <= kMaxDepth) return inner_reason(cmd.substr(bang + 1), depth, flags);
    return std::nullopt;
  };
  for (std::size_t k = 0; k < args.size(); ++k) {
    std::string_view w = args[k];
    std::optional<std::string_view> cmd;
    if ((w == "-c" || w == "--cmd") && k + 1 < args.size()) {
      cmd = args[++k];
    } else if (w.starts_with("+")) {
      cmd = w.substr(1);
    } else if (is_one_of(w, {"-S", "-s", "-u", "-es", "-Es"}) || w.starts_with("--startuptime")) {
      flags.opaque = true;
      continue;
    }
    if (cmd) {
      if (auto r = command(*cmd)) return r;
    }
  }
  return std::nullopt;
}

// tmux subcommands that only look or attach to what runs already.
bool tmux_only_looks(std::string_view op) {
  return is_one_of(op, {"ls", "list-sessions", "list-windows", "lsw", "list-panes", "lsp",
                                      "list-clients", "lsc", "has-session", "has", "show-options", "show",
                                      "capture-pane", "capturep", "list-keys", "lsk", "info", "attach",
                                      "attach-session", "a", "at", "kill-session", "kill-window", "kill-pane",
                                      "kill-server"});
}

// Programs that have another process start the command they are given: each word that could be
// that command is read as a command line.
std::optional<RiskReason> started_elsewhere(std::string_view name, WordSpan argv, int depth, Flags& flags) {
  const WordSpan args = args_of(argv);
  auto read_each = [&](std::size_t from) -> std::optional<RiskReason> {
    if (depth + 1 > kMaxDepth) return kTooDeep;
    for (std::size_t k = from; k < args.size(); ++k) {
      if (!args[k].empty() && args[k].front() == '-') continue;
      if (auto r = inner_reason(args[k], depth, flags)) return r;
    }
    return std::nullopt;
  };
  if (name == "tmux") {
    std::size_t k = 0;
    while (k < args.size() && !args[k].empty() && args[k].front() == '-') {
      if (args[k] == "-V") return std::nullopt;
      k += is_one_of(args[k], {"-L", "-S", "-f", "-c", "-T"}) ? 2 : 1;
    }
    // tmux alone starts a server with a new session.
    if (k < args.size() && tmux_only_looks(args[k])) return std::nullopt;
    flags.outside = true;
    return read_each(k + 1);
  }
  if (name == "screen") {
    if (arg_is(args, {"-ls", "-list", "-v", "--version", "-r", "-R", "-x"}) && !arg_is(args, {"-X", "-dm", "-dmS"})) {
      return std::nullopt;
    }
    flags.outside = true;
    // The command follows screen's options, some of which take a value.
    std::size_t k = 0;
    while (k < args.size() && !args[k].empty() && args[k].front() == '-') {
      if (args[k] == "-X") return read_each(k + 1);
      k += is_one_of(args[k], {"-S", "-c", "-e", "-h", "-p", "-T", "-t", "-dmS", "-Logfile"}) ? 2 : 1;
    }
    if (k >= args.size()) return std::nullopt;
    WordSpan inner = args.subspan(k);
    if (auto r = classify_tool_args(inner, inner.subspan(walk_wrappers(inner).program_at))) return r;
    return classify_argv_at(inner, depth + 1, flags);
  }
  if (name == "systemctl") {
    if (arg_is(args, {"start", "restart", "reload-or-restart", "try-restart", "try-reload-or-restart", "isolate",
                      "set-environment", "import-environment", "edit", "daemon-reexec"})) {
      flags.outside = true;
    }
    return std::nullopt;
  }
  if (is_one_of(name, {"gnome-terminal", "kgx", "xfce4-terminal", "flatpak-spawn", "gtk-launch", "emacsclient",
                       "kitty", "wezterm", "kstart", "kstart5", "at", "batch", "systemd-run"})) {
    if (name == "kitty" && !arg_is(args, {"@"})) return std::nullopt;
    if (name == "wezterm" && !arg_is(args, {"cli"})) return std::nullopt;
    if (name == "flatpak-spawn" && !arg_is_option(args, {"--host"})) return std::nullopt;
    flags.outside = true;
    if (name == "emacsclient") {
      if (arg_is_option(args, {"-e", "--eval"})) flags.opaque = true;
      return std::nullopt;
    }
    if (name == "systemd-run") return std::nullopt;  // what it runs is read as the stage's program
    // The command after "--" (terminals, flatpak-spawn) or the words after the options.
    for (std::size_t k = 0; k < args.size(); ++k) {
      if (args[k] == "--" || args[k] == "-e" || args[k] == "-x") {
        WordSpan inner = args.subspan(k + 1);
        if (inner.empty()) return std::nullopt;
        if (auto r = classify_tool_args(inner, inner.subspan(walk_wrappers(inner).program_at))) return r;
        return classify_argv_at(inner, depth + 1, flags);
      }
    }
    return std::nullopt;
  }
  if (name == "gio" && operand_of(args) == "launch") flags.outside = true;
  return std::nullopt;
}

std::optional<RiskReason> classify_argv_at(WordSpan argv, int depth, Flags& flags, unsigned special) {
  std::string_view name = program_name(argv);
  const std::size_t n = argv.size();
  if (auto as = could_be_one_of(name, kShells); !as.empty()) name = as;
  if (name == "eval" || could_equal(name, "eval")) name = "eval";
  if (is_shell(name)) {
    // The -c switch, alone or in a cluster (-lc, -ec); a long option (--norc) is not it.
    for (std::size_t k = 1; k < n; ++k) {
      std::string_view w = argv[k];
      if (w.size() < 2 || w[0] != '-' || w[1] == '-' || w.find('c') == std::string_view::npos) continue;
      if (k + 1 < n) {
        if (code_unknown(argv[k + 1])) return RiskReason::runs_downloaded_code;
        return inner_reason(argv[k + 1], depth, flags);
      }
      return std::nullopt;
    }
    // A script read from a substitution: <(...) or a word built from a command's output.
    for (std::size_t k = 1; k < n; ++k) {
      if (argv[k].find(kAnyOutput) != std::string::npos) return RiskReason::runs_downloaded_code;
    }
    return std::nullopt;
  }
  if (name == "eval") {
    std::string joined;
    for (std::size_t k = 1; k < n; ++k) {
      if (k > 1) joined += ' ';
      joined += argv[k];
    }
    if (code_unknown(joined)) return RiskReason::runs_downloaded_code;
    return inner_reason(joined, depth, flags);
  }
  if (name == "source" || name == ".") {
    for (std::size_t k = 1; k < n; ++k) {
      if (argv[k].find(kAnyOutput) != std::string::npos) return RiskReason::runs_downloaded_code;
    }
    return std::nullopt;
  }
  if (special == kUnknown) special = special_of(name);
  // Command lines kept for later: a trap's handler, an alias's value.
  if (name == "trap" && n > 1 && !argv[1].starts_with("-")) {
    if (code_unknown(argv[1])) return RiskReason::runs_downloaded_code;
    return inner_reason(argv[1], depth, flags);
  }
  if (name == "alias") {
    for (std::size_t k = 1; k < n; ++k) {
      auto eq = argv[k].find('=');
      if (eq == std::string::npos) continue;
      std::string_view value = std::string_view(argv[k]).substr(eq + 1);
      if (code_unknown(value)) return RiskReason::runs_downloaded_code;
      if (auto r = inner_reason(value, depth, flags)) return r;
    }
    return std::nullopt;
  }
  if (is_interpreter(name) || name == "perl" || name == "luajit") {
    for (std::size_t k = 1; k < n; ++k) {
      if (argv[k].find(kAnyOutput) != std::string::npos) return RiskReason::runs_downloaded_code;
    }
    auto code = inline_code(name, args_of(argv));
    if (!code) {
      // Parts of the older reading: -r and eval as words.
      for (std::size_t k = 1; k + 1 < n; ++k) {
        if (is_one_of(argv[k], {"-r", "eval"})) code = argv[k + 1];
      }
    }
    if (!code) return std::nullopt;
    if (code_unknown(*code)) return RiskReason::runs_downloaded_code;
    if (auto r = script_commands(*code, depth, is_one_of(name, {"perl", "ruby", "php"}), flags)) return r;
    if (!plainly_harmless_code(*code)) flags.opaque = true;
    return std::nullopt;
  }
  if (is_one_of(name, {"awk", "gawk", "mawk", "nawk"}) || !could_be_one_of(name, kAwks).empty()) {
    // The program text is the first operand, after -F, -v and their values.
    for (std::size_t k = 1; k < n; ++k) {
      std::string_view w = argv[k];
      if (w == "-f" || is_long_option(w, "--file") || is_long_option(w, "--exec")) {
        flags.opaque = true;
        return std::nullopt;
      }
      if (w == "-F" || w == "-v") {
        ++k;
        continue;
      }
      if (!w.empty() && w.front() == '-') continue;
      if (code_unknown(w)) return RiskReason::runs_downloaded_code;
      if (auto r = scan_script_text(w)) return r;
      return script_commands(w, depth, false, flags);
    }
    return std::nullopt;
  }
  if ((special & kRunsText) && (name == "sed" || name == "gsed")) {
    SedCall call = read_sed_call(args_of(argv));
    if (call.from_file) flags.opaque = true;
    for (const auto& script : call.scripts) {
      SedScript read = read_sed_script(script);
      if (read.runs_unknown) flags.opaque = true;
      for (const auto& cmd : read.runs) {
        flags.opaque = true;
        if (code_unknown(cmd)) return RiskReason::runs_downloaded_code;
        if (auto r = inner_reason(cmd, depth, flags)) return r;
      }
    }
    return std::nullopt;
  }
  if ((special & kRunsText) && is_editor(name)) return editor_commands(args_of(argv), depth, flags);
  if ((special & kRunsText) && name == "emacs" &&
      arg_is_option(args_of(argv), {"--eval", "--batch", "-batch", "-l", "--load", "-f", "--funcall", "--script"})) {
    flags.opaque = true;
    return std::nullopt;
  }
  if ((special & kRunsText) && is_one_of(name, {"expect", "tclsh", "wish"}) && arg_is(args_of(argv), {"-c"})) {
    flags.opaque = true;
    return std::nullopt;
  }
  if (special & kProgramOption) {
    if (auto r = program_options(name, args_of(argv), depth, flags)) return r;
  }
  if (special & kElsewhere) {
    if (auto r = started_elsewhere(name, argv, depth, flags)) return r;
  }
  if (takes_command_option(name)) {
    for (std::size_t k = 1; k + 1 < n; ++k) {
      if (argv[k] == "-c" || is_long_option(argv[k], "--command")) {
        if (code_unknown(argv[k + 1])) return RiskReason::runs_downloaded_code;
        return inner_reason(argv[k + 1], depth, flags);
      }
    }
  }
  if (const OptionTable* table = runner_options(name)) {
    std::size_t k = skip_options(argv, 1, *table);
    k += std::min(table->fixed, n - std::min(k, n));
    if (k >= n) return std::nullopt;
    if (depth + 1 > kMaxDepth) return kTooDeep;
    WordSpan inner = argv.subspan(k);
    // A shell or interpreter whose code is the input's lines ({} or no code after -c) runs code
    // that is not in the line.
    {
      const WordSpan inner_stripped = inner.subspan(walk_wrappers(inner).program_at);
      const std::string_view inner_name = program_name(inner_stripped);
      if (is_shell(inner_name) || is_interpreter(inner_name)) {
        const WordSpan inner_args = args_of(inner_stripped);
        if (!inner_args.empty() && is_short_cluster(inner_args.back()) &&
            inner_args.back().find_first_of("ce") != std::string::npos) {
          flags.opaque = true;
        }
        for (const auto& a : inner_args) {
          if (contains(a, "{}")) flags.opaque = true;
        }
      }
    }
    // watch and parallel hand their words to a shell as one command line (parallel up to its
    // argument separators); watch -x runs them as they are.
    const bool shell_line = (name == "watch" && !arg_is_option(args_of(argv), {"-x", "--exec"})) || name == "parallel";
    if (shell_line) {
      std::string line;
      for (const auto& w : inner) {
        if (name == "parallel" && w.starts_with(":::")) break;
        if (!line.empty()) line += ' ';
        line += w;
      }
      if (code_unknown(line)) return RiskReason::runs_downloaded_code;
      return inner_reason(line, depth, flags);
    }
    if (auto r = classify_tool_args(inner, inner.subspan(walk_wrappers(inner).program_at))) return r;
    if (auto r = classify_argv_at(inner, depth + 1, flags)) return r;
    return split_string_reason(inner, depth + 1, flags);
  }
  return std::nullopt;
}

void append_stages(std::vector<Stage>& to, std::vector<Stage>&& from) {
  for (auto& s : from) to.push_back(std::move(s));
}

// Variables that make a program run code of the caller's choosing. Their values are paths or
// lists of options (a library, a start-up script, a hook folder) or command lines (a pager).
enum class Knob { none, path, command };

Knob program_knob(std::string_view assignment) {
  std::string_view var = assignment.substr(0, assignment.find('='));
  if (is_one_of(var, {"PAGER", "EDITOR", "VISUAL", "SUDO_EDITOR", "GIT_PAGER", "GIT_EDITOR", "GIT_SEQUENCE_EDITOR",
                      "GIT_EXTERNAL_DIFF", "GIT_SSH", "GIT_SSH_COMMAND", "GIT_PROXY_COMMAND", "GIT_ASKPASS",
                      "SSH_ASKPASS", "SUDO_ASKPASS", "MANPAGER", "SYSTEMD_PAGER", "SYSTEMD_EDITOR", "LESSOPEN",
                      "LESSCLOSE", "BROWSER", "PROMPT_COMMAND", "PS4", "GIT_DIFF_OPTS"})) {
    return Knob::command;
  }
  if (var.starts_with("GIT_")) {
    // git's variables that only name the author, trace output or similar run nothing.
    if (var.starts_with("GIT_AUTHOR_") || var.starts_with("GIT_COMMITTER_") || var.starts_with("GIT_TRACE") ||
        is_one_of(var, {"GIT_TERMINAL_PROMPT", "GIT_OPTIONAL_LOCKS", "GIT_FLUSH", "GIT_LITERAL_PATHSPECS",
                        "GIT_PROGRESS_DELAY", "GIT_ADVICE", "GIT_NO_REPLACE_OBJECTS", "GIT_REDACT_COOKIES"})) {
      return Knob::none;
    }
    return Knob::path;
  }
  if (is_one_of(var, {"LD_PRELOAD", "LD_AUDIT", "LD_LIBRARY_PATH", "BASH_ENV", "ENV", "NODE_OPTIONS", "NODE_PATH",
                      "PERL5OPT", "PERL5LIB", "PERLLIB", "PYTHONSTARTUP", "PYTHONPATH", "PYTHONHOME", "RUBYOPT",
                      "RUBYLIB", "GCONV_PATH", "LESSKEY", "ZDOTDIR", "XDG_CONFIG_HOME", "INPUTRC", "GIT_CONFIG"})) {
    return Knob::path;
  }
  if (var == "PATH") {
    // A folder searched before the system's own puts programs of its choice first.
    std::string_view value = assignment.substr(assignment.find('=') + 1);
    std::string_view first = value.substr(0, value.find(':'));
    if (first.empty() || first.starts_with("$PATH") || first.starts_with("${PATH") || first.front() == kAnyText ||
        first.starts_with("/usr/") || first.starts_with("/bin") || first.starts_with("/sbin") ||
        first == "/usr/bin") {
      return Knob::none;
    }
    return Knob::path;
  }
  return Knob::none;
}

// git options whose value is a command line git runs; key is set for -c's configuration key.
std::optional<std::string_view> git_program_value(WordSpan args, std::size_t& k, std::string_view& key) {
  std::string_view w = args[k];
  key = {};
  static constexpr std::string_view kOptions[] = {"--upload-pack", "--receive-pack", "--exec", "--open-files-in-pager",
                                                  "--config-env", "--extcmd", "--tree-filter", "--index-filter",
                                                  "--msg-filter", "--env-filter", "--commit-filter", "--parent-filter",
                                                  "--tag-name-filter"};
  // A long option is any prefix getopt accepts of one of them.
  const auto eq = w.find('=');
  const std::string_view long_name = w.starts_with("--") ? w.substr(0, eq) : std::string_view();
  for (std::string_view o : kOptions) {
    if (long_name.size() <= 2 || !o.starts_with(long_name)) continue;
    if (eq != std::string_view::npos) return w.substr(eq + 1);
    if (k + 1 < args.size()) return std::string_view(args[++k]);
    return std::nullopt;
  }
  if (w == "-c" && k + 1 < args.size()) {
    std::string_view v = args[++k];
    auto at = v.find('=');
    key = v.substr(0, at);
    return at == std::string_view::npos ? std::string_view() : v.substr(at + 1);
  }
  if (w.starts_with("-O") && w.size() > 2) return w.substr(2);
  return std::nullopt;
}

// git's options before its subcommand that take a value.
std::size_t git_subcommand_at(WordSpan args) {
  std::size_t k = 0;
  while (k < args.size()) {
    std::string_view w = args[k];
    if (w.empty() || w.front() != '-') break;
    if (is_one_of(w, {"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--super-prefix", "--config-env",
                      "--exec-path", "--list-cmds"})) {
      k += 2;
    } else {
      ++k;
    }
  }
  return k;
}

// tar's mode: it reads the folders it is given when it creates, appends or updates an archive.
bool tar_reads(WordSpan args) {
  for (const auto& a : args) {
    if (is_long_option(a, "--create") || is_long_option(a, "--append") || is_long_option(a, "--update")) return true;
  }
  if (args.empty()) return false;
  std::string_view mode = args.front();  // the first word holds the mode, with or without a dash
  if (mode.starts_with("--")) return false;
  return mode.find_first_of("cru") != std::string_view::npos && mode.find_first_of("xt") == std::string_view::npos;
}

// Recursive readers and archivers: they read every file below the folders they are given.
bool reads_recursively(std::string_view name, WordSpan args) {
  if (name == "tar" || name == "bsdtar") return tar_reads(args);
  if (is_one_of(name, {"7z", "7za"})) return is_one_of(operand_of(args), {"a", "u"});
  if (is_one_of(name, {"rg", "ag", "ack", "zip", "rsync", "scp", "restic", "borg", "duplicity"})) return true;
  if (is_one_of(name, {"grep", "egrep", "fgrep", "zgrep"})) {
    for (const auto& a : args) {
      if (is_short_cluster(a) && (a.find('r') != std::string::npos || a.find('R') != std::string::npos)) return true;
      if (is_long_option(a, "--recursive") || is_long_option(a, "--dereference-recursive") ||
          a == "--directories=recurse") {
        return true;
      }
    }
    return arg_is(args, {"-d"}) && arg_is(args, {"recurse"});
  }
  if (is_one_of(name, {"cp", "scp"})) {
    for (const auto& a : args) {
      if (is_short_cluster(a) && a.find_first_of("rRa") != std::string::npos) return true;
      if (is_long_option(a, "--recursive") || is_long_option(a, "--archive")) return true;
    }
  }
  return false;
}

bool reads_secret_folder(WordSpan stripped, unsigned special) {
  const WordSpan args = args_of(stripped);
  const std::string_view name = program_name(stripped);
  // A search whose matches are key material prints the keys it finds.
  if ((special & kSearches) || (name == "git" && operand_of(args) == "grep")) {
    for (const auto& a : args) {
      if (names_key_material(a)) return true;
    }
  }
  if (!reads_recursively(name, args)) return false;
  // A copy's last operand is where it writes.
  std::size_t last = args.size();
  if (is_one_of(name, {"cp", "scp", "rsync"})) {
    while (last > 0 && !args[last - 1].empty() && args[last - 1].front() == '-') --last;
    if (last > 0) --last;
  }
  for (std::size_t k = 0; k < last; ++k) {
    const auto& a = args[k];
    if (!a.empty() && a.front() != '-' && holds_secret_folders(a)) return true;
  }
  return false;
}

struct StageVerdict {
  std::optional<RiskReason> reason;
  bool read_only = true;
};

// The knobs of a stage: assignments before the program (or given to export and its kin, or
// making up the whole stage) and git's options that name a program. Each value is read as the
// command line it is; any knob makes the stage more than a reading.
StageVerdict knobs(WordSpan words, std::size_t program_at, WordSpan stripped, int depth, Flags& flags,
                   unsigned special) {
  StageVerdict v;
  auto value_reason = [&](std::string_view value) {
    if (v.reason || depth + 1 > kMaxDepth) return;
    if (!value.empty() && value.front() == '!') value.remove_prefix(1);
    v.reason = inner_reason(value, depth, flags);
  };
  auto assignment = [&](std::string_view w) {
    if (!is_env_assignment(w)) return;
    Knob knob = program_knob(w);
    if (knob == Knob::none) return;
    v.read_only = false;
    std::string_view value = w.substr(w.find('=') + 1);
    if (knob == Knob::path) {
      if (!value.empty()) flags.opaque = true;
      return;
    }
    if (!v.reason) v.reason = program_value(value, depth, flags);
  };
  for (std::size_t k = 0; k < program_at; ++k) assignment(words[k]);
  const std::string_view program = program_name(stripped);
  if (special & kDeclares) {
    for (const auto& w : args_of(stripped)) assignment(w);
  }
  if (program == "git") {
    WordSpan args = args_of(stripped);
    const std::size_t sub = git_subcommand_at(args);
    const std::string_view op = sub < args.size() ? std::string_view(args[sub]) : std::string_view();
    const bool ls_remote = op == "ls-remote";
    for (std::size_t k = 0; k < args.size(); ++k) {
      // ls-remote's -u and rebase's -x name the program to run.
      if (((ls_remote && args[k] == "-u") || (op == "rebase" && args[k] == "-x")) && k + 1 < args.size()) {
        v.read_only = false;
        flags.opaque = true;
        value_reason(args[++k]);
        continue;
      }
      std::string_view key;
      if (auto value = git_program_value(args, k, key)) {
        v.read_only = false;
        std::string lower_key = base::ascii_lower(key);
        if (key.empty() || git_key_names_program(key)) flags.opaque = true;
        if (lower_key.starts_with("alias.") && std::string_view(lower_key).substr(6) == op) {
          // The subcommand is this alias: a '!' value is a shell command, any other more git.
          if (!value->starts_with("!")) {
            std::string line = "git " + std::string(*value);
            for (std::size_t r = sub + 1; r < args.size(); ++r) line += " " + shell_quoted(args[r]);
            value_reason(line);
            continue;
          }
        }
        value_reason(*value);
      }
    }
    // Subcommands that run a command line given to them.
    if (is_one_of(op, {"bisect", "submodule"}) && sub + 2 < args.size() &&
        is_one_of(args[sub + 1], {"run", "foreach"})) {
      v.read_only = false;
      std::string line;
      for (std::size_t r = sub + 2; r < args.size(); ++r) line += (line.empty() ? "" : " ") + args[r];
      value_reason(line);
    }
    // A configuration value that names a program changes what git runs from now on.
    if (op == "config" && !v.reason) {
      for (std::size_t k = sub + 1; k < args.size(); ++k) {
        const auto& a = args[k];
        if (a.empty() || a.front() == '-') {
          if (is_one_of(a, {"-f", "--file", "--blob", "--type", "--default", "--comment"})) ++k;
          continue;
        }
        if (git_key_names_program(a) && k + 1 < args.size() && !arg_is_option(args, {"--get", "--get-all",
                                                                                       "--get-regexp", "--unset",
                                                                                       "--unset-all", "-l", "--list"})) {
          v.reason = RiskReason::changes_startup_file;
        }
        break;
      }
    }
  }
  return v;
}

// Where a stage's relative paths lead: the folder a cd earlier in the line went to.
std::string resolved(std::string_view path, const std::string& cwd) {
  if (cwd.empty() || path.empty() || path.front() == '/' || path.front() == '~' || path.front() == '$' ||
      path.front() == kAnyText) {
    return std::string(path);
  }
  std::string out = cwd;
  if (out.back() != '/') out += '/';
  out += path;
  return out;
}

// The folder a cd or pushd goes to, given the one before it. A path longer than any the system
// accepts keeps its last part, so that a chain of cds costs no more than the line is long.
std::string changed_folder(WordSpan args, const std::string& cwd) {
  constexpr std::size_t kLongestPath = 4096;
  std::string_view dir = operand_of(args);
  if (dir.empty()) return "~";
  if (dir == "-") return {};
  std::string to = resolved(dir, cwd);
  if (to.size() > kLongestPath) to.erase(0, to.size() - kLongestPath);
  return to;
}

// Programs that install what they are given; a download is installed when it is named here.
bool installs(std::string_view name, WordSpan args) {
  if (is_one_of(name, {"pip", "pip3", "pipx", "uv", "npm", "pnpm", "yarn", "bun", "gem", "cargo"})) {
    return arg_is(args, {"install", "i", "add", "run", "download"});
  }
  if (is_one_of(name, {"npx", "pnpx", "bunx", "uvx"})) return true;
  return is_one_of(name, {"dpkg", "apt", "apt-get", "rpm", "dnf", "yum", "zypper", "snap", "flatpak", "easy_install"});
}

// A package named by its address rather than by a registry's name: code fetched from wherever
// the address points.
bool names_remote_code(std::string_view w) {
  for (std::string_view p : {"http://", "https://", "git+", "git://", "ssh://", "ftp://", "github:", "gitlab:",
                             "bitbucket:", "gist:"}) {
    if (w.starts_with(p)) return true;
  }
  // An index or a place to find packages given as an option's value (--index-url=https://...).
  return contains(w, "=http://") || contains(w, "=https://");
}

bool reads_standard_input(std::string_view name, WordSpan args) {
  for (const auto& a : args) {
    if (is_one_of(a, {"-", "/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"})) return true;
    if (is_shell(name) && is_short_cluster(a) && a.find('s') != std::string::npos) return true;
  }
  return false;
}

// The reason and read-only accumulator over the stages, as the command-line reader defines them;
// the secret test of the whole text is the caller's. redirects: the targets of the stages' output
// redirections, by stage index.
CommandRisk judge_stages(const std::vector<Stage>& stages, bool construct, bool overwrite, int depth, Flags& flags,
                         const std::vector<Stage>* plain = nullptr,
                         const std::vector<std::pair<std::size_t, std::string>>* redirects = nullptr) {
  const bool worst = plain != nullptr;
  std::size_t next_plain = 0;
  std::size_t next_redirect = 0;
  bool read_only = !construct;
  bool download_seen = false;
  bool runner_seen = false;
  std::optional<RiskReason> reason;
  std::string cwd;
  bool startup_write = false;  // a file that starts programs is written, in the folder a cd went to
  Words downloads;             // files written by a download earlier in the line, by base name
  bool pipeline_downloads = false;  // the current pipeline began with a download
  bool unpacked_download = false;   // an archive a download saved was unpacked
  for (std::size_t index = 0; index < stages.size(); ++index) {
    const auto& stage = stages[index];
    const WordSpan words = stage.words;
    const WrapperWalk walk = walk_wrappers(words);
    const WordSpan stripped = words.subspan(walk.program_at);
    std::string_view name = program_name(stripped);
    const WordSpan args = args_of(stripped);
    bool stage_downloads = false;
    for (const auto& w : stage.words) {
      if (stage_downloads) break;
      stage_downloads = word_downloads(w);
    }
    download_seen = download_seen || stage_downloads;
    pipeline_downloads = stage_downloads || (stage.piped && pipeline_downloads);
    runner_seen = runner_seen || is_interpreter(name) || name == "." || name == "source" || name == "eval";

    // What the stage writes and runs, followed through the line: a cd, files a download saved.
    const unsigned special = special_of(name);
    Words written = (special & kWritesFiles) ? files_written(stripped) : Words();
    while (redirects != nullptr && next_redirect < redirects->size() && (*redirects)[next_redirect].first <= index) {
      if ((*redirects)[next_redirect].first == index) written.push_back((*redirects)[next_redirect].second);
      ++next_redirect;
    }
    for (const auto& f : written) {
      if (startup_write) break;
      startup_write = classify_write_path(resolved(f, cwd));
    }
    if (!reason && !downloads.empty()) {
      auto downloaded = [&](std::string_view w) {
        if (w.empty() || w.front() == '-') return false;
        for (const auto& d : downloads) {
          if (!d.empty() && base_name(w) == d) return true;
        }
        return false;
      };
      bool runs = downloaded(stripped.empty() ? std::string_view() : std::string_view(stripped.front()));
      if (is_interpreter(name) || name == "." || name == "source" || ((special & kInstalls) && installs(name, args)) ||
          name == "chmod") {
        for (const auto& a : args) runs = runs || downloaded(a);
      }
      if (runs) reason = RiskReason::runs_downloaded_code;
    }
    // A download unpacked, and then a program of it run: ./install.sh, sh setup.sh, make.
    if (!reason && unpacked_download) {
      bool runs_local = !stripped.empty() && stripped.front().starts_with("./");
      if (is_interpreter(name) || name == "." || name == "source") {
        std::string_view script = operand_of(args);
        runs_local = runs_local || (!script.empty() && script.front() != '/' && script.front() != '~');
      }
      if (runs_local || name == "make") reason = RiskReason::runs_downloaded_code;
    }
    if ((special & kWritesFiles) && is_one_of(name, {"tar", "bsdtar", "unzip"}) &&
        (pipeline_downloads || [&] {
          for (const auto& a : args) {
            for (const auto& d : downloads) {
              if (!d.empty() && base_name(a) == d) return true;
            }
          }
          return false;
        }())) {
      unpacked_download = true;
    }
    if (!reason && (special & kInstalls) && installs(name, args)) {
      for (const auto& a : args) {
        if (names_remote_code(a)) reason = RiskReason::runs_downloaded_code;
      }
    }
    if (!reason && stage.piped && (is_interpreter(name) || name == "." || name == "source") &&
        reads_standard_input(name, args)) {
      reason = RiskReason::runs_downloaded_code;
    }
    // xargs or parallel handing what comes down the pipe to an interpreter as its code.
    if (!reason && stage.piped && is_one_of(name, {"xargs", "parallel"}) && !args.empty()) {
      std::string_view last = args.back();
      bool interpreter_before = false;
      for (const auto& a : args) interpreter_before = interpreter_before || is_interpreter(base_name(a));
      if (interpreter_before && (is_one_of(last, {"--eval", "-e", "-c"}) || (is_short_cluster(last) && last.back() == 'c'))) {
        reason = RiskReason::runs_downloaded_code;
      }
    }
    if (!reason && (special & kLooksUp)) {
      for (const auto& a : args) {
        if (a.find(kAnyOutput) != std::string::npos) reason = RiskReason::sends_off_machine;
      }
    }
    if (stage_downloads || pipeline_downloads) {
      for (const auto& f : written) downloads.emplace_back(base_name(f));
    }
    if (special & kChangesFolder) cwd = changed_folder(args, cwd);
    if (name == "at" || name == "batch" || name == "systemd-run" || program_name(words) == "systemd-run") {
      flags.outside = true;
    }
    for (std::size_t k = 0; k < walk.program_at; ++k) {
      if (base_name(words[k]) == "systemd-run") flags.outside = true;
    }

    // A stage the plain reading read with the same words was judged there already. Its stages
    // come in another order where commands are nested: a short list is searched whole.
    if (worst) {
      bool seen = false;
      if (plain->size() <= 32) {
        for (const auto& p : *plain) seen = seen || p.words == stage.words;
      } else if (next_plain < plain->size() && (*plain)[next_plain].words == stage.words) {
        ++next_plain;
        seen = true;
      }
      if (seen) continue;
    }
    // Recursive readers and archivers over a folder that holds secrets read them.
    if (!reason && reads_secret_folder(stripped, special)) reason = RiskReason::reads_secrets;
    if (!reason) reason = classify_tool_args(stage.words, stripped);
    if (!reason) reason = classify_argv_at(stripped, depth, flags, special);
    if (!reason && walk.split_command) reason = inner_reason(*walk.split_command, depth, flags);
    if (!reason && stage.piped && is_interpreter(name)) {
      bool only_switches = true;
      for (std::size_t k = 1; k < stripped.size(); ++k) {
        if (stripped[k].empty() || stripped[k].front() != '-') only_switches = false;
      }
      if (only_switches) reason = RiskReason::runs_downloaded_code;
    }
    StageVerdict knob = knobs(words, walk.program_at, stripped, depth, flags, special);
    if (!reason) reason = knob.reason;
    bool reads = knob.read_only && classify_program_args(stripped);
    if (worst && reads && !reads_whatever_the_arguments(name)) {
      // A condition on the arguments holds only when no argument is a variable or a command's
      // output (which could be any option); a glob names files, not options.
      for (const auto& a : args_of(stripped)) {
        reads = reads && a.find(kAnyText) == std::string::npos && a.find(kAnyOutput) == std::string::npos;
      }
    }
    read_only = read_only && reads;
  }
  if (!reason && construct && download_seen && runner_seen) reason = RiskReason::runs_downloaded_code;
  if (!reason && overwrite) reason = RiskReason::deletes_data;
  if (!reason && startup_write) reason = RiskReason::changes_startup_file;
  return {reason, !reason && read_only && !stages.empty()};
}

// The same reading over the shell's own words, with unknown parts read at their worst.
CommandRisk worst_reading(std::string_view joined, bool construct, bool overwrite, int depth, Flags& flags,
                          const std::vector<Stage>& plain) {
  ShellReading shell = shell_reading(joined);
  // The raw text was searched for secrets already; only the words it does not show are left.
  for (const auto& w : shell.changed) {
    if (auto secret = word_could_be_secret(w)) return {secret, false};
    if (contains(w, "/d") && (could_contain(w, "/dev/tcp/") || could_contain(w, "/dev/udp/"))) {
      return {RiskReason::sends_off_machine, false};
    }
  }
  return judge_stages(shell.stages, construct, overwrite, depth, flags, &plain);
}

// A connection opened by the shell itself: bash's /dev/tcp and /dev/udp files.
bool opens_network_file(std::string_view text) {
  for (std::size_t at = text.find("/dev/"); at != std::string_view::npos; at = text.find("/dev/", at + 1)) {
    std::string_view rest = text.substr(at + 5);
    if (rest.starts_with("tcp/") || rest.starts_with("udp/")) return true;
  }
  return false;
}

CommandRisk classify_at(std::string_view text, int depth, Flags& flags) {
  if (depth > kMaxDepth) return {kTooDeep, false};
  std::string joined = join_line_continuations(text);
  CommandTokens tokens = tokenize_command(joined);
  CommandTokens nested = nested_commands(joined);
  const bool construct = tokens.construct || nested.construct;
  const bool overwrite = tokens.overwrite || nested.overwrite;
  append_stages(tokens.stages, std::move(nested.stages));

  if (auto secret = is_secret_path(joined)) return {secret, false};
  if (names_secret_variable(joined)) return {RiskReason::reads_secrets, false};
  if (opens_network_file(joined)) return {RiskReason::sends_off_machine, false};
  CommandRisk risk = judge_stages(tokens.stages, construct, overwrite, depth, flags, nullptr, &tokens.redirects);
  // Where the shell may make other words of the line than the plain reading does, the line is
  // read again as the shell will, and the stricter verdict holds.
  const ShellNeeds needs = shell_needs(joined);
  if (needs.expands) {
    CommandRisk worst = worst_reading(joined, construct, overwrite, depth, flags, tokens.stages);
    if (!risk.reason) risk.reason = worst.reason;
    risk.read_only = !risk.reason && risk.read_only && worst.read_only;
  } else if (needs.spliced && !risk.reason) {
    // The same words, but a quote or backslash inside one may hide a secret's name from the text.
    for (const auto& stage : tokens.stages) {
      for (const auto& w : stage.words) {
        if (auto secret = is_secret_path(w)) return {secret, false};
        if (opens_network_file(w)) return {RiskReason::sends_off_machine, false};
      }
    }
  }
  return risk;
}

CommandRisk with_flags(CommandRisk risk, const Flags& flags) {
  risk.opaque = flags.opaque;
  risk.outside = flags.outside;
  if (flags.opaque || flags.outside) risk.read_only = false;
  return risk;
}

}  // namespace

CommandRisk classify_command(std::string_view text) {
  Flags flags;
  CommandRisk risk = classify_at(text, 0, flags);
  return with_flags(risk, flags);
}

std::optional<RiskReason> classify_argument_list(WordSpan argv) {
  for (const auto& w : argv) {
    if (auto secret = is_secret_path(w)) return secret;
  }
  Flags flags;
  const WrapperWalk walk = walk_wrappers(argv);
  const WordSpan stripped = argv.subspan(walk.program_at);
  if (auto r = classify_tool_args(argv, stripped)) return r;
  if (auto r = classify_argv_at(stripped, 0, flags)) return r;
  if (walk.split_command) return classify_at(*walk.split_command, 1, flags).reason;
  return std::nullopt;
}

std::string shell_quoted(std::string_view w) {
  std::string out = "'";
  for (char c : w) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += '\'';
  return out;
}

std::optional<RiskReason> classify_argv(WordSpan argv) {
  Flags flags;
  return classify_argv_at(argv, 0, flags);
}

Words strip_wrapper_programs(WordSpan argv) {
  auto walk = walk_wrappers(argv);
  return Words(argv.begin() + static_cast<std::ptrdiff_t>(walk.program_at), argv.end());
}

bool is_interpreter(std::string_view name) noexcept {
  if (name.size() < 2 || (name.size() > 7 && !name.starts_with("python3."))) return false;
  static constexpr std::string_view kInterpreters[] = {"sh",   "zsh",  "ksh",  "csh",  "php",    "lua",    "bun",
                                                       "bash", "dash", "fish", "tcsh", "perl",   "ruby",   "node",
                                                       "deno", "pwsh", "python", "nodejs", "python3"};
  for (std::string_view s : kInterpreters) {
    if (name == s) return true;
  }
  return name.size() >= 8 && name.starts_with("python3.");
}

}  // namespace qm::agents
