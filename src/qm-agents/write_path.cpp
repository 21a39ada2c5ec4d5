#include "qm-agents/write_path.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qm-agents/shell_words.hpp"
#include "qm-agents/unicode_text.hpp"
#include "qm-base/ascii.hpp"
#include "qm-base/utf8.hpp"
#include "qm-base/worker_view.hpp"

namespace qm::agents {
namespace {

// What a substring found in a text stands for. One pass over the text finds them all.
enum Mark : unsigned {
  kApproval = 1u << 0,  // the approval machinery
  kSecret = 1u << 1,    // a place that holds secrets
  kStartup = 1u << 2,   // a place of start-up files, anywhere in a path
  kClaude = 1u << 3,    // agent configuration
  kSecretDir = 1u << 4,  // a folder of secrets, when it is named whole
  kDotEnv = 1u << 5,     // ".env": a dotenv file when it begins a file name and is no example
};

struct Pattern {
  std::string_view text;
  Mark mark;
};

constexpr Pattern kPatterns[] = {
    {"quellmark.sock", kApproval},
    {"quellmark-estop", kApproval},
    // The platform's tool-effects table lowers the tier of its tools: changing it changes how
    // approvals are asked.
    {"mcp/tool-effects.json", kApproval},
    {"kelvane-platform/tools/mcp", kApproval},
    // the product's and the Kelvane platform's stores
    {"secrets.json", kSecret},
    {"kelvane-grant", kSecret},
    {"quellmark/hub", kSecret},
    {"box.key", kSecret},
    {"quellmark/private", kSecret},
    {"hub.db", kSecret},
    {"audit.db", kSecret},
    {"quellmark-hub.sock", kSecret},
    // files of tools and cloud clients
    {".credentials.json", kSecret},
    {".env", kDotEnv},
    {"gh/hosts.yml", kSecret},
    {".docker/config.json", kSecret},
    {".kube/config", kSecret},
    {".npmrc", kSecret},
    {".pypirc", kSecret},
    {"/.config/rclone", kSecret},
    // SSH and GnuPG
    {"/.ssh/", kSecret},
    {"id_rsa", kSecret},
    {"id_ed25519", kSecret},
    {"id_ecdsa", kSecret},
    {"/.gnupg", kSecret},
    // other credential files and process environments
    {".aws/credentials", kSecret},
    {".netrc", kSecret},
    {".git-credentials", kSecret},
    {"/environ", kSecret},
    // configuration directories and keyrings
    {".config/kelvane-platform", kSecret},
    {".config/cindrel", kSecret},
    {"login.keyring", kSecret},
    {"/.password-store", kSecret},
    // credentials of cloud, container, cluster, package-registry and database clients
    {"/.config/gcloud/", kSecret},
    {"application_default_credentials.json", kSecret},
    {"/.azure/", kSecret},
    {".aws/sso/cache", kSecret},
    {".aws/cli/cache", kSecret},
    {"containers/auth.json", kSecret},
    {".cargo/credentials", kSecret},
    {".gem/credentials", kSecret},
    {"composer/auth.json", kSecret},
    {".yarnrc", kSecret},
    {".m2/settings", kSecret},
    {"gradle.properties", kSecret},
    {".terraform.d/credentials", kSecret},
    {".vault-token", kSecret},
    {"/.boto", kSecret},
    {"/.s3cfg", kSecret},
    {"/.config/doctl", kSecret},
    {".config/git/credentials", kSecret},
    {"/.pgpass", kSecret},
    {"/.my.cnf", kSecret},
    {"/.mylogin.cnf", kSecret},
    {"id_dsa", kSecret},
    {"/.local/share/keyrings", kSecret},
    // token variable names
    {"MACHINE_TOKEN", kSecret},
    {"KELVANE_API_TOKEN", kSecret},
    // places of start-up files
    {"/autostart/", kStartup},
    {"/.local/bin/", kStartup},
    {"/.git/hooks/", kStartup},
    {".ssh", kStartup},
    {"systemd/user", kStartup},
    {"/.config/quellmark", kStartup},
    {"/.config/kelvane-platform", kStartup},
    // folders that hold credentials, named whole: with or without a trailing slash, or with unknown
    // contents after it (~/.aws/*); inside them only the files listed above count
    {"/.ssh", kSecretDir},
    {"/.aws", kSecretDir},
    {"/.docker", kSecretDir},
    {"/.kube", kSecretDir},
    {"/.azure", kSecretDir},
    {"/.config/gcloud", kSecretDir},
    {"/.config/gh", kSecretDir},
    {"/.gnupg", kSecretDir},
    {"/.password-store", kSecretDir},
    {"/.local/share/keyrings", kSecretDir},
    {"/.config/containers", kSecretDir},
    {"/.terraform.d", kSecretDir},
    {"/.config/rclone", kSecretDir},
    // agent configuration
    {"/.claude/", kClaude},
    {"/.claude.json", kClaude},
};

static_assert(std::size(kPatterns) <= 128);


// The patterns (as bits) that begin with each byte, so that each position of a text tries only
// the few that can start there.
struct PatternBits {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
};

// Patterns are found by their first three bytes (every pattern has at least three), hashed into
// a table small enough to stay in the first-level cache.
constexpr std::size_t kBuckets = 1024;

constexpr std::size_t bucket_of(unsigned char a, unsigned char b, unsigned char c) noexcept {
  return (a * 961u + b * 31u + c) & (kBuckets - 1);
}

constexpr auto kPatternsByStart = [] {
  std::array<PatternBits, kBuckets> t{};
  for (std::size_t i = 0; i < std::size(kPatterns); ++i) {
    const auto& text = kPatterns[i].text;
    auto& b = t[bucket_of(static_cast<unsigned char>(text[0]), static_cast<unsigned char>(text[1]),
                          static_cast<unsigned char>(text[2]))];
    if (i < 64) {
      b.low |= std::uint64_t{1} << i;
    } else {
      b.high |= std::uint64_t{1} << (i - 64);
    }
  }
  return t;
}();

constexpr bool patterns_have_three_bytes() {
  for (const auto& p : kPatterns) {
    if (p.text.size() < 3) return false;
  }
  return true;
}
static_assert(patterns_have_three_bytes());

// Where a directory's name ends: at the end of the text or of its word.
bool ends_word(std::string_view text, std::size_t at) noexcept {
  // Quotes only close a word when nothing but a word's end follows them.
  while (at < text.size() && (text[at] == '\'' || text[at] == '"')) ++at;
  if (at >= text.size()) return true;
  char c = text[at];
  if (static_cast<unsigned char>(c) >= 0x80) {
    // White space as the command-line reader counts it: any character with the property.
    auto d = qm::base::decode_next(text, at);
    return d.valid && qm::base::is_white_space(d.ch);
  }
  return (c >= '\t' && c <= '\r') || c == ' ' || c == ';' || c == '|' || c == '&' || c == ')' || c == '(' ||
         c == '<' || c == '>' || c == '`' || c == '\x01' || c == '\x02' || c == '\x03' || c == '\x07';
}

// Whether a folder's name ends at at: the word ends there or right after a slash.
bool folder_ends(std::string_view text, std::size_t at) noexcept {
  if (ends_word(text, at)) return true;
  while (at < text.size() && (text[at] == '\'' || text[at] == '"')) ++at;
  return at < text.size() && text[at] == '/' && ends_word(text, at + 1);
}


// A dotenv file: ".env" at the start of a file name (after a slash, a blank, a quote, '=' or the
// start of the text), followed by the end of the name or more of it (.env.local, .envrc), but not
// by the suffix of a file that only shows the variables (.env.example).
bool is_dotenv_at(std::string_view text, std::size_t at) noexcept {
  if (at > 0) {
    char before = text[at - 1];
    if (!(before == '/' || before == ' ' || before == '\t' || before == '\n' || before == '\'' || before == '"' ||
          before == '=' || before == ':' || before == '(' || before == '<' || before == '>' || before == ';' ||
          before == '|' || before == '&' || before == '`' || before == '\x01')) {
      return false;
    }
  }
  std::string_view rest = text.substr(at + 4);
  for (std::string_view example : {".example", ".sample", ".template", ".dist", ".defaults", ".schema", ".tmpl",
                                   ".in"}) {
    if (rest.starts_with(example) &&
        (rest.size() == example.size() || !qm::base::is_ascii_alnum(rest[example.size()]))) {
      return false;
    }
  }
  return true;
}

unsigned marks_of(std::string_view text) noexcept {
  unsigned marks = 0;
  const char* data = text.data();
  const std::size_t n = text.size();
  for (std::size_t i = 0; i + 2 < n; ++i) {
    const PatternBits& bits = kPatternsByStart[bucket_of(static_cast<unsigned char>(data[i]),
                                                         static_cast<unsigned char>(data[i + 1]),
                                                         static_cast<unsigned char>(data[i + 2]))];
    if ((bits.low | bits.high) == 0) continue;
    for (std::size_t half = 0; half < 2; ++half) {
      std::uint64_t candidates = half == 0 ? bits.low : bits.high;
      while (candidates != 0) {
        auto index = static_cast<std::size_t>(std::countr_zero(candidates)) + half * 64;
        candidates &= candidates - 1;
        const auto& p = kPatterns[index];
        if (p.text.size() > n - i || std::memcmp(data + i, p.text.data(), p.text.size()) != 0) continue;
        if (p.mark == kDotEnv) {
          if (is_dotenv_at(text, i)) marks |= kSecret;
        } else if (p.mark != kSecretDir) {
          marks |= p.mark;
        } else {
          std::size_t end = i + p.text.size();
          if (folder_ends(text, end)) marks |= kSecret;
        }
      }
    }
  }
  return marks;
}

std::optional<RiskReason> secret_reason(unsigned marks) noexcept {
  if (marks & kApproval) return RiskReason::changes_approvals;
  if (marks & kSecret) return RiskReason::reads_secrets;
  return std::nullopt;
}

constexpr std::string_view kStartupFileNames[] = {
    ".bashrc",   ".bash_profile", ".bash_aliases",   ".bash_logout", ".profile", ".zshrc",           ".zshenv",
    ".zprofile", ".inputrc",      ".xprofile",       ".xinitrc",     ".pam_environment", ".npmrc",
    ".netrc",    ".gitconfig",    "authorized_keys", "known_hosts",  "sudoers",  "crontab",
};

constexpr std::string_view kSystemTrees[] = {
    "/etc/", "/usr/", "/boot/", "/root/", "/lib/", "/bin/", "/sbin/", "/opt/",
};

}  // namespace

namespace {

// The text with runs of slashes made one and "/./" made "/": ~/.aws//credentials and
// ~/.ssh/./id_rsa name the same files as their plain spellings.
std::string plain_slashes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    if (c == '.' && !out.empty() && out.back() == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      ++i;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// A doubled slash other than an address's "://", or "/./".
bool needs_plain_slashes(std::string_view text) noexcept {
  for (std::size_t i = text.find('/'); i != std::string_view::npos && i + 1 < text.size(); i = text.find('/', i + 1)) {
    const char next = text[i + 1];
    if (next == '/' && (i == 0 || text[i - 1] != ':')) return true;
    if (next == '.' && i + 2 < text.size() && text[i + 2] == '/') return true;
  }
  return false;
}

}  // namespace

std::optional<RiskReason> is_secret_path(std::string_view text) noexcept {
  if (auto r = secret_reason(marks_of(text))) return r;
  if (needs_plain_slashes(text)) return secret_reason(marks_of(plain_slashes(text)));
  return std::nullopt;
}

namespace {

// A /proc path whose last piece could be "environ": every process's environment, however globbed.
bool could_be_process_environment(std::string_view word) noexcept {
  if (!word.starts_with("/proc/")) return false;
  std::string_view last = base_name(word);
  return could_equal(last, "environ");
}

}  // namespace

bool names_secret_variable(std::string_view text) noexcept {
  for (std::size_t i = text.find('$'); i != std::string_view::npos; i = text.find('$', i + 1)) {
    std::size_t start = i + 1;
    if (start < text.size() && text[start] == '{') ++start;
    if (start < text.size() && (text[start] == '!' || text[start] == '#')) ++start;
    std::size_t end = start;
    while (end < text.size() && (qm::base::is_ascii_alnum(text[end]) || text[end] == '_')) ++end;
    if (end == start) continue;
    // Names longer than this are read by their first part.
    char upper[64];
    const std::size_t length = std::min(end - start, sizeof upper);
    for (std::size_t k = 0; k < length; ++k) upper[k] = qm::base::ascii_upper(text[start + k]);
    // By the pieces of the name: AWS_SECRET_ACCESS_KEY, GITHUB_TOKEN, DB_PASS, but not KEYBOARD.
    std::string_view n(upper, length);
    for (std::string_view whole : {"SECRET", "TOKEN", "PASSWORD", "PASSWD", "PASSPHRASE", "CREDENTIAL", "APIKEY",
                                   "PRIVATE_KEY"}) {
      if (contains(n, whole)) return true;
    }
    std::size_t piece_start = 0;
    while (piece_start <= n.size()) {
      std::size_t piece_end = n.find('_', piece_start);
      if (piece_end == std::string_view::npos) piece_end = n.size();
      std::string_view piece = n.substr(piece_start, piece_end - piece_start);
      if (piece == "KEY" || piece == "KEYS" || piece == "PASS" || piece == "PAT" || piece == "PW") return true;
      piece_start = piece_end + 1;
    }
  }
  return false;
}

bool holds_secret_folders(std::string_view w) noexcept {
  while (w.size() > 1 && w.back() == '/') w.remove_suffix(1);
  for (std::string_view tail : {"/.config", "/.local/share", "/.local"}) {
    if (w.ends_with(tail)) {
      w.remove_suffix(tail.size());
      break;
    }
  }
  if (w == "/" || w == "~" || w == "/home" || w == "/root" || w == "/proc") return true;
  if (w.starts_with("~")) return w.find('/') == std::string_view::npos;  // ~user
  if (w.starts_with("/home/")) return w.find('/', 6) == std::string_view::npos && w.size() > 6;
  return false;
}

bool names_key_material(std::string_view pattern) noexcept {
  if (pattern.size() < 4) return false;
  std::string lower = qm::base::ascii_lower(pattern);
  for (std::string_view part : {"private key", "begin rsa", "begin openssh", "begin ec ", "begin dsa", "begin pgp",
                                "begin encrypted", "aws_secret_access_key", "ghp_", "github_pat_", "xoxb-", "xoxp-",
                                "glpat-", "-----begin"}) {
    if (contains(lower, part)) return true;
  }
  return contains(pattern, "AKIA");
}


std::optional<RiskReason> word_could_be_secret(std::string_view word) noexcept {
  if (!has_unknown(word)) return is_secret_path(word);
  if (wholly_unknown(word)) return std::nullopt;
  if (could_be_process_environment(word)) return RiskReason::reads_secrets;
  if (needs_plain_slashes(word)) {
    if (auto r = word_could_be_secret(plain_slashes(word))) return r;
  }
  // As marks_of, with each match begun at a known byte and read on through the unknown parts.
  unsigned marks = 0;
  static constexpr auto kByFirstByte = [] {
    std::array<PatternBits, 256> t{};
    for (std::size_t i = 0; i < std::size(kPatterns); ++i) {
      if (!(kPatterns[i].mark & (kApproval | kSecret))) continue;
      auto& b = t[static_cast<unsigned char>(kPatterns[i].text.front())];
      if (i < 64) {
        b.low |= std::uint64_t{1} << i;
      } else {
        b.high |= std::uint64_t{1} << (i - 64);
      }
    }
    return t;
  }();
  for (std::size_t i = 0; i < word.size(); ++i) {
    const PatternBits& bits = kByFirstByte[static_cast<unsigned char>(word[i])];
    for (std::size_t half = 0; half < 2; ++half) {
      std::uint64_t candidates = half == 0 ? bits.low : bits.high;
      while (candidates != 0) {
        auto index = static_cast<std::size_t>(std::countr_zero(candidates)) + half * 64;
        candidates &= candidates - 1;
        const auto& p = kPatterns[index];
        if (!(marks & p.mark) && could_contain_at(word, i, p.text, true)) marks |= p.mark;
      }
    }
  }
  // A directory named whole: some value of the word ends right after it or after its slash (a
  // sentinel byte marks the word's end; only an unknown part could stand for it elsewhere).
  static const auto kEnded = [] {
    std::vector<std::string> forms;
    for (const auto& p : kPatterns) {
      if (p.mark != kSecretDir) continue;
      forms.push_back(std::string(p.text) + '\x06');
      forms.push_back(std::string(p.text) + "/\x06");
    }
    return forms;
  }();
  if (!(marks & kSecret)) {
    std::string ended = std::string(word) + '\x06';
    for (std::size_t i = ended.find('/'); i != std::string::npos && !(marks & kSecret); i = ended.find('/', i + 1)) {
      for (const auto& form : kEnded) {
        if (could_contain_at(ended, i, form)) {
          marks |= kSecret;
          break;
        }
      }
    }
  }
  return secret_reason(marks);
}

bool reads_secrets(std::string_view text) noexcept { return is_secret_path(text) == RiskReason::reads_secrets; }

namespace {

// Text that leads to a home: "~/", "$HOME/", "${HOME}/", "/root/" or "/home/{user}/".
bool is_home_prefix(std::string_view before) noexcept {
  if (before == "~/" || before == "$HOME/" || before == "${HOME}/" || before == "/root/") return true;
  if (!before.starts_with("/home/") || before.size() <= 7 || before.back() != '/') return false;
  return before.find('/', 6) == before.size() - 1;
}

// Whether the path names, or lies below, one of the places the workers' sandbox holds for the
// owner's tools (qm-base/worker_view.hpp): what it holds by mount is asked about by name.
bool names_held_place(std::string_view path) noexcept {
  using qm::base::Anchor;
  bool found = false;
  for (const auto& row : qm::base::kWorkerView) {
    if (found) break;
    if (row.role != qm::base::Role::read_only || row.anchor == Anchor::given || row.paths.empty()) continue;
    // An edit of git's configuration is judged by what it sets (an alias or a pager starts a
    // program, a name does not).
    if (row.place == qm::base::Place::git_config || row.place == qm::base::Place::git_user_config) continue;
    const std::string_view prefix = row.anchor == Anchor::config    ? ".config/"
                                    : row.anchor == Anchor::data    ? ".local/share/"
                                    : row.anchor == Anchor::git_dir ? ".git/"
                                                                    : "";
    qm::base::for_each_path(row, [&](std::string_view name) {
      // A plain name ("bin") counts only right below a home; a dotted one anywhere.
      const bool anywhere = !prefix.empty() || name.front() == '.';
      const std::string_view first = prefix.empty() ? name : prefix;
      for (std::size_t at = path.find(first); !found && at != std::string_view::npos; at = path.find(first, at + 1)) {
        std::string_view rest = path.substr(at);
        if (!rest.starts_with(prefix) || !rest.substr(prefix.size()).starts_with(name)) continue;
        rest.remove_prefix(prefix.size() + name.size());
        // The place itself, or something below it.
        if (!rest.empty() && (rest.front() != '/' || rest.size() == 1)) continue;
        const std::string_view before = path.substr(0, at);
        found = anywhere ? before.empty() || before.back() == '/' : is_home_prefix(before);
      }
    });
  }
  return found;
}

}  // namespace

bool classify_write_path(std::string_view path) noexcept {
  std::string_view file = base_name(path);
  if (path.starts_with(".claude/") || file == ".claude.json") return true;
  // git runs the hooks of a repository's hook folder.
  if (path.starts_with(".git/hooks/")) return true;
  for (auto name : kStartupFileNames) {
    if (file == name) return true;
  }
  if (file.ends_with(".desktop")) return true;
  for (auto tree : kSystemTrees) {
    if (path.starts_with(tree)) return true;
  }
  if (names_held_place(path)) return true;
  unsigned marks = marks_of(path);
  if (marks & (kClaude | kStartup)) return true;
  return secret_reason(marks) == RiskReason::reads_secrets;
}

}  // namespace qm::agents
