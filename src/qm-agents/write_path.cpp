#include "qm-agents/write_path.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "qm-agents/shell_words.hpp"
#include "qm-agents/unicode_text.hpp"

namespace qm::agents {
namespace {

// What a substring found in a text stands for. One pass over the text finds them all.
enum Mark : unsigned {
  kApproval = 1u << 0,  // the approval machinery
  kSecret = 1u << 1,    // a place that holds secrets
  kStartup = 1u << 2,   // a place of start-up files, anywhere in a path
  kClaude = 1u << 3,    // agent configuration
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
    {"hub.db", kSecret},
    {"audit.db", kSecret},
    {"quellmark-hub.sock", kSecret},
    // files of tools and cloud clients
    {".credentials.json", kSecret},
    {"/.env", kSecret},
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
    {".ssh", kStartup},
    {"systemd/user", kStartup},
    {"/.config/quellmark", kStartup},
    {"/.config/kelvane-platform", kStartup},
    // agent configuration
    {"/.claude/", kClaude},
    {"/.claude.json", kClaude},
};

static_assert(std::size(kPatterns) <= 128);

// Directories that hold credentials, named whole: with or without a trailing slash, or with
// unknown contents after it (~/.aws/*). Inside them only the files listed above count.
constexpr std::string_view kSecretDirs[] = {
    "/.ssh", "/.aws", "/.docker", "/.kube", "/.azure", "/.config/gcloud", "/.config/gh", "/.gnupg",
    "/.password-store", "/.local/share/keyrings", "/.config/containers", "/.terraform.d", "/.config/rclone",
};

// The patterns (as bits) that begin with each byte, so that each position of a text tries only
// the few that can start there.
struct PatternBits {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
};

constexpr auto kPatternsByFirstByte = [] {
  std::array<PatternBits, 256> t{};
  for (std::size_t i = 0; i < std::size(kPatterns); ++i) {
    auto& b = t[static_cast<unsigned char>(kPatterns[i].text.front())];
    if (i < 64) {
      b.low |= std::uint64_t{1} << i;
    } else {
      b.high |= std::uint64_t{1} << (i - 64);
    }
  }
  return t;
}();

// Where a directory's name ends: at the end of the text or of its word.
bool ends_word(std::string_view text, std::size_t at) noexcept {
  if (at >= text.size()) return true;
  char c = text[at];
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '|' || c == '&' || c == ')' || c == '(' ||
         c == '<' || c == '>' || c == '\'' || c == '"' || c == '`' || c == '\x01' || c == '\x02' || c == '\x03';
}

unsigned dir_marks(std::string_view text) noexcept {
  for (auto dir : kSecretDirs) {
    std::size_t from = 0;
    while ((from = text.find(dir, from)) != std::string_view::npos) {
      std::size_t end = from + dir.size();
      if (ends_word(text, end) || (text[end] == '/' && ends_word(text, end + 1))) return kSecret;
      from = end;
    }
  }
  return 0;
}

unsigned marks_of(std::string_view text) noexcept {
  unsigned marks = 0;
  const char* data = text.data();
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const PatternBits& bits = kPatternsByFirstByte[static_cast<unsigned char>(data[i])];
    for (std::size_t half = 0; half < 2; ++half) {
      std::uint64_t candidates = half == 0 ? bits.low : bits.high;
      while (candidates != 0) {
        auto index = static_cast<std::size_t>(std::countr_zero(candidates)) + half * 64;
        candidates &= candidates - 1;
        const auto& p = kPatterns[index];
        if (p.text.size() <= n - i && std::memcmp(data + i, p.text.data(), p.text.size()) == 0) marks |= p.mark;
      }
    }
  }
  if (!(marks & (kApproval | kSecret))) marks |= dir_marks(text);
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

std::optional<RiskReason> is_secret_path(std::string_view text) noexcept { return secret_reason(marks_of(text)); }

std::optional<RiskReason> word_could_be_secret(std::string_view word) noexcept {
  if (!has_unknown(word)) return is_secret_path(word);
  if (wholly_unknown(word)) return std::nullopt;
  unsigned marks = 0;
  for (const auto& p : kPatterns) {
    if ((p.mark & (kApproval | kSecret)) && !(marks & p.mark) && could_contain(word, p.text)) marks |= p.mark;
  }
  // A directory named whole: some value of the word ends right after it or after its slash (a
  // sentinel byte marks the word's end; only an unknown part could stand for it elsewhere).
  if (!(marks & kSecret)) {
    std::string ended = std::string(word) + '\x06';
    for (auto dir : kSecretDirs) {
      std::string whole = std::string(dir) + '\x06';
      std::string slashed = std::string(dir) + "/\x06";
      if (could_contain(ended, whole) || could_contain(ended, slashed)) {
        marks |= kSecret;
        break;
      }
    }
  }
  return secret_reason(marks);
}

bool reads_secrets(std::string_view text) noexcept { return is_secret_path(text) == RiskReason::reads_secrets; }

bool classify_write_path(std::string_view path) noexcept {
  std::string_view file = base_name(path);
  if (path.starts_with(".claude/") || file == ".claude.json") return true;
  for (auto name : kStartupFileNames) {
    if (file == name) return true;
  }
  if (file.ends_with(".desktop")) return true;
  for (auto tree : kSystemTrees) {
    if (path.starts_with(tree)) return true;
  }
  unsigned marks = marks_of(path);
  if (marks & (kClaude | kStartup)) return true;
  return secret_reason(marks) == RiskReason::reads_secrets;
}

}  // namespace qm::agents
