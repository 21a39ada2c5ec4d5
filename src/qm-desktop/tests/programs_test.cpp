// Launch plans, starting a program detached with accessibility on, and the accessibility switch
// through a stand-in gsettings, as `qm-desktop launch` and `qm-desktop a11y` use them.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "desktop_process.hpp"
#include "qm-desktop/launch.hpp"
#include "qm-desktop/system.hpp"
#include "test_support.hpp"

namespace qm::desktop {
namespace {

using Args = std::vector<std::string>;
using testing::run_desktop;

// A shell character anywhere in the command string rejects the whole plan with one message. These
// include ; | > $, a newline, a quote, a backslash, a backtick and &. Empty and blank commands get
// their own message.
TEST(LaunchPlan, Table) {
  const std::string shell_line =
      "command must be a program and its arguments, not a shell line: pass the arguments in args";
  for (const char* bad : {"firefox; rm -rf ~", "a|b", "a > f", "echo $HOME", "a\nb", "a'b", "a\\b", "a`b`", "a&"}) {
    auto plan = launch_plan(bad, {});
    ASSERT_FALSE(plan) << bad;
    EXPECT_EQ(plan.error(), shell_line) << bad;
  }
  EXPECT_EQ(launch_plan("   ", {}).error(), "command is empty");
  EXPECT_EQ(launch_plan("", {}).error(), "command is empty");

  // The command string is split into the program and its arguments, and args are appended after
  // them. For a Chromium-family program the renderer accessibility flag goes first. env has four
  // entries, led by GNOME_ACCESSIBILITY=1.
  auto code = launch_plan("code --new-window", {"/tmp/x"});
  ASSERT_TRUE(code);
  EXPECT_EQ(code->program, "code");
  EXPECT_EQ(code->args, (Args{"--force-renderer-accessibility", "--new-window", "/tmp/x"}));
  EXPECT_TRUE(code->added_renderer_flag);
  EXPECT_EQ(code->env.size(), 4u);
  EXPECT_EQ(code->env[0], (std::pair<std::string, std::string>{"GNOME_ACCESSIBILITY", "1"}));

  // The flag is not doubled when the command already has it, and added_renderer_flag says it was
  // not added.
  auto chrome = launch_plan("google-chrome --force-renderer-accessibility", {});
  EXPECT_EQ(chrome->args, (Args{"--force-renderer-accessibility"}));
  EXPECT_FALSE(chrome->added_renderer_flag);

  // Arguments given apart are not checked: they never reach a shell.
  auto gedit = launch_plan("gedit  (x)  *?~#", {"a;b", "$HOME"});
  // Runs of spaces split like single ones, and characters such as ( * ? ~ # are allowed in the
  // command string.
  EXPECT_EQ(gedit->program, "gedit");
  EXPECT_EQ(gedit->args, (Args{"(x)", "*?~#", "a;b", "$HOME"}));
  EXPECT_FALSE(gedit->added_renderer_flag);
}

TEST(LaunchPlan, ChromiumFamily) {
  for (const char* yes : {"/opt/Brave/Brave-Browser", "my-electron-app", "ungoogled-chromium", "CODE", "/usr/bin/slack",
                          "SLAC\u212A", "1password"}) {
    EXPECT_TRUE(is_chromium_family(yes)) << yes;
  }
  for (const char* no : {"gedit", "firefox", "chromium/bin/gedit", "codex", "chromium-", ""}) {
    EXPECT_FALSE(is_chromium_family(no)) << no;
  }
}

class Commands : public ::testing::Test {
 protected:
  qm::testing::TempDir home;
  std::string bin = home / "bin";
  std::string state = home / "a11y-value";

