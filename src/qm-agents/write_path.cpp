#include "qm-agents/write_path.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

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

static_assert(std::size(kPatterns) <= 64);

// The patterns (as bits) that begin with each byte, so that each position of a text tries only
// the few that can start there.
constexpr auto kPatternsByFirstByte = [] {
  std::array<std::uint64_t, 256> t{};
  for (std::size_t i = 0; i < std::size(kPatterns); ++i) {
    t[static_cast<unsigned char>(kPatterns[i].text.front())] |= std::uint64_t{1} << i;
  }
  return t;
}();

unsigned marks_of(std::string_view text) noexcept {
  unsigned marks = 0;
  const char* data = text.data();
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t candidates = kPatternsByFirstByte[static_cast<unsigned char>(data[i])];
    while (candidates != 0) {
      auto index = static_cast<std::size_t>(std::countr_zero(candidates));
      candidates &= candidates - 1;
      const auto& p = kPatterns[index];
      if (p.text.size() <= n - i && std::memcmp(data + i, p.text.data(), p.text.size()) == 0) marks |= p.mark;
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

std::optional<RiskReason> is_secret_path(std::string_view text) noexcept { return secret_reason(marks_of(text)); }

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
