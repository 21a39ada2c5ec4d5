/*
 * Tests classify_tool_args, which takes a command's full argv and its stripped words and returns
 * the risk reason it finds, or nothing. It also tests scan_script_text over inline script text and
 * is_device_write_target over single paths. In expect_cases each row is split once by split_words
 * and passed as both argv and stripped words; only the mail URL check in the mail test gives the
 * two different contents. A near miss sits beside each hit to pin where a rule stops matching.
 */
#include "qm-agents/program_rules.hpp"

#include <gtest/gtest.h>

#include "test_words.hpp"

namespace qm::agents {
namespace {

using enum RiskReason;

// One table row: a command line, or script text in the scan test, and the reason it must yield.
struct Case {
  std::string_view line;  // taken as argv and as stripped alike
  // std::nullopt means the line must be found harmless.
  std::optional<RiskReason> expected;
};

// Passing the same Words twice means rules that read only the stripped words and rules that read
// the whole argv see identical text; each failure prints its line.
void expect_cases(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    Words w = split_words(c.line);
    EXPECT_EQ(classify_tool_args(w, w), c.expected) << c.line;
  }
}

// Privilege tools match by base name, even with a full path or no arguments. mkfs matches alone
// and with a dot suffix, but the shorter mkf does not. dd counts only with an of= operand, find
// only with -delete or -exec, and systemctl and crontab only with reboot and -r. An empty line
// yields nothing.
TEST(ClassifyToolArgs, PrivilegeDeletionAndPower) {
  expect_cases({
      {"/usr/bin/sudo ls", admin_rights},
      {"sudo", admin_rights},
      {"pkexec x", admin_rights},
      {"rm x", deletes_data},
      {"trash-empty", deletes_data},
      {"mkfs.ext4 /dev/sdb1", deletes_data},
      {"mkfs", deletes_data},
      {"mkf", std::nullopt},
      {"dd if=/dev/zero of=x", deletes_data},
      {"dd if=a", std::nullopt},
      {"find . -name x -delete", deletes_data},
      {"find . -exec rm {} +", deletes_data},
      {"find . -name x", std::nullopt},
      {"systemctl reboot", deletes_data},
      {"systemctl status", std::nullopt},
      {"reboot", deletes_data},
      {"crontab -r", deletes_data},
      {"crontab -l", std::nullopt},
      {"", std::nullopt},
  });
}

// -print0 and -printf stay clear because they print to standard output rather than to a named
// file.
TEST(ClassifyToolArgs, FindKnowsEveryActionOfTheReadOnlyList) {
  // Every action that deletes, runs a program or writes a file, as the read-only list knows them.
  expect_cases({
      {"find . -okdir rm {} ;", deletes_data},
      {"find . -ok rm {} ;", deletes_data},
      {"find . -execdir x {} ;", deletes_data},
      {"find . -fprint out", deletes_data},
      {"find . -fprintf out %p", deletes_data},
      {"find . -fls out", deletes_data},
      {"find . -fprint0 out", deletes_data},
      {"find . -print0", std::nullopt},
      {"find . -printf %p", std::nullopt},
  });
}

// In "git -C push status", -C takes push as its directory, so status is the subcommand and nothing
// is found. gc counts only with --aggressive and reset only with --hard. restore counts unless
// --staged stands alone, since adding --worktree rewrites files again. Only npm and cargo publish
// send; pip publish and cargo remove yield nothing.
TEST(ClassifyToolArgs, GitContainersAndPackages) {
  expect_cases({
      {"git push", sends_off_machine},
      // git's own options before the subcommand are passed over: the push still pushes
      {"git -C repo push", sends_off_machine},
      {"git -c user.name=x --git-dir .git push", sends_off_machine},
      {"git -C push status", std::nullopt},
      {"git rm x", deletes_data},
      {"git gc --aggressive", deletes_data},
      {"git gc", std::nullopt},
      {"git reset --hard", deletes_data},
      {"git reset HEAD~1", std::nullopt},
      {"git stash drop", deletes_data},
      {"git branch -D x", deletes_data},
      {"git switch -f main", deletes_data},
      {"git reflog expire", deletes_data},
      {"git restore file", deletes_data},
      {"git restore --staged file", std::nullopt},
      {"git restore --staged --worktree file", deletes_data},
      {"git checkout -- file", deletes_data},
      {"git checkout main", std::nullopt},
      {"git log", std::nullopt},
      {"docker system prune", deletes_data},
      {"docker system df", std::nullopt},
      {"docker push img", sends_off_machine},
      {"podman rmi x", deletes_data},
      {"nerdctl image rm x", deletes_data},
      {"docker run x", std::nullopt},
      {"flatpak uninstall x", deletes_data},
      {"snap remove x", deletes_data},
      {"snap install x", std::nullopt},
      {"pip install -r requirements.txt", deletes_data},
      {"apt autoremove", deletes_data},
      {"apt install x", std::nullopt},
      {"cargo remove x", std::nullopt},
      {"cargo publish", sends_off_machine},
      {"npm publish", sends_off_machine},
      {"pip publish", std::nullopt},
  });
}

// A method given by -X, --request= or --method counts unless it is GET or HEAD, in either case. A
// lone -X yields nothing, and so does --jsonx, which is not --json. xh and http take the method as
// a bare word, but for curl POST is just a URL. An smtp URL counts as a message.
TEST(ClassifyToolArgs, MailMoneyTransferAndHttpClients) {
  expect_cases({
      {"sendmail a@b", sends_message},
      {"stripe charges create", spends_money},
      {"rsync -a x host:y", sends_off_machine},
      {"curl -d a=1 x", sends_off_machine},
      {"curl -XPOST x", sends_off_machine},
      {"curl -X get x", std::nullopt},
      {"curl -X HEAD x", std::nullopt},
      {"curl --request=DELETE x", sends_off_machine},
      {"curl --method put x", sends_off_machine},
      {"curl -X", std::nullopt},
      {"curl --json {} x", sends_off_machine},
      {"curl --jsonx x", std::nullopt},
      {"curl --upload-file f x", sends_off_machine},
      {"curl smtp://mail.example", sends_message},
      {"http POST x", sends_off_machine},
      {"curl POST x", std::nullopt},
      {"xh PATCH x", sends_off_machine},
      {"wget -qO- x", std::nullopt},
      {"curl -fsSL x", std::nullopt},
  });
  // The mail URL is looked for in the whole argv, not only in the stripped words.
  Words argv = split_words("stdbuf smtp://x curl y");
  // The smtp URL appears only in argv, behind a wrapper, so sends_message here proves the URL
  // search reads argv rather than the stripped words.
  Words stripped = split_words("curl y");
  EXPECT_EQ(classify_tool_args(argv, stripped), sends_message);
}

// Flag letters before X, d, F or T do not hide them. In -soX, o takes the rest of the cluster as
// its file name, so no method is read. wget's -nd is not read as a cluster.
TEST(ClassifyToolArgs, CurlShortOptionClusters) {
  // A method or an upload inside a cluster of curl's short options is read.
  expect_cases({
      {"curl -sXPOST x", sends_off_machine},
      {"curl -sX POST x", sends_off_machine},
      {"curl -sXGET x", std::nullopt},
      {"curl -sd a=1 x", sends_off_machine},
      {"curl -sF f=@x x", sends_off_machine},
      {"curl -sT f x", sends_off_machine},
      {"curl -soX x", std::nullopt},  // X is the name of the output file here
      {"curl -sL x", std::nullopt},
      {"wget -nd x", std::nullopt},   // wget's letters mean other things
  });
}

// Targets of cp, mv, ln, tee, sed -i and perl -pi count when they name /etc, the home directory or
// a start-up file. /tmp and plain relative names pass. A trailing -t with no directory yields
// nothing. tee -a and sed without -i yield nothing too. perl -e unlink counts through its inline
// code.
TEST(ClassifyToolArgs, ForgesCloudAndWritingFiles) {
  expect_cases({
      {"gh pr merge 1", sends_off_machine},
      {"gh auth token", reads_secrets},
      {"gh pr list", std::nullopt},
      {"kubectl apply -f x", sends_off_machine},
      {"kubectl get pods", std::nullopt},
      {"cp a /etc/x", deletes_data},
      {"cp a b", std::nullopt},
      {"cp a /tmp/b", std::nullopt},
      {"cp /etc/x -t", std::nullopt},
      {"mv a ~/x", deletes_data},
      {"ln -s a $HOME/x", deletes_data},
      {"cp a .bashrc", deletes_data},
      {"cp", std::nullopt},
      {"tee /etc/x", deletes_data},
      {"tee -a /etc/x", std::nullopt},
      {"tee out", std::nullopt},
      {"sed -i s/a/b/ /etc/hosts", deletes_data},
      {"sed -i s/a/b/ notes.txt", std::nullopt},
      {"sed s/a/b/ /etc/hosts", std::nullopt},
      {"sed --in-place s/a/b/ /etc/hosts", deletes_data},
      // getopt reads an abbreviated long option as the option itself
      {"sed --in-plac s/a/b/ /etc/hosts", deletes_data},
      {"perl -pi -e s/a/b/ ~/x", deletes_data},
      {"perl -pi -e s/a/b/ x", std::nullopt},
      {"perl -e unlink(x)", deletes_data},
  });
}

// gdbus and busctl count only for call, and xinput only for set-prop; monitoring or listing yields
// nothing. printenv counts for token- or key-like names in either case, such as api_key. Inline
// code after -c or -e is scanned for python3, also with a version or bare dot suffix, and for
// node. python2, ruby -e with no code, and print(1) yield nothing.
TEST(ClassifyToolArgs, DesktopQuellmarkSecretsAndInterpreters) {
  expect_cases({
      {"xdotool key x", controls_desktop},
      {"gdbus monitor --system", std::nullopt},
      {"gdbus call --system x", controls_desktop},
      {"xinput list", std::nullopt},
      {"xinput set-prop 1 2 3", controls_desktop},
      {"busctl call x", controls_desktop},
      {"busctl tree", std::nullopt},
      {"qm-desktop a11y enable", controls_desktop},
      {"qm-desktop a11y status", std::nullopt},
      {"quellmark --agent answer x", changes_approvals},
      {"quellmark --status", std::nullopt},
      {"secret-tool lookup a b", reads_secrets},
      {"printenv GITHUB_TOKEN", reads_secrets},
      {"printenv api_key", reads_secrets},
      {"printenv HOME", std::nullopt},
      {"gpg -d x.gpg", reads_secrets},
      {"gpg --export-secret-keys", reads_secrets},
      {"gpg --list-keys", std::nullopt},
      {"python3 -c print(1)", std::nullopt},
      {"python3 script.py", std::nullopt},
      {"python3.12 -c os.remove(x)", deletes_data},
      {"python3. -c os.remove(x)", deletes_data},
      {"node -e fetch(u)", sends_off_machine},
      {"ruby -e", std::nullopt},
      {"python2 -c os.remove(x)", std::nullopt},
  });
  // The code is one word holding blanks and a semicolon, as a caller's argv can be without
  // split_words. shutil.rmtree inside it is still found as deletion.
  Words rmtree = {"python3", "-c", "import shutil; shutil.rmtree(p)"};
  EXPECT_EQ(classify_tool_args(rmtree, rmtree), deletes_data);
}

// Text is lower-cased first, so RM matches, and quotes around 'rm x' do not hide it. Groups are
// tried in a fixed order and the first match wins, so sudo rm -r x reports deletes_data rather
// than admin_rights.
TEST(ScanScriptText, GroupsInOrderAfterLowerCasing) {
  const Case cases[] = {
      {"RM -rf x", deletes_data},
      {"os.remove(p)", deletes_data},
      {"'rm x'", deletes_data},
      {"import os; os.system('sudo x')", admin_rights},
      {"import smtplib", sends_message},
      {"urllib.request.urlopen(u)", sends_off_machine},
      {"import pyautogui", controls_desktop},
      {"sudo rm -r x", deletes_data},  // the delete group is tried first
      {"print(1)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_script_text(c.line), c.expected) << c.line;
}

// Empty paths and plain relative names are false; root, ~, variables and start-up files anywhere
// are true. Block devices count even when cut short, as /dev/sd and /dev/mmcblk do, but /dev/nvm
// does not. /dev/null, /dev/shm and paths under /tmp, /var/tmp and /run/user are false, while /tmp
// itself and any home path are true.
TEST(IsDeviceWriteTarget, Rules) {
  struct Target {
    std::string_view path;
    bool expected;
  };
  const Target cases[] = {
      {"", false},
      {"/", true},
      {"~", true},
      {"$X", true},
      {"ab", false},
      {"a/.bashrc", true},  // a start-up file, relative or not
      {"/dev/sda", true},
      {"/dev/sd", true},
      {"/dev/nvme0n1", true},
      {"/dev/nvm", false},
      {"/dev/mmcblk0", true},
      {"/dev/mmcblk", true},
      {"/dev/mapper/x", true},
      {"/dev/dm-0", true},
      {"/dev/null", false},
      {"/dev/shm/x", false},
      {"/tmp/a", false},
      {"/var/tmp/a", false},
      {"/run/user/1000/x", false},
      {"/tmp", true},
      {"/home/u/x", true},
      {"~/notes", true},
      {"$HOME/x", true},
      {"out.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_device_write_target(c.path), c.expected) << c.path;
}

}  // namespace
}  // namespace qm::agents