  void SetUp() override {
    ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
    // A stand-in for gsettings that keeps the one value in a file.
    qm::testing::write_file(bin + "/gsettings",
                            "#!/bin/sh\n"
                            "f=" + state + "\n"
                            "case \"$1\" in\n"
                            "get) [ -f \"$f\" ] || { echo \"  cannot read $2 $3  \" >&2; exit 1; }; cat \"$f\" ;;\n"
                            "set) [ -n \"$DENY_SET\" ] && { echo denied >&2; exit 4; }; echo \"$4\" > \"$f\" ;;\n"
                            "esac\n",
                            0755);
  }
  // PATH is appended after the caller's variables, and the command runs with empty input in home.
  testing::Finished run(const Args& args, std::vector<std::string> env = {}) {
    env.push_back("PATH=" + bin + ":/usr/bin:/bin");
    return run_desktop(args, "", home.path(), env);
  }
};

TEST_F(Commands, A11ySwitch) {
  struct Step {
    Args args;
    std::vector<std::string> env;
    int status;
    std::string out, err;
  };
  const Step steps[] = {
      {{"a11y"}, {}, 1, "", "gsettings get org.gnome.desktop.interface toolkit-accessibility: cannot read org.gnome.desktop.interface toolkit-accessibility\n"},
      {{"a11y", "enable", "--yes"}, {"DENY_SET=1"}, 1, "", "gsettings set org.gnome.desktop.interface toolkit-accessibility: denied\n"},
      {{"a11y", "enable", "--yes"}, {}, 0,
       "toolkit-accessibility was unknown; it is now true. To undo: qm-desktop a11y restore unknown\n", ""},
      {{"a11y", "status"}, {}, 0, "toolkit-accessibility: true\n", ""},
      {{"a11y", "restore", "false"}, {}, 0, "toolkit-accessibility is false\n", ""},
      {{"a11y", "enable", "x", "--yes"}, {}, 0,
       "toolkit-accessibility was false; it is now true. To undo: qm-desktop a11y restore false\n", ""},
      {{"a11y", "restore", "yes"}, {}, 2, "", "qm-desktop a11y restore true|false\n"},
      {{"a11y"}, {}, 0, "toolkit-accessibility: true\n", ""},
  };
  for (const Step& s : steps) {
    auto f = run(s.args, s.env);
    EXPECT_EQ(f.status, s.status) << ::testing::PrintToString(s.args);
    EXPECT_EQ(f.out, s.out) << ::testing::PrintToString(s.args);
    EXPECT_EQ(f.err, s.err) << ::testing::PrintToString(s.args);
  }
}

// Polls for up to 200 × 25 ms = 5 s until the file ends in a newline. The probe writes a temporary
// file and renames it, so a read never sees half a line.
std::string wait_for_file(const std::string& path) {
  for (int i = 0; i < 200; ++i) {
    std::string content = qm::testing::read_file(path);
    if (!content.empty() && content.back() == '\n') return content;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return qm::testing::read_file(path);
}

TEST_F(Commands, LaunchStartsTheProgramDetached) {
  std::string seen = home / "seen";
  // A program that reports its arguments, its accessibility variable and whether it leads a session.
  qm::testing::write_file(bin + "/probe",
                          "#!/bin/sh\n"
                          "sid=$(ps -o sid= -p $$ | tr -d ' ')\n"
                          "echo \"$# [$1] [$2] $GNOME_ACCESSIBILITY $QT_ACCESSIBILITY $([ \"$sid\" = $$ ] && echo leader)\" > " +
                              seen + ".tmp\n"
                              "mv " + seen + ".tmp " + seen + "\n",
                          0755);
  // The first -- ends qm-desktop's own options, so the program receives -- and --new as its two
  // arguments. The caller's QT_ACCESSIBILITY=0 is replaced by 1, and leader shows the program runs
  // in a session of its own.
  auto f = run({"launch", "--", "--", bin + "/probe", "--", "--new"}, {"QT_ACCESSIBILITY=0"});
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_TRUE(f.out.starts_with("started " + bin + "/probe (pid ")) << f.out;
  EXPECT_EQ(wait_for_file(seen), "2 [--] [--new] 1 1 leader\n");

  // A missing program fails at start with the OS error text. A command with a shell character is
  // refused before anything starts.
  auto missing = run({"launch", "no-such-program-here"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "cannot start no-such-program-here: No such file or directory (os error 2)\n");
  auto shell = run({"launch", "probe; rm -rf /"});
  EXPECT_EQ(shell.status, 1);
  EXPECT_EQ(shell.err, "command must be a program and its arguments, not a shell line: pass the arguments in args\n");
}

// Input is fed to stdin, stdout is kept byte for byte, stderr is trimmed, and exit status 3 gives
// ok false. A command past its one-second limit is stopped and reported, long before its 30 s
// sleep ends.
TEST(RunCommand, OutputStatusAndTimeLimit) {
  auto echo = run_command({"/bin/sh", "-c", "cat; echo ' oops ' >&2; exit 3"}, std::string("in"), std::chrono::seconds(10));
  ASSERT_TRUE(echo) << echo.error();
  EXPECT_EQ(echo->stdout_bytes, "in");
  EXPECT_FALSE(echo->ok);
  EXPECT_EQ(echo->stderr_text, "oops");
  auto start = std::chrono::steady_clock::now();
  auto slow = run_command({"/bin/sleep", "30"}, std::nullopt, std::chrono::seconds(1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "/bin/sleep did not finish in 1 s");
}

}  // namespace
}  // namespace qm::desktop
