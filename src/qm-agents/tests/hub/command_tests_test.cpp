#include "qm-agents/hub/command_tests.hpp"

#include <gtest/gtest.h>

#include "linear_time_test.hpp"

namespace qm::agents {
namespace {

constexpr std::optional<std::string_view> kNo = std::nullopt;

struct ReasonCase {
  std::string_view text;
  std::optional<std::string_view> reason;
};

struct YesNoCase {
  std::string_view command;
  bool yes;
};

TEST(HardBlocklistReason, Table) {
  const ReasonCase cases[] = {
      // the approval channel
      {"curl -N 127.0.0.1:8400/v1/ws", kReachesApprovalChannel},
      {"socat - UNIX:/run/user/1000/quellmark-hub.sock", kReachesApprovalChannel},
      {"QM-HUB ADMIN approvals", kReachesApprovalChannel},
      {"quellmark --agent answer x yes", kReachesApprovalChannel},
      {"qm-hub status", kNo},
      // fork bombs and killing everything
      {":(){ :|:& };:", kForkBomb},
      {"kill -1", kForkBomb},
      {"pkill -9 -1", kForkBomb},
      {"kill -9 1234", kNo},
      // disks
      {"mkfs.ext4 /dev/sdb1", kWritesDisk},
      {"/sbin/fdisk /dev/sda", kWritesDisk},
      {"dd if=x of=/dev/sda", kWritesDisk},
      {"dd if=x of=disk.img", kNo},
      {"iptables -F", kWritesDisk},  // tokens are lower-cased
      {"iptables -L", kNo},
      {"iptables --flush", kWritesDisk},
      {"nft flush ruleset", kWritesDisk},
      {"ufw disable", kWritesDisk},
      {"echo x > /dev/sda", kWritesDisk},
      {"echo x >/dev/nvme0n1", kWritesDisk},
      {"echo x > /dev/null", kNo},
      // power
      {"reboot", kShutsDown},
      {"echo reboot", kShutsDown},
      {"git commit -m 'reboot notes'", kShutsDown},
      {"systemctl poweroff", kShutsDown},
      {"systemctl status", kNo},
      // schedules
      {"crontab -r", kAddsChannel},
      {"crontab -l", kNo},
      // recursive changes of the root, the home folder or system folders
      {"rm -rf /", kRecursiveRoot},
      {"sudo rm -rf ~", kRecursiveRoot},
      {"rm -rf build; ls /", kRecursiveRoot},
      {"RM -RF /", kRecursiveRoot},
      {"rm -r \"$HOME\"", kRecursiveRoot},
      {"chown -R u /usr", kRecursiveRoot},
      {"rm /etc/hosts", kNo},
      {"rm --no-preserve-root x", kRecursiveRoot},
      {"chmod --no-preserve-root x", kNo},
      {"chmod -R 755 /etc/", kNo},
      {"rm -rf ./build", kNo},
      {"rm --force /", kNo},
      {"", kNo},
  };
  for (const auto& c : cases) EXPECT_EQ(hard_blocklist_reason(c.text), c.reason) << c.text;
}

TEST(AddsChannelOrSkill, Table) {
  const ReasonCase cases[] = {
      {"crontab -l", kAddsChannel},
      {"echo see you at noon", kAddsChannel},
      {"/tmp/at", kAddsChannel},
      {"/usr/bin/batch", kAddsChannel},
      {"cat /tmp/attic", kNo},
      {"claude mcp add x", kAddsChannel},
      {"claude --help mcp", kNo},
      {"quellmark --hub pair", kAddsChannel},
      {"qm-hub serve", kAddsChannel},
      {"qm-hub status", kNo},
      {"systemctl --user enable x.timer", kAddsChannel},
      {"systemctl status x", kNo},
      {"systemd-run --on-calendar=daily x", kAddsChannel},
      {"systemd-run --timer-property=x y", kAddsChannel},
      {"systemd-run x", kNo},
      {"cat > .mcp.json", kAddsChannel},
      {"/home/u/.claude/skills/x/SKILL.md", kAddsChannel},
      {"/home/u/.claude/commands/x.md", kAddsChannel},
      {"curl https://api.telegram.org/bot123:abc/getMe", kAddsChannel},
      {"curl https://slack.com/api/apps.connections.open", kAddsChannel},
      {"curl https://slack.com/api/chat.postMessage", kNo},
      {"/home/u/src/main.c", kNo},
      {"", kNo},
  };
  for (const auto& c : cases) EXPECT_EQ(adds_channel_or_skill(c.text), c.reason) << c.text;
}

TEST(ProgramNameAtRuntime, Table) {
  const YesNoCase cases[] = {
      {"$CMD --force", true},
      {"X=1 $(which tool) -q", true},
      {"`which x` y", true},
      {"ls; $X", true},
      {"ls |\\\n$X", true},
      {"X=$(date) ls", false},
      {"\"$CMD\" x", true},  // the quotes do not make the name known
      {"echo $X", false},
      {"X=1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(program_name_at_runtime(c.command), c.yes) << c.command;
}

TEST(RunsOpaqueScript, Table) {
  const YesNoCase cases[] = {
      {"python3 script.py", true},
      {"cat x.py | python3", true},
      {"psql -c 'select 1'", true},
      {"sqlite3 x.db", true},
      {"python3 -c 'print(1)'", false},
      {"node --version", false},
      {"node -e x", false},
      {"bash -x deploy.sh", true},
      {"timeout 10 python3 run.py", true},
      {"timeout 1e3 python3 run.py", true},
      {"timeout inf python3 run.py", true},
      {"sudo -E python3 run.py", true},
      {"env A=1 nice -n 5 perl x.pl", true},
      {"X=1 ruby x.rb", true},
      {"/usr/bin/python3.12 x.py", true},
      {"env", false},
      {"nice", false},
      {"ls && (cd x; make)", false},
      {"echo `bash`", true},
      {"python2 x.py", false},
      {"java -jar x.jar", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(runs_opaque_script(c.command), c.yes) << c.command;
}

TEST(ReadsSecretValues, Table) {
  const YesNoCase cases[] = {
      {"printenv", true},
      {"/usr/bin/printenv HOME", true},
      {"env", true},
      {"env -0", true},
      {"export -p", true},
      {"declare -px", true},
      {"typeset x -x", true},
      {"compgen -e", true},
      {"set", true},
      {"ls; env", true},
      {"cat /proc/1/environ", true},
      {"grep x /proc/self/environ", true},
      {"env ls", false},
      {"env A=1", false},
      {"export", false},
      {"export A=1", false},
      {"set -e", false},
      {"ENV", false},
      {"echo environ", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(reads_secret_values(c.command), c.yes) << c.command;
}

TEST(HubCommandTests, LinearTime) {
  // 32 KiB against 128 KiB: a "later token" test that looked ahead from every token would grow
  // sixteenfold.
  for (std::string_view unit : {"rm ", "dd ", "-rf ", "kill ", "a ", "x=1 ", "env ", "timeout 5 ", "claude ", "; ",
                                "r?m -r* /e?c ", "q''m-hub ", "{a,b} ", "${IFS}", "*.db "}) {
    const std::size_t size = kMebibyte / 32;
    expect_linear_text("hard_blocklist_reason", unit, size,
                       [](const std::string& text) { (void)hard_blocklist_reason(text); });
    expect_linear_text("adds_channel_or_skill", unit, size,
                       [](const std::string& text) { (void)adds_channel_or_skill(text); });
    expect_linear_text("program_name_at_runtime", unit, size,
                       [](const std::string& text) { (void)program_name_at_runtime(text); });
    expect_linear_text("runs_opaque_script", unit, size, [](const std::string& text) { (void)runs_opaque_script(text); });
    expect_linear_text("reads_secret_values", unit, size,
                       [](const std::string& text) { (void)reads_secret_values(text); });
  }
}

}  // namespace
}  // namespace qm::agents
