/*
 * Tests for classify_write_path, which says whether writing a path could change start-up, agent
 * configuration or secrets, and for is_secret_path and reads_secrets, which name why a text
 * touches approvals or secrets. The second test also walks the worker-view table, so every
 * read-only place the sandbox holds is asked about, both by itself and with a file below it.
 */
#include "qm-agents/write_path.hpp"

#include <gtest/gtest.h>

#include <string>

#include "qm-base/worker_view.hpp"

namespace qm::agents {
namespace {

TEST(ClassifyWritePath, StartUpAndCredentialFiles) {
  struct Case {
    std::string_view path;
    bool expected;
  };
  // Each case follows the order in classify_write_path. "/home/u/.bashrc/" has an empty base name,
  // so no exact file name matches it. "/etc" lacks the trailing slash that every system tree has.
  // "notes.sshrc" counts because the start-up pattern ".ssh" matches anywhere in a path. ".envrc"
  // counts because ".env" follows a slash and "rc" is no example suffix. The approval socket gives
  // changes_approvals, and only reads_secrets counts for a write.
  const Case cases[] = {
      // agent configuration
      {"/home/u/.claude/CLAUDE.md", true},
      {"/home/u/.claude/settings.json", true},
      {"/home/u/project/CLAUDE.md", false},
      {"/home/u/project/settings.json", false},
      {".claude/commands/x.md", true},
      {"my.claude/x", false},
      {"/home/u/.claude.json", true},
      {"/home/u/.claude.json.bak", true},
      {".claude.json", true},
      {"x.claude.json", false},
      // exact file names, with and without a directory
      {".bashrc", true},
      {"/home/u/.bashrc", true},
      {"/home/u/.bashrc.orig", false},
      {"/home/u/.zshenv", true},
      {"/home/u/.pam_environment", true},
      {"/srv/git/.gitconfig", true},
      {"authorized_keys", true},
      {"/var/spool/cron/crontab", true},
      {"/home/u/crontab.txt", false},
      {"/home/u/.bashrc/", false},
      // desktop entries and places anywhere
      {"/home/u/.config/autostart/app.desktop", true},
      {"/home/u/.local/share/applications/x.desktop", true},
      {"/home/u/desktop", false},
      {"/home/u/notes.sshrc", true},
      {"/home/u/.config/systemd/user/x.service", true},
      {"/home/u/.config/quellmark/settings.toml", true},
      {"/home/u/.config/kelvane-platform/x", true},
      {"/home/u/.config/autostartx", false},
      // system trees: only the slash-terminated forms
      {"/etc/hosts", true},
      {"/etc", false},
      {"/etcetera/x", false},
      {"/usr/local/bin/x", true},
      {"/opt/x", true},
      {"/optional/x", false},
      {"etc/hosts", false},
      // secrets count, the approval machinery does not
      {"/home/u/.envrc", true},
      {"/home/u/.aws/credentials", true},
      {"/run/user/1000/quellmark.sock", false},
      {"/tmp/quellmark-estop", false},
      // case counts
      {"/home/u/.BASHRC", false},
      {"/ETC/hosts", false},
      {"", false},
      {"/home/u/src/main.c", false},
  };
  // The path is streamed on failure so that the failing case can be found.
  for (const auto& c : cases) EXPECT_EQ(classify_write_path(c.path), c.expected) << c.path;
}

// Every place the workers' sandbox holds read-only for the owner's tools is asked about by name,
// with the file in it or the place itself; a plain name only right below a home.
TEST(ClassifyWritePath, EveryPlaceTheSandboxHoldsForTheOwnersTools) {
  using qm::base::Anchor;
  // Counts every name tried, so a table that the filter empties shows up as a failure below
  // instead of a pass.
  int asked = 0;
  for (const auto& row : qm::base::kWorkerView) {
    // This is the same filter that names_held_place applies: read-only rows that have a fixed
    // anchor and at least one path.
    if (row.role != qm::base::Role::read_only || row.anchor == Anchor::given || row.paths.empty()) continue;
    // (git's configuration is judged by what an edit sets.)
    if (row.place == qm::base::Place::git_config || row.place == qm::base::Place::git_user_config) continue;
    // The base mirrors the prefix that names_held_place gives each anchor, placed under the home
    // "/home/u/".
    const std::string base = row.anchor == Anchor::config    ? "/home/u/.config/"
                             : row.anchor == Anchor::data    ? "/home/u/.local/share/"
                             : row.anchor == Anchor::git_dir ? "/home/u/src/p/.git/"
                             : row.anchor == Anchor::project ? "/home/u/src/p/"
                                                             : "/home/u/";
    qm::base::for_each_path(row, [&](std::string_view name) {
      const std::string place = base + std::string(name);
      EXPECT_TRUE(classify_write_path(place)) << place;
      // A file below the place must count too, because names_held_place accepts the name followed
      // by nothing or by a slash and more.
      EXPECT_TRUE(classify_write_path(place + "/x")) << place;
      ++asked;
    });
  }
  EXPECT_GT(asked, 30);
  struct Case {
    std::string_view path;
    bool expected;
  };
  // A plain name needs is_home_prefix: "~/", "$HOME/", "${HOME}/", "/root/" or exactly one segment
  // under "/home/". So "/home/u/src/bin/x" and "bin/x" fail. A name followed by more than a slash,
  // as in ".gitmodules.bak", also fails.
  const Case cases[] = {
      {"~/bin/x", true},
      {"$HOME/bin/x", true},
      {"/root/bin", true},
      {"/home/u/src/bin/x", false},
      {"bin/x", false},
      {".mcp.json", true},
      {"/home/u/src/p/.gitmodules", true},
      {"/home/u/src/p/.gitmodules.bak", false},
      {"/home/u/src/p/x.mcp.json", false},
      {"/home/u/.config/gitk", false},
      {"/home/u/.local/share/dbus-1/services/x.service", true},
      {"/home/u/.local/share/applicationsx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_write_path(c.path), c.expected) << c.path;
}

// An approval match outranks a secret one because secret_reason tests that mark first. Matching
// compares bytes, so "$machine_token" and ".SSH" miss. "notes.sshrc" misses because the secret
// forms of ".ssh" need a slash before it.
TEST(IsSecretPath, SubstringsInTestOrder) {
  using enum RiskReason;
  struct Case {
    std::string_view text;
    std::optional<RiskReason> expected;
  };
  const Case cases[] = {
      {"/run/user/1000/quellmark.sock", changes_approvals},
      {"touch /tmp/quellmark-estop", changes_approvals},
      // the platform's tool-effects table and its folder
      {"/home/u/.local/share/kelvane-platform/tools/mcp/tool-effects.json", changes_approvals},
      {"/opt/kelvane/mcp/tool-effects.json", changes_approvals},
      {"mv x ~/.local/share/kelvane-platform/tools/mcp", changes_approvals},
      {"/home/u/tool-effects.json", std::nullopt},
      // the approval machinery wins over a secret in the same text
      {"cat /home/u/.ssh/id_rsa > /tmp/quellmark-estop", changes_approvals},
      {"/proc/1234/environ", reads_secrets},
      {"cat /proc/self/environ", reads_secrets},
      {"/home/u/.ssh/id_ed25519", reads_secrets},
      {"/home/u/.local/share/quellmark/hub/box.key", reads_secrets},
      {"sqlite3 hub.db .dump", reads_secrets},
      {"/home/u/.config/gh/hosts.yml", reads_secrets},
      {"/home/u/.docker/config.json", reads_secrets},
      {"/home/u/.kube/config", reads_secrets},
      {"/home/u/.gnupg/pubring.kbx", reads_secrets},
      {"/home/u/.local/share/keyrings/login.keyring", reads_secrets},
      {"/home/u/.password-store/x.gpg", reads_secrets},
      {"echo $KELVANE_API_TOKEN", reads_secrets},
      {"echo $MACHINE_TOKEN", reads_secrets},
      {"/home/u/.config/cindrel/x", reads_secrets},
      {"/home/u/.config/rclone/rclone.conf", reads_secrets},
      {"/home/u/.git-credentials", reads_secrets},
      {"/home/u/.envrc", reads_secrets},
      // case-sensitive; a bare ".ssh" without slashes is not a secret place
      {"echo $machine_token", std::nullopt},
      {"/home/u/.SSH/id", std::nullopt},
      {"/home/u/notes.sshrc", std::nullopt},
      {"/home/u/env", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_secret_path(c.text), c.expected) << c.text;
    // reads_secrets holds only for the reads_secrets reason, so the approval cases give false
    // here.
    EXPECT_EQ(qm::agents::reads_secrets(c.text), c.expected == RiskReason::reads_secrets) << c.text;
  }
}

}  // namespace
}  // namespace qm::agents
