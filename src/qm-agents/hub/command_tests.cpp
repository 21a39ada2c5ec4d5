#include "qm-agents/hub/command_tests.hpp"

#include <cstdint>
#include <vector>

#include "qm-agents/command_tokens.hpp"
#include "qm-agents/shell_words.hpp"
#include "qm-agents/unicode_text.hpp"
#include "qm-agents/words.hpp"
#include "qm-base/utf8.hpp"

namespace qm::agents {
namespace {

// What a token is, as a later token of another one. Each token's marks are gathered once, and
// the marks of all later tokens are kept from the end, so every "later token" test is one look.
enum LaterMark : std::uint32_t {
  kOfDevice = 1u << 0,      // begins with "of=/dev/"
  kFlushFlag = 1u << 1,     // "--flush" or "-f"
  kFlushWord = 1u << 2,     // "flush"
  kDisableReset = 1u << 3,  // "disable" or "reset"
  kPowerWord = 1u << 4,     // "halt", "kexec", "reboot", "poweroff"
  kMinusOne = 1u << 5,      // "-1"
  kMinusR = 1u << 6,        // "-r"
  kRecursive = 1u << 7,     // "--recursive", or one dash with an r in it
  kRootTarget = 1u << 8,
  kNoPreserveRoot = 1u << 9,
  kHubWord = 1u << 10,      // "--agent", "admin", "--hub", "--kelvane", "serve", "pair"
  kLinkEnable = 1u << 11,   // "link" or "enable"
  kTimerOption = 1u << 12,  // begins with "--on-" or "--timer"
  kAdminWord = 1u << 13,    // "admin"
};

// Token tests that read a token with unknown parts at its worst; one made only of unknown parts
// names nothing (the test for names worked out at run time covers it).
bool tok_is(std::string_view t, Names names) {
  if (!has_unknown(t)) return is_one_of(t, names);
  if (wholly_unknown(t)) return false;
  for (auto n : names) {
    if (could_equal_inside(t, n)) return true;
  }
  return false;
}

bool tok_begins(std::string_view t, std::string_view prefix) {
  if (!has_unknown(t)) return t.starts_with(prefix);
  return !wholly_unknown(t) && could_begin_inside(t, prefix);
}

std::uint32_t later_marks(std::string_view t) {
  std::uint32_t m = 0;
  if (has_unknown(t)) {
    if (wholly_unknown(t)) return 0;
    if (tok_begins(t, "of=/dev/")) m |= kOfDevice;
    if (tok_is(t, {"--flush", "-f"})) m |= kFlushFlag;
    if (tok_is(t, {"flush"})) m |= kFlushWord;
    if (tok_is(t, {"disable", "reset"})) m |= kDisableReset;
    if (tok_is(t, {"halt", "kexec", "reboot", "poweroff"})) m |= kPowerWord;
    if (tok_is(t, {"-1"})) m |= kMinusOne;
    if (tok_is(t, {"-r"})) m |= kMinusR;
    if (tok_is(t, {"--recursive"}) || (tok_begins(t, "-") && !t.starts_with("--") && could_contain(t, "r"))) {
      m |= kRecursive;
    }
    if (tok_is(t, {"/", "~", "/*", "~/", "~/*", "/etc", "/usr", "/var", "/bin", "/lib", "/opt", "/dev", "/sys",
                   "$home", "/home", "/boot", "/sbin", "/root", "/proc", "$home/", "$home/*", "${home}", "/home/*"})) {
      m |= kRootTarget;
    }
    if (tok_is(t, {"--no-preserve-root"})) m |= kNoPreserveRoot;
    if (tok_is(t, {"--agent", "admin", "--hub", "--kelvane", "serve", "pair"})) m |= kHubWord;
    if (tok_is(t, {"admin"})) m |= kAdminWord;
    if (tok_is(t, {"link", "enable"})) m |= kLinkEnable;
    if (tok_begins(t, "--on-") || tok_begins(t, "--timer")) m |= kTimerOption;
    return m;
  }
  if (t.starts_with("of=/dev/")) m |= kOfDevice;
  if (t == "--flush" || t == "-f") m |= kFlushFlag;
  if (t == "flush") m |= kFlushWord;
  if (t == "disable" || t == "reset") m |= kDisableReset;
  if (is_one_of(t, {"halt", "kexec", "reboot", "poweroff"})) m |= kPowerWord;
  if (t == "-1") m |= kMinusOne;
  if (t == "-r") m |= kMinusR;
  if (t == "--recursive" || (t.starts_with("-") && !t.starts_with("--") && t.find('r') != std::string_view::npos)) {
    m |= kRecursive;
  }
  if (is_one_of(t, {"/",     "~",     "/*",    "~/",    "~/*",   "/etc",    "/usr",    "/var",
                    "/bin",  "/lib",  "/opt",  "/dev",  "/sys",  "$home",   "/home",   "/boot",
                    "/sbin", "/root", "/proc", "$home/", "$home/*", "${home}", "/home/*"})) {
    m |= kRootTarget;
  }
  if (t == "--no-preserve-root") m |= kNoPreserveRoot;
  if (is_one_of(t, {"--agent", "admin", "--hub", "--kelvane", "serve", "pair"})) m |= kHubWord;
  if (t == "admin") m |= kAdminWord;
  if (t == "link" || t == "enable") m |= kLinkEnable;
  if (t.starts_with("--on-") || t.starts_with("--timer")) m |= kTimerOption;
  return m;
}

bool is_token_cut(std::string_view text, std::size_t i, std::size_t& len) {
  char c = text[i];
  if (c == ';' || c == '|' || c == '&' || c == '(' || c == ')' || c == '`') {
    len = 1;
    return true;
  }
  auto b = static_cast<unsigned char>(c);
  if (b < 0x80) {
    len = 1;
    return c == ' ' || (c >= '\t' && c <= '\r');
  }
  auto d = qm::base::decode_next(text, i);
  len = d.len;
  return d.valid && qm::base::is_white_space(d.ch);
}

// The command tokens of a lower-cased text, with the marks of all tokens after each.
struct Tokens {
  std::vector<std::string_view> tokens;
  std::vector<std::uint32_t> later;  // later[i]: marks of tokens i+1 ..
};

Tokens command_tokens(std::string_view lower) {
  Tokens out;
  std::size_t start = 0;
  std::size_t i = 0;
  auto cut = [&](std::size_t end) {
    if (end > start) {
      std::string_view t = lower.substr(start, end - start);
      while (!t.empty() && (t.front() == '\'' || t.front() == '"')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == '\'' || t.back() == '"')) t.remove_suffix(1);
      out.tokens.push_back(t);
    }
  };
  while (i < lower.size()) {
    std::size_t len = 1;
    if (is_token_cut(lower, i, len)) {
      cut(i);
      start = i + len;
    }
    i += len;
  }
  cut(lower.size());
  out.later.assign(out.tokens.size(), 0);
  std::uint32_t after = 0;
  for (std::size_t k = out.tokens.size(); k-- > 0;) {
    out.later[k] = after;
    after |= later_marks(out.tokens[k]);
  }
  return out;
}

bool contains_any(std::string_view text, Names parts) {
  for (auto p : parts) {
    if (contains(text, p)) return true;
  }
  return false;
}

std::optional<std::string_view> token_blocklist_reason(std::string_view t, std::uint32_t later) {
  std::string_view name = base_name(t);
  if (tok_is(name, {"mkfs", "fdisk", "wipefs", "sfdisk", "sgdisk", "parted", "cryptsetup"}) ||
      tok_begins(name, "mkfs.")) {
    return kWritesDisk;
  }
  if (tok_is(name, {"dd"}) && (later & kOfDevice)) return kWritesDisk;
  if (tok_is(name, {"iptables", "ip6tables"}) && (later & kFlushFlag)) return kWritesDisk;
  if (tok_is(name, {"nft"}) && (later & kFlushWord)) return kWritesDisk;
  if (tok_is(name, {"ufw"}) && (later & kDisableReset)) return kWritesDisk;
  if (tok_is(name, {"halt", "shutdown", "poweroff", "reboot"})) return kShutsDown;
  if (tok_is(name, {"systemctl"}) && (later & kPowerWord)) return kShutsDown;
  if (tok_is(name, {"kill", "pkill", "killall"}) && (later & kMinusOne)) return kForkBomb;
  if (tok_is(name, {"crontab"}) && (later & kMinusR)) return kAddsChannel;
  // The hub's admin command, with anything between the program and the word.
  if (tok_is(name, {"qm-hub"}) && (later & kAdminWord)) return kReachesApprovalChannel;
  if (tok_is(name, {"rm", "chmod", "chown", "chgrp"})) {
    if ((later & kRecursive) && (later & kRootTarget)) return kRecursiveRoot;
    if (tok_is(name, {"rm"}) && (later & kNoPreserveRoot)) return kRecursiveRoot;
  }
  return std::nullopt;
}

// Segments of a command after joining continuations, cut at any of the given characters.
template <class F>
void for_each_segment(std::string_view text, std::string_view cuts, F&& f) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || cuts.find(text[i]) != std::string_view::npos) {
      f(text.substr(start, i - start));
      start = i + 1;
    }
  }
}

