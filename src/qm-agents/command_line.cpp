#include "qm-agents/command_line.hpp"

#include <span>
#include <array>
#include <cstdint>

#include "qm-agents/command_tokens.hpp"
#include "qm-agents/program_rules.hpp"
#include "qm-agents/read_only.hpp"
#include "qm-agents/shell_words.hpp"
#include "qm-agents/unicode_text.hpp"
#include "qm-agents/write_path.hpp"
#include "qm-base/ascii.hpp"

namespace qm::agents {
namespace {

// Commands nested deeper than this (sh -c inside eval inside xargs ...) are not read further:
// each level reads its text again, so the limit keeps the reading linear. What hides that deep
// cannot be shown to the person who answers, so it counts as code from elsewhere.
constexpr int kMaxDepth = 4;
constexpr RiskReason kTooDeep = RiskReason::runs_downloaded_code;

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

CommandRisk classify_at(std::string_view text, int depth);
std::optional<RiskReason> classify_argv_at(WordSpan argv, int depth);

std::optional<RiskReason> split_string_reason(WordSpan argv, int depth) {
  auto walk = walk_wrappers(argv);
  if (!walk.split_command) return std::nullopt;
  return classify_at(*walk.split_command, depth + 1).reason;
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
std::optional<RiskReason> script_commands(std::string_view script, int depth, bool backquotes) {
  // The calls are ASCII names, so ASCII case is enough to find them.
  std::string lower = base::ascii_lower(script);
  bool runs = backquotes && contains(lower, "`");
  for (auto call : kCommandCalls) runs = runs || contains(lower, call);
  if (!runs) return std::nullopt;
  bool any_literal = false;
  for (std::size_t i = 0; i < script.size(); ++i) {
    char q = script[i];
    if (q != '"' && q != '\'') continue;
    std::size_t j = i + 1;
    while (j < script.size() && script[j] != q) j += script[j] == '\\' ? 2 : 1;
    if (j > script.size()) j = script.size();
    any_literal = true;
    if (depth + 1 <= kMaxDepth) {
      if (auto r = classify_at(script.substr(i + 1, j - i - 1), depth + 1).reason) return r;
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

std::optional<RiskReason> classify_argv_at(WordSpan argv, int depth) {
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
        return classify_at(argv[k + 1], depth + 1).reason;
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
    return classify_at(joined, depth + 1).reason;
  }
  if (name == "source" || name == ".") {
    for (std::size_t k = 1; k < n; ++k) {
      if (argv[k].find(kAnyOutput) != std::string::npos) return RiskReason::runs_downloaded_code;
    }
    return std::nullopt;
  }
  if (is_interpreter(name) || name == "perl") {
    for (std::size_t k = 1; k < n; ++k) {
      if (argv[k].find(kAnyOutput) != std::string::npos) return RiskReason::runs_downloaded_code;
      if (is_one_of(argv[k], {"-c", "-e", "-E", "-r", "eval", "--eval"}) && k + 1 < n) {
        if (code_unknown(argv[k + 1])) return RiskReason::runs_downloaded_code;
        return script_commands(argv[k + 1], depth, is_one_of(name, {"perl", "ruby", "php"}));
      }
    }
    return std::nullopt;
  }
  if (is_one_of(name, {"awk", "gawk", "mawk", "nawk"}) || !could_be_one_of(name, kAwks).empty()) {
    // The program text is the first operand, after -F, -v and their values.
    for (std::size_t k = 1; k < n; ++k) {
      std::string_view w = argv[k];
      if (w == "-F" || w == "-v" || w == "-f") {
        ++k;
        continue;
      }
      if (!w.empty() && w.front() == '-') continue;
      if (code_unknown(w)) return RiskReason::runs_downloaded_code;
      if (auto r = scan_script_text(w)) return r;
      return script_commands(w, depth, false);
    }
    return std::nullopt;
  }
  if (takes_command_option(name)) {
    for (std::size_t k = 1; k + 1 < n; ++k) {
      if (argv[k] == "-c" || is_long_option(argv[k], "--command")) {
        if (code_unknown(argv[k + 1])) return RiskReason::runs_downloaded_code;
        return classify_at(argv[k + 1], depth + 1).reason;
      }
    }
  }
  if (const OptionTable* table = runner_options(name)) {
    std::size_t k = skip_options(argv, 1, *table);
    k += std::min(table->fixed, n - std::min(k, n));
    if (k >= n) return std::nullopt;
    if (depth + 1 > kMaxDepth) return kTooDeep;
    WordSpan inner = argv.subspan(k);
    if (auto r = classify_tool_args(inner, inner.subspan(walk_wrappers(inner).program_at))) return r;
    if (auto r = classify_argv_at(inner, depth + 1)) return r;
    return split_string_reason(inner, depth + 1);
  }
  return std::nullopt;
}

void append_stages(std::vector<Stage>& to, std::vector<Stage>&& from) {
  for (auto& s : from) to.push_back(std::move(s));
}

// Variables that make git, or any program, run code of the caller's choosing.
bool is_program_knob(std::string_view assignment) {
  std::string_view var = assignment.substr(0, assignment.find('='));
  return var.starts_with("GIT_") || is_one_of(var, {"PAGER", "EDITOR", "VISUAL", "LESSOPEN", "LESSCLOSE", "SSH_ASKPASS",
                                                    "LD_PRELOAD", "LD_AUDIT", "LD_LIBRARY_PATH", "BASH_ENV", "NODE_OPTIONS", "PERL5OPT", "PYTHONSTARTUP",
                                                    "RUBYOPT", "MANPAGER", "SYSTEMD_PAGER"});
}

// git options whose value is a command line git runs.
std::optional<std::string_view> git_program_value(WordSpan args, std::size_t& k) {
  std::string_view w = args[k];
  static constexpr std::string_view kOptions[] = {"--upload-pack", "--receive-pack", "--exec", "--open-files-in-pager",
                                                  "--config-env"};
  for (std::string_view o : kOptions) {
    if (!is_long_option(w, o)) continue;
    auto eq = w.find('=');
    if (eq != std::string_view::npos) return w.substr(eq + 1);
    if (k + 1 < args.size()) return std::string_view(args[++k]);
    return std::nullopt;
  }
  if (w == "-c" && k + 1 < args.size()) {
    std::string_view v = args[++k];
    auto eq = v.find('=');
    return eq == std::string_view::npos ? std::string_view() : v.substr(eq + 1);
  }
  if (w.starts_with("-O") && w.size() > 2) return w.substr(2);
  return std::nullopt;
}

// A folder that holds secret folders: the root, a home folder, or its .config or .local.
bool holds_secrets(std::string_view w) {
  while (w.size() > 1 && w.back() == '/') w.remove_suffix(1);
  for (std::string_view tail : {"/.config", "/.local/share", "/.local"}) {
    if (w.ends_with(tail)) {
      w.remove_suffix(tail.size());
      break;
    }
  }
  if (is_one_of(w, {"/", "~", "/home", "/root", "/proc"})) return true;
  if (w.starts_with("~")) return w.find('/') == std::string_view::npos;  // ~user
  if (w.starts_with("/home/")) return w.find('/', 6) == std::string_view::npos && w.size() > 6;
  return false;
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

bool reads_secret_folder(WordSpan stripped) {
  const WordSpan args = args_of(stripped);
  const std::string_view name = program_name(stripped);
  if (!reads_recursively(name, args)) return false;
  // A copy's last operand is where it writes.
  std::size_t last = args.size();
  if (is_one_of(name, {"cp", "scp", "rsync"})) {
    while (last > 0 && !args[last - 1].empty() && args[last - 1].front() == '-') --last;
    if (last > 0) --last;
  }
  for (std::size_t k = 0; k < last; ++k) {
    const auto& a = args[k];
    if (!a.empty() && a.front() != '-' && holds_secrets(a)) return true;
  }
  return false;
}

struct StageVerdict {
  std::optional<RiskReason> reason;
  bool read_only = true;
};

// The knobs of a stage: assignments before the program and git's options that name a program.
// Each value is read as the command line it is; any knob makes the stage more than a reading.
StageVerdict knobs(WordSpan words, std::size_t program_at, WordSpan stripped, int depth) {
  StageVerdict v;
  auto value_reason = [&](std::string_view value) {
    if (v.reason || depth + 1 > kMaxDepth) return;
    if (!value.empty() && value.front() == '!') value.remove_prefix(1);
    v.reason = classify_at(value, depth + 1).reason;
  };
  for (std::size_t k = 0; k < program_at; ++k) {
    std::string_view w = words[k];
    if (!is_env_assignment(w) || !is_program_knob(w)) continue;
    v.read_only = false;
    value_reason(w.substr(w.find('=') + 1));
  }
  if (program_name(stripped) == "git") {
    WordSpan args = args_of(stripped);
    const bool ls_remote = operand_of(args) == "ls-remote";
    for (std::size_t k = 0; k < args.size(); ++k) {
      // ls-remote's -u names the program to run on the other side.
      if (ls_remote && args[k] == "-u" && k + 1 < args.size()) {
        v.read_only = false;
        value_reason(args[++k]);
        continue;
      }
      if (auto value = git_program_value(args, k)) {
        v.read_only = false;
        value_reason(*value);
      }
    }
  }
  return v;
}

// The reason and read-only accumulator over the stages, as the command-line reader defines them;
// the secret test of the whole text is the caller's.
CommandRisk judge_stages(const std::vector<Stage>& stages, bool construct, bool overwrite, int depth,
                         const std::vector<Stage>* plain = nullptr) {
  const bool worst = plain != nullptr;
  std::size_t next_plain = 0;
  bool read_only = !construct;
  bool download_seen = false;
  bool runner_seen = false;
  std::optional<RiskReason> reason;
  for (const auto& stage : stages) {
    const WordSpan words = stage.words;
    const WrapperWalk walk = walk_wrappers(words);
    const WordSpan stripped = words.subspan(walk.program_at);
    std::string_view name = program_name(stripped);
    for (const auto& w : stage.words) {
      if (download_seen) break;
      download_seen = word_downloads(w);
    }
    runner_seen = runner_seen || is_interpreter(name) || name == "." || name == "source" || name == "eval";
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
    if (!reason && reads_secret_folder(stripped)) reason = RiskReason::reads_secrets;
    if (!reason) reason = classify_tool_args(stage.words, stripped);
    if (!reason) reason = classify_argv_at(stripped, depth);
    if (!reason && walk.split_command) reason = classify_at(*walk.split_command, depth + 1).reason;
    if (!reason && stage.piped && is_interpreter(name)) {
      bool only_switches = true;
      for (std::size_t k = 1; k < stripped.size(); ++k) {
        if (stripped[k].empty() || stripped[k].front() != '-') only_switches = false;
      }
      if (only_switches) reason = RiskReason::runs_downloaded_code;
    }
    StageVerdict knob = knobs(words, walk.program_at, stripped, depth);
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
  return {reason, !reason && read_only && !stages.empty()};
}

// The same reading over the shell's own words, with unknown parts read at their worst.
CommandRisk worst_reading(std::string_view joined, bool construct, bool overwrite, int depth,
                          const std::vector<Stage>& plain) {
  ShellReading shell = shell_reading(joined);
  // The raw text was searched for secrets already; only the words it does not show are left.
  for (const auto& w : shell.changed) {
    if (auto secret = word_could_be_secret(w)) return {secret, false};
  }
  return judge_stages(shell.stages, construct, overwrite, depth, &plain);
}

CommandRisk classify_at(std::string_view text, int depth) {
  if (depth > kMaxDepth) return {kTooDeep, false};
  std::string joined = join_line_continuations(text);
  CommandTokens tokens = tokenize_command(joined);
  CommandTokens nested = nested_commands(joined);
  const bool construct = tokens.construct || nested.construct;
  const bool overwrite = tokens.overwrite || nested.overwrite;
  append_stages(tokens.stages, std::move(nested.stages));

  if (auto secret = is_secret_path(joined)) return {secret, false};
  CommandRisk risk = judge_stages(tokens.stages, construct, overwrite, depth);
  // Where the shell may make other words of the line than the plain reading does, the line is
  // read again as the shell will, and the stricter verdict holds.
  const ShellNeeds needs = shell_needs(joined);
  if (needs.expands) {
    CommandRisk worst = worst_reading(joined, construct, overwrite, depth, tokens.stages);
    if (!risk.reason) risk.reason = worst.reason;
    risk.read_only = !risk.reason && risk.read_only && worst.read_only;
  } else if (needs.spliced && !risk.reason) {
    // The same words, but a quote or backslash inside one may hide a secret's name from the text.
    for (const auto& stage : tokens.stages) {
      for (const auto& w : stage.words) {
        if (auto secret = is_secret_path(w)) return {secret, false};
      }
    }
  }
  return risk;
}

}  // namespace

CommandRisk classify_command(std::string_view text) { return classify_at(text, 0); }

std::optional<RiskReason> classify_argument_list(WordSpan argv) {
  for (const auto& w : argv) {
    if (auto secret = is_secret_path(w)) return secret;
  }
  const WrapperWalk walk = walk_wrappers(argv);
  const WordSpan stripped = argv.subspan(walk.program_at);
  if (auto r = classify_tool_args(argv, stripped)) return r;
  if (auto r = classify_argv_at(stripped, 0)) return r;
  if (walk.split_command) return classify_at(*walk.split_command, 1).reason;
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

std::optional<RiskReason> classify_argv(WordSpan argv) { return classify_argv_at(argv, 0); }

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
