#include "qm-agents/command_line.hpp"

#include <span>

#include "qm-agents/command_tokens.hpp"
#include "qm-agents/program_rules.hpp"
#include "qm-agents/read_only.hpp"
#include "qm-agents/write_path.hpp"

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

const OptionTable* wrapper_options(std::string_view name) {
  static constexpr OptionTable kEnv{"uCS", kEnvLongs, 0, true};
  static constexpr OptionTable kTime{"fo", kTimeLongs};
  static constexpr OptionTable kNice{"n", kNiceLongs};
  static constexpr OptionTable kExec{"a", {}};
  static constexpr OptionTable kPlain{"", {}};
  static constexpr OptionTable kIonice{"cnpPtu", kIoniceLongs};
  static constexpr OptionTable kStdbuf{"ioe", kStdbufLongs};
  static constexpr OptionTable kTimeout{"ks", kTimeoutLongs, 1};
  if (name == "env") return &kEnv;
  if (name == "time") return &kTime;
  if (name == "nice") return &kNice;
  if (name == "exec") return &kExec;
  if (name == "nohup" || name == "setsid" || name == "command") return &kPlain;
  if (name == "ionice") return &kIonice;
  if (name == "stdbuf") return &kStdbuf;
  if (name == "timeout") return &kTimeout;
  return nullptr;
}

// Programs that run the command made of their remaining words.
const OptionTable* runner_options(std::string_view name) {
  static constexpr OptionTable kXargs{"adEILnPs", kXargsLongs};
  static constexpr OptionTable kWatch{"nqs", kWatchLongs};
  static constexpr OptionTable kParallel{"aCdEIjLnNPSs", kParallelLongs};
  if (name == "xargs") return &kXargs;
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

bool is_shell(std::string_view name) {
  for (std::string_view s : {"sh", "bash", "dash", "zsh", "ksh", "fish", "csh", "tcsh"}) {
    if (name == s) return true;
  }
  return false;
}

std::optional<RiskReason> classify_argv_at(WordSpan argv, int depth) {
  std::string_view name = program_name(argv);
  const std::size_t n = argv.size();
  if (is_shell(name)) {
    // The -c switch, alone or in a cluster (-lc, -ec); a long option (--norc) is not it.
    for (std::size_t k = 1; k < n; ++k) {
      std::string_view w = argv[k];
      if (w.size() < 2 || w[0] != '-' || w[1] == '-' || w.find('c') == std::string_view::npos) continue;
      if (k + 1 < n) return classify_at(argv[k + 1], depth + 1).reason;
      return std::nullopt;
    }
    return std::nullopt;
  }
  if (name == "eval") {
    std::string joined;
    for (std::size_t k = 1; k < n; ++k) {
      if (k > 1) joined += ' ';
      joined += argv[k];
    }
    return classify_at(joined, depth + 1).reason;
  }
  if (const OptionTable* table = runner_options(name)) {
    std::size_t k = skip_options(argv, 1, *table);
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

CommandRisk classify_at(std::string_view text, int depth) {
  if (depth > kMaxDepth) return {kTooDeep, false};
  std::string joined = join_line_continuations(text);
  CommandTokens tokens = tokenize_command(joined);
  CommandTokens nested = nested_commands(joined);
  const bool construct = tokens.construct || nested.construct;
  const bool overwrite = tokens.overwrite || nested.overwrite;
  append_stages(tokens.stages, std::move(nested.stages));

  if (auto secret = is_secret_path(joined)) return {secret, false};

  bool read_only = !construct;
  bool download_seen = false;
  bool runner_seen = false;
  std::optional<RiskReason> reason;
  for (const auto& stage : tokens.stages) {
    const WordSpan words = stage.words;
    const WrapperWalk walk = walk_wrappers(words);
    const WordSpan stripped = words.subspan(walk.program_at);
    std::string_view name = program_name(stripped);
    for (const auto& w : stage.words) {
      if (download_seen) break;
      download_seen = word_downloads(w);
    }
    runner_seen = runner_seen || is_interpreter(name) || name == "." || name == "source" || name == "eval";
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
    read_only = read_only && classify_program_args(stripped);
  }
  if (!reason && construct && download_seen && runner_seen) reason = RiskReason::runs_downloaded_code;
  if (!reason && overwrite) reason = RiskReason::deletes_data;
  return {reason, !reason && read_only && !tokens.stages.empty()};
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
  for (std::string_view s : {"sh", "zsh", "ksh", "csh", "php", "lua", "bun", "bash", "dash", "fish", "tcsh", "perl",
                             "ruby", "node", "deno", "pwsh", "python", "nodejs", "python3"}) {
    if (name == s) return true;
  }
  return name.size() >= 8 && name.starts_with("python3.");
}

}  // namespace qm::agents