// The words of a segment: its pieces between white space.
std::vector<std::string_view> segment_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    bool ws;
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ws = b == ' ' || (b >= '\t' && b <= '\r');
    } else {
      auto d = qm::base::decode_next(s, i);
      len = d.len;
      ws = d.valid && qm::base::is_white_space(d.ch);
    }
    if (ws) {
      if (i > start) words.push_back(s.substr(start, i - start));
      start = i + len;
    }
    i += len;
  }
  if (s.size() > start) words.push_back(s.substr(start));
  return words;
}


// A leading word that sets a variable for the command.
bool is_assignment_word(std::string_view w) {
  if (w.find('=') == std::string_view::npos) return false;
  char c = w.front();
  return c != '"' && c != '$' && c != '\'' && c != '`';
}

// A decimal number as a floating-point reader takes it: 10, -1.5, .5, 1e3, inf, NaN.
bool is_decimal_number(std::string_view w) {
  std::size_t i = 0;
  if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
  std::string_view rest = w.substr(i);
  std::string lower = lower_case(rest);
  if (lower == "inf" || lower == "infinity" || lower == "nan") return true;
  std::size_t digits = 0;
  while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i, ++digits;
  if (i < w.size() && w[i] == '.') {
    ++i;
    while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < w.size() && (w[i] == 'e' || w[i] == 'E')) {
    ++i;
    if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == w.size();
}

bool is_opaque_interpreter(std::string_view name) {
  return is_one_of(name, {"sh", "bash", "dash", "zsh", "fish", "node", "nodejs", "deno", "bun", "perl", "ruby", "php",
                          "lua", "java", "pwsh", "python", "python3"}) ||
         name.starts_with("python3.");
}

bool words_run_opaque(const std::vector<std::string_view>& words) {
  std::size_t at = 0;
  while (at < words.size() && is_assignment_word(words[at])) ++at;
  while (at < words.size()) {
    std::string_view name = base_name(words[at]);
    if (is_one_of(name, {"nice", "time", "sudo", "exec", "nohup", "setsid", "stdbuf", "ionice", "timeout", "command",
                         "env"})) {
      std::size_t next = at + 1;
      while (next < words.size()) {
        std::string_view w = words[next];
        if (!w.starts_with("-") && w.find('=') == std::string_view::npos && !is_decimal_number(w)) break;
        ++next;
      }
      if (next >= words.size()) return false;
      at = next;
      continue;
    }
    if (is_one_of(name, {"psql", "mysql", "sqlite", "sqlite3", "mongosh", "redis-cli"})) return true;
    if (!is_opaque_interpreter(name)) return false;
    for (std::size_t k = at + 1; k < words.size(); ++k) {
      std::string_view a = words[k];
      if (is_one_of(a, {"-c", "-e", "-p", "-v", "-V", "-h", "--eval", "--help", "--print", "--version"})) return false;
      if (a.starts_with("-")) continue;
      return true;
    }
    return true;
  }
  return false;
}

bool words_read_secret_values(const std::vector<std::string_view>& words) {
  if (words.empty()) return false;
  std::string_view name = base_name(words[0]);
  if (name == "printenv") return true;
  if (name == "env") {
    for (std::size_t k = 1; k < words.size(); ++k) {
      if (!words[k].starts_with("-") || words[k].find('=') != std::string_view::npos) return false;
    }
    return true;
  }
  if (name == "set") return words.size() == 1;
  auto later_word = [&](Names names) {
    for (std::size_t k = 1; k < words.size(); ++k) {
      if (is_one_of(words[k], names)) return true;
    }
    return false;
  };
  if (is_one_of(name, {"export", "declare", "typeset"})) return later_word({"-p", "-x", "-px", "-xp"});
  if (name == "compgen") return later_word({"-e"});
  return false;
}

// What reaches the hub's approval machinery: its admin command and socket, its data folder and
// databases, its runtime files, its loopback endpoints and the terminal application's switches.
constexpr std::string_view kApprovalChannel[] = {
    "quellmark-hub.sock", "qm-hub admin",    "--hub pair",     "--hub revoke",   "--hub enable",
    "--hub cut",          "--agent answer",  "--agent mode",   "--agent resume", "/v1/ws",
    "quellmark-hub",      "quellmark/hub",   "hub.db",         "audit.db",       "quellmark-estop",
    "hub.sock",
};

// The hub's own routes on a loopback address (pairing, file tickets, sessions), or any route on its
// usual port there. Other local services may serve /v1/ too, so only these count.
bool reaches_loopback_endpoint(std::string_view lower, bool patterns) {
  auto has = [&](std::string_view p) { return patterns ? could_contain(lower, p) : contains(lower, p); };
  static constexpr std::string_view kHosts[] = {"localhost", "127.", "[::1]", "0.0.0.0", "::ffff:127."};
  bool loopback = false;
  for (auto host : kHosts) loopback = loopback || has(host);
  if (!loopback) return false;
  for (std::string_view p : {"/v1/pair", "/v1/files/", "/v1/ws", ":7425"}) {
    if (has(p)) return true;
  }
  return false;
}

// The tests over a lower-cased text; patterns: the text holds unknown parts (the shell's words).
std::optional<std::string_view> blocklist_of(std::string_view lower, bool patterns) {
  auto has = [&](std::string_view p) { return patterns ? could_contain(lower, p) : contains(lower, p); };
  for (auto p : kApprovalChannel) {
    if (has(p)) return kReachesApprovalChannel;
  }
  if (reaches_loopback_endpoint(lower, patterns)) return kReachesApprovalChannel;
  if (has(":(){") || has(":() {")) return kForkBomb;
  Tokens t = command_tokens(lower);
  for (std::size_t i = 0; i < t.tokens.size(); ++i) {
    if (auto r = token_blocklist_reason(t.tokens[i], t.later[i])) return r;
  }
  // A redirection's target is read without its quotes: > '/dev/sda' writes the disk all the same.
  std::string unquoted;
  for (char c : lower) {
    if (c != '\'' && c != '"' && c != '\\') unquoted.push_back(c);
  }
  if (contains_any(unquoted, {"> /dev/sd", "> /dev/nvme", ">/dev/sd", ">/dev/nvme"})) return kWritesDisk;
  return std::nullopt;
}

// Whether the shell's words, between single spaces, could read otherwise than the raw text: a
// quote, backslash or expansion, a redirection (which ends a word), or blanks other than single
// spaces.
bool needs_shell_line(std::string_view command) {
  return may_read_inexactly(command) || command.find_first_of("<>\t\n\r\v\f") != std::string_view::npos ||
         command.find("  ") != std::string_view::npos;
}

// The command's words as the shell makes them, one line: quotes, backslashes, $'...', braces and
// $IFS undone; unknown parts kept as markers.
std::string shell_line(std::string_view command) {
  ShellReading shell = shell_reading(join_line_continuations(command));
  std::string line;
  for (const auto& stage : shell.stages) {
    if (!line.empty()) line += " ; ";
    for (std::size_t k = 0; k < stage.words.size(); ++k) {
      if (k > 0) line += ' ';
      line += stage.words[k];
    }
  }
  return line;
}

}  // namespace

