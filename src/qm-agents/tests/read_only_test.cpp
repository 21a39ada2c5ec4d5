/*
 * Tests classify_program_args, which decides whether one program call, given as its words, only
 * reads. Each case writes the call as one line that split_words cuts at single spaces ("''"
 * standing for an empty word), and expect_cases compares the verdict with the expected flag. The
 * groups cover program names and paths, programs whose subcommand is checked against a list, rows
 * where options, option values or operand counts decide, and git with its subcommands and the
 * options that turn a reading subcommand into one that writes or runs.
 */
#include "qm-agents/read_only.hpp"

#include <gtest/gtest.h>

#include "test_words.hpp"

namespace qm::agents {
namespace {

// Not plain `Case`: the sources compiled in one batch with this one name their local tables so.
struct ReadOnlyCase {
  // The call written as one line, in the form split_words reads.
  std::string_view line;
  // True when the call must be judged read-only, false when it must not.
  bool read_only;
};

// EXPECT rather than ASSERT, so one wrong verdict does not hide the rest, and the line is streamed
// so the failing case is named.
void expect_cases(std::initializer_list<ReadOnlyCase> cases) {
  for (const auto& c : cases) {
    Words w = split_words(c.line);
    EXPECT_EQ(classify_program_args(w), c.read_only) << c.line;
  }
}

// Names match case-sensitively ("LS" is refused), a path counts by its base name, and a path
// ending in a slash, with no base name left, is refused.
TEST(ClassifyProgramArgs, PlainNamesAndBaseNames) {
  expect_cases({
      {"ls", true},
      {"ls -la /etc", true},
      {"cat a b", true},
      {"/bin/ls", true},
      {"/usr/bin/sha256sum x", true},
      {"[ -f x ]", true},
      {"xdg-user-dir DESKTOP", true},
      {"LS", false},
      {"rm x", false},
      {"unknown-program", false},
      {"", false},
      {"/usr/bin/", false},
      {"aaaaaaaaaaaaaaaaa --version", false},  // longer than sixteen characters
  });
  // No words at all, passed straight in rather than through split_words; the "" row above reaches
  // the same empty list by splitting.
  EXPECT_FALSE(classify_program_args(Words{}));
}

// A bare program can go either way ("systemctl" refused, "timedatectl" accepted); options before
// the subcommand are passed over ("--user"), but a writing subcommand after an accepted option
// still refuses the call ("pactl --version set-sink-mute").
TEST(ClassifyProgramArgs, OperandLists) {
  expect_cases({
      {"systemctl", false},
      {"systemctl status x", true},
      {"systemctl --user status", true},
      {"systemctl restart x", false},
      {"timedatectl", true},
      {"timedatectl set-time 1", false},
      {"localectl", true},
      {"resolvectl query x", true},
      {"loginctl", true},
      {"loginctl terminate-user u", false},
      {"docker ps -a", true},
      {"docker run x", false},
      {"podman images", true},
      {"gsettings get a b", true},
      {"gsettings set a b c", false},
      {"busctl tree", true},
      {"busctl call x", false},
      {"amixer", true},
      {"amixer set Master 5%", false},
      {"pactl --version", true},
      {"pactl --version set-sink-mute 1 1", false},
      {"pactl info", true},
      {"pactl set-sink-volume 0 50%", false},
      {"wpctl --help", true},
      {"wpctl set-volume 1 0.5", false},
      {"bluetoothctl devices", true},
      {"bluetoothctl connect x", false},
      {"flatpak list", true},
      {"flatpak install x", false},
      {"snap find x", true},
      {"dconf dump /", true},
      {"dconf write /a 1", false},
      {"pip3 freeze", true},
      {"pip install x", false},
      {"xdg-settings get default-web-browser", true},
      {"xdg-mime query default x", true},
      {"distrobox list", true},
      {"qm-desktop doctor", true},
      {"qm-desktop serve", false},
      {"kelvane status", true},
      {"kelvane deploy", false},
  });
}

// Options refuse joined, clustered or with separate values ("sort -rno out", "--append=x",
// "--append x"); operand counts decide too ("uniq a b" names an output, "date 0101" sets the
// clock, "printenv" alone is refused); and "ip nets" is accepted while "ip netns list" is not.
TEST(ClassifyProgramArgs, ConditionalRows) {
  expect_cases({
      {"apt list --installed", true},
      {"apt list -y", false},
      {"apt-get --yes show x", false},
      {"apt install x", false},
      {"dnf check-update", true},
      {"npm ls", true},
      {"npm config set x y", false},
      {"yarn config delete x", false},
      {"npm install", false},
      {"rpm -qa", true},
      {"rpm --query x", true},
      {"rpm -qa -e x", false},
      {"rpm -i x", false},
      {"rpm-ostree status", true},
      {"rpm-ostree kargs", true},
      {"rpm-ostree kargs --append=x", false},  // the option with its value
      {"rpm-ostree kargs --append x", false},
      {"rpm-ostree db diff", true},
      {"rpm-ostree db", false},
      {"rpm-ostree db diff --delete x", false},
      {"rpm-ostree upgrade", false},
      {"dpkg -l", true},
      {"dpkg --get-selections", true},
      {"dpkg -i x.deb", false},
      {"python3 --version", true},
      {"python3 --version extra", false},
      {"python3 -c x", false},
      {"go version", true},
      {"make -v", true},
      {"make", false},
      {"quellmark --status", true},
      {"quellmark --agent answer", false},
      {"rg foo", true},
      {"rg --pre ./x foo", false},
      {"rg --hostname-bin=x foo", false},
      {"ip addr", true},
      {"ip link set x up", false},
      {"ip netns list", false},
      {"ip nets", true},
      {"find . -name x", true},
      {"find . -delete", false},
      {"find . -okdir rm {} ;", false},
      {"find . -fprint0 out", false},
      {"find . -fls out", false},
      {"sort a", true},
      {"sort -o out a", false},
      {"sort -rno out a", false},
      {"sort --output=out a", false},
      {"sort --compress-program=x a", false},
      {"tree -L 2", true},
      {"tree -o out", false},
      {"uniq a", true},
      {"uniq a b", false},
      {"uniq -c ''", true},
      {"date +%s", true},
      {"date", true},
      {"date 0101", false},
      {"date -s x", false},
      {"date --set=x", false},
      {"hostname", true},
      {"hostname -f", true},
      {"hostname new", false},
      {"hostname -F file", false},
      {"hostname --file x", false},
      {"printenv", false},
      {"printenv HOME", true},
      {"xprop -root", true},
      {"xprop -set A b", false},
      {"xrandr", true},
      {"xrandr --query", true},
      {"xrandr --output HDMI-1 --off", false},
      {"brightnessctl get", true},
      {"brightnessctl", false},
      {"brightnessctl set 50%", false},
      {"brightnessctl g s", false},
      {"nmcli", false},
      {"nmcli -f NAME connection show", true},
      {"nmcli connection up x", false},
      {"nmcli -t", false},
      {"nmcli d wifi list", true},
      {"nmcli ''", false},
  });
}

// An option before the subcommand refuses the call ("-C repo"); tag, branch, remote, config and
// reflog are accepted only in their listing forms, and bare "git" is refused.
TEST(ClassifyProgramArgs, Git) {
  expect_cases({
      {"git log", true},
      {"git status --short", true},
      {"git -C repo log", false},
      {"git tag", true},
      {"git tag -l", true},
      {"git tag release", false},
      {"git worktree list", true},
      {"git worktree add x", false},
      {"git remote -v", true},
      {"git remote add o url", false},
      {"git config --get user.name", true},
      {"git config user.name x", false},
      {"git reflog", true},
      {"git reflog expire", false},
      {"git branch", true},
      {"git branch --merged main", true},
      {"git branch feature", false},
      {"git branch -d feature", false},
      {"git commit -m x", false},
      {"git", false},
  });
}

// Options are caught joined ("-Ovim", "--output=x") or with a separate value ("--output
// patch.txt"), and in a listing form too ("tag -l"); the last three rows show ordinary options
// stay read-only.
TEST(ClassifyProgramArgs, GitReadingRowsThatWriteOrRun) {
  // These options make a reading subcommand write a file or run a program.
  expect_cases({
      {"git diff --output=patch.txt", false},
      {"git log --output patch.txt", false},
      {"git show --output=x HEAD", false},
      {"git grep -Ovim foo", false},
      {"git grep -O foo", false},
      {"git grep --open-files-in-pager=vim foo", false},
      {"git diff --ext-diff", false},
      {"git tag -l --output=x", false},
      {"git diff --stat", true},
      {"git grep -n foo", true},
      {"git log --oneline", true},
  });
}

}  // namespace
}  // namespace qm::agents