namespace {

// The text with string pieces joined: 'quellmark-' + 'hub.sock', "a" . "b", 'a' 'b' in the code
// of a script read as the one string they make.
std::string joined_pieces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\'' || c == '"') {
      std::size_t j = i + 1;
      while (j < text.size() && (text[j] == ' ' || text[j] == '+' || text[j] == '.' || text[j] == ',')) ++j;
      bool joins = j > i + 1 && j < text.size() && (text[j] == '\'' || text[j] == '"');
      if (joins) {
        for (std::size_t k = i + 1; k < j; ++k) joins = joins && (text[k] != '.' || text[k - 1] == ' ' || k == i + 1);
      }
      if (joins) {
        i = j;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

bool has_pieces(std::string_view text) {
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    char c = text[i];
    if ((c == '\'' || c == '"') && (text[i + 1] == '+' || text[i + 1] == ' ' || text[i + 1] == '.')) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string_view> hard_blocklist_reason(std::string_view command) {
  std::string lower = lower_case(command);
  if (auto r = blocklist_of(lower, false)) return r;
  if (has_pieces(lower)) {
    if (auto r = blocklist_of(joined_pieces(lower), false)) return r;
  }
  // However it is spelled: the same tests over the shell's own words, read at their worst.
  if (needs_shell_line(command)) return blocklist_of(lower_case(shell_line(command)), true);
  return std::nullopt;
}

namespace {

std::optional<std::string_view> adds_channel_of(std::string_view lower, bool patterns) {
  auto has = [&](std::string_view p) { return patterns ? could_contain(lower, p) : contains(lower, p); };
  Tokens t = command_tokens(lower);
  for (std::size_t i = 0; i < t.tokens.size(); ++i) {
    std::string_view tok = t.tokens[i];
    std::uint32_t later = t.later[i];
    if (tok_is(base_name(tok), {"at", "batch", "crontab"})) return kAddsChannel;
    if (tok_is(tok, {"claude"}) && i + 1 < t.tokens.size() && tok_is(t.tokens[i + 1], {"mcp"})) return kAddsChannel;
    if (tok_is(tok, {"qm-hub", "quellmark"}) && (later & kHubWord)) return kAddsChannel;
    if (tok_is(tok, {"systemctl"}) && (later & kLinkEnable)) return kAddsChannel;
    if (tok_is(tok, {"systemd-run"}) && (later & kTimerOption)) return kAddsChannel;
  }
  for (std::string_view p : {".mcp.json", "/.claude/skills", "/.claude/commands", "api.telegram.org/bot",
                             "slack.com/api/apps."}) {
    if (has(p)) return kAddsChannel;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> adds_channel_or_skill(std::string_view text) {
  std::string lower = lower_case(text);
  if (auto r = adds_channel_of(lower, false)) return r;
  if (needs_shell_line(text)) return adds_channel_of(lower_case(shell_line(text)), true);
  return std::nullopt;
}

namespace {

// The raw segments again, each word with its quotes and backslashes taken out, as the shell takes
// them out: 'env' and e"nv" are env. Only a text that holds one is read again.
template <class F>
void for_each_unquoted_segment(std::string_view joined, std::string_view cuts, F&& f) {
  if (joined.find_first_of("'\"\\") == std::string_view::npos) return;
  std::vector<std::string> owned;
  std::vector<std::string_view> words;
  for_each_segment(joined, cuts, [&](std::string_view segment) {
    owned.clear();
    for (auto w : segment_words(segment)) {
      std::string u;
      for (char c : w) {
        if (c != '\'' && c != '"' && c != '\\') u.push_back(c);
      }
      owned.push_back(std::move(u));
    }
    words.assign(owned.begin(), owned.end());
    f(words);
  });
}

}  // namespace

bool program_name_at_runtime(std::string_view command) {
  std::string joined = join_line_continuations(command);
  bool yes = false;
  auto decide = [&](const std::vector<std::string_view>& words) {
    if (yes) return;
    for (auto w : words) {
      if (is_assignment_word(w)) continue;
      yes = w.starts_with("$") || w.starts_with("`");
      return;
    }
  };
  for_each_segment(joined, "\n&;|", [&](std::string_view segment) { decide(segment_words(segment)); });
  // Unquoted: a quoted "$CMD" is worked out when it runs all the same.
  for_each_unquoted_segment(joined, "\n&;|", decide);
  return yes;
}

bool runs_opaque_script(std::string_view command) {
  std::string joined = join_line_continuations(command);
  bool yes = false;
  for_each_segment(joined, "();&\n|`",
                   [&](std::string_view segment) { yes = yes || words_run_opaque(segment_words(segment)); });
  if (!yes) {
    for_each_unquoted_segment(joined, "();&\n|`", [&](const std::vector<std::string_view>& words) {
      yes = yes || words_run_opaque(words);
    });
  }
  return yes;
}

bool reads_secret_values(std::string_view command) {
  std::string lower = lower_case(command);
  if (contains(lower, "/proc/") && contains(lower, "environ")) return true;
  std::string joined = join_line_continuations(command);
  bool yes = false;
  for_each_segment(joined, "();&\n|",
                   [&](std::string_view segment) { yes = yes || words_read_secret_values(segment_words(segment)); });
  if (!yes) {
    for_each_unquoted_segment(joined, "();&\n|", [&](const std::vector<std::string_view>& words) {
      yes = yes || words_read_secret_values(words);
    });
  }
  return yes;
}

}  // namespace qm::agents
