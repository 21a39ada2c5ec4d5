// Launch plans (shell characters refused, the renderer switch for the Chromium family) and real
// launches: environment, secrets dropped, own session, null streams, reaped; `qm-desktop launch`.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qm-desktop/launch.hpp"
#include "scoped_env.hpp"
#include "test_support.hpp"
#include "timing.hpp"

namespace qm::desktop {
namespace {

using qm::testing::EnvGuard;
using qm::testing::TempDir;
using Clock = std::chrono::steady_clock;

// The refusal text shared by launch_plan and run_launch_command, which prints it with a newline on
// its error stream.
const std::string kShellLine = "command must be a program and its arguments, not a shell line: pass the arguments in args";

// Renders a plan as the program, each argument in brackets so embedded spaces show, and "+flag"
// when launch_plan inserted the renderer switch itself.
std::string show(const qm::base::Result<LaunchPlan>& plan) {
  if (!plan) return "error: " + plan.error();
  std::string s = plan->program();
  for (const auto& a : plan->args()) s += " [" + a + "]";
  if (plan->added_renderer_flag()) s += " +flag";
  return s;
}

// The command text is split on any Unicode white space into program and leading arguments, then
// args is appended untouched; for the Chromium family --force-renderer-accessibility goes right
// after the program unless that exact word already appears in the command or args (the "=1" form
// does not count).
TEST(LaunchPlan, Table) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"code --new-window", {"/tmp/x"}, "code [--force-renderer-accessibility] [--new-window] [/tmp/x] +flag"},
      {"gedit", {}, "gedit"},
      {"  gedit \t notes.txt  ", {"a b", "$HOME;|"}, "gedit [notes.txt] [a b] [$HOME;|]"},  // args are never checked
      {"/opt/Brave/Brave-Browser", {}, "/opt/Brave/Brave-Browser [--force-renderer-accessibility] +flag"},
      {"my-electron-app", {}, "my-electron-app [--force-renderer-accessibility] +flag"},
      {"ungoogled-chromium", {}, "ungoogled-chromium [--force-renderer-accessibility] +flag"},
      {"google-chrome --force-renderer-accessibility", {}, "google-chrome [--force-renderer-accessibility]"},
      {"google-chrome", {"--force-renderer-accessibility"}, "google-chrome [--force-renderer-accessibility]"},
      {"chromium", {"--force-renderer-accessibility=1"},
       "chromium [--force-renderer-accessibility] [--force-renderer-accessibility=1] +flag"},
      {"chromium-old", {}, "chromium-old"},
      {"open (1) *.txt ~/x #y ? é", {}, "open [(1)] [*.txt] [~/x] [#y] [?] [é]"},
      {"a\xe2\x80\x83" "b", {}, "a [b]"},  // any Unicode white space separates
      {"   ", {}, "error: command is empty"},
      {"", {"x"}, "error: command is empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(launch_plan(c.command, c.args)), c.want) << c.command;
  // Shell characters are refused only in the command text: semicolon, quotes, dollar, ampersand,
  // redirections, backslash, backtick, pipe, newline and carriage return.
  for (const char* bad : {"firefox; rm -rf ~", "a\nb", "a\rb", "say \"hi\"", "echo $HOME", "a & b", "it's", "a < b",
                          "a > b", "a\\b", "`id`", "a | b"})
    EXPECT_EQ(show(launch_plan(bad, {})), "error: " + kShellLine) << bad;
  // The accessibility variables come back in a fixed order, each set to 1, for a program outside
  // the Chromium family too.
  auto plan = launch_plan("gedit", {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->env(), (std::vector<std::pair<std::string, std::string>>{{"GNOME_ACCESSIBILITY", "1"},
                                                                           {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"},
                                                                           {"QT_ACCESSIBILITY", "1"},
                                                                           {"ACCESSIBILITY_ENABLED", "1"}}));
}

TEST(ChromiumFamily, NamesAndPatterns) {
  for (const char* yes : {"chrome", "google-chrome", "google-chrome-stable", "google-chrome-beta", "google-chrome-unstable",
                          "chromium", "chromium-browser", "brave", "brave-browser", "brave-browser-stable", "microsoft-edge",
                          "microsoft-edge-stable", "vivaldi", "vivaldi-stable", "opera", "code", "code-insiders", "codium",
                          "vscodium", "electron", "slack", "discord", "signal-desktop", "obsidian", "spotify",
                          "teams-for-linux", "1password", "element-desktop", "notion-app", "figma-linux", "postman",
                          "/usr/bin/Code", "SLACK", "SLAC\u212A", "electron25", "x-ELECTRON-y", "/snap/bin/my-chromium"})
    EXPECT_TRUE(is_chromium_family(yes)) << yes;
  for (const char* no : {"firefox", "gedit", "chromium-old", "codex", "/opt/code/bin/vim", "", "chrome/", "operator", "\u00C9LECTRON"})
    EXPECT_FALSE(is_chromium_family(no)) << no;
  // Names are read with the full lower-casing the classifier uses: the dotted capital I keeps its
  // dot, so this is not "vivaldi" (one code point at a time it would have been).
  EXPECT_FALSE(is_chromium_family("V\u0130VALDI"));
}

// The cases fit a case-sensitive suffix test on _TOKEN or _API_KEY: bare TOKEN or API_KEY,
// lower-case names and longer endings such as _TOKENS are kept.
TEST(SecretVariables, Names) {
  for (const char* yes : {"ANTHROPIC_API_KEY", "KELVANE_API_TOKEN", "GITHUB_TOKEN", "OPENAI_API_KEY", "_TOKEN"})
    EXPECT_TRUE(is_secret_variable(yes)) << yes;
  for (const char* no : {"TOKEN", "TOKEN_FILE", "API_KEY", "PATH", "HOME", "github_token", "MY_TOKENS"})
    EXPECT_FALSE(is_secret_variable(no)) << no;
}

// Any number of "--" at the front are removed; later ones stay as arguments, and nothing left
// gives an empty list.
TEST(SplitLaunchArgs, OnlyLeadingSeparatorsGo) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_launch_args(V{"--", "--", "gedit"}), (V{"gedit"}));
  EXPECT_EQ(split_launch_args(V{"gedit", "--", "--new"}), (V{"gedit", "--", "--new"}));
  EXPECT_EQ(split_launch_args(V{"--"}), V{});
  EXPECT_EQ(split_launch_args(V{}), V{});
}

// The launched program: python writing what it sees to a file, then exiting.
const char* kProbe = R"(import os, sys
out = sys.argv[1]
info = ['pid=%d' % os.getpid(), 'sid=%d' % os.getsid(0), 'pgid=%d' % os.getpgid(0), 'ppid=%d' % os.getppid()]
info += ['fd%d=%s' % (fd, os.readlink('/proc/self/fd/%d' % fd)) for fd in (0, 1, 2)]
info += ['fds=%d' % len(os.listdir('/proc/self/fd'))]
info += ['arg=%s' % a for a in sys.argv[2:]]
info += ['env %s=%s' % kv for kv in sorted(os.environ.items())]
open(out + '.tmp', 'w').write('\n'.join(info) + '\n')
os.rename(out + '.tmp', out)
)";

// Polls every 20 ms for up to 20 seconds; the probe writes a .tmp name and renames it, so a file
// that opens is complete, and an empty string means it never appeared.
std::string wait_for_file(const std::string& path) {
  auto until = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < until) {
    std::ifstream in(path);
    if (in) {
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

// Prepending a newline lets the first line match too, and the newline after the line keeps "fds=4"
// from matching a longer line such as "fds=40".
bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// The variables cover both secret suffixes, an unrelated one that must survive, and a caller value
// for a variable the launch itself sets.
TEST(LaunchProgram, StartsDetachedWithAccessibilityOnAndWithoutSecrets) {
  TempDir dir;
  EnvGuard env;
  env.set("PATH", "/usr/bin:/bin");
  env.set("ANTHROPIC_API_KEY", "sk-secret");
  env.set("KELVANE_API_TOKEN", "kv-secret");
  env.set("SOME_SERVICE_TOKEN", "t");
  env.set("OTHER_API_KEY", "k");
  env.set("QT_ACCESSIBILITY", "0");
  env.set("QM_KEEP_ME", "kept");
  const std::string out = dir / "probe.out";
  std::ostringstream so, se;
  // The leading "--" is consumed as the separator while the trailing one reaches the program as an
  // argument; the report is written later by the child, hence the wait below.
  int status = run_launch_command({"--", "python3", "-c", kProbe, out, "a b", "--"}, so, se);
  ASSERT_EQ(status, 0) << se.str();
  EXPECT_EQ(se.str(), "");
  std::string text = wait_for_file(out);
  ASSERT_FALSE(text.empty()) << "the launched program never wrote its report";
  pid_t pid = -1;
  // The pid is taken from the probe's own report so the "started" message can be checked against
  // it.
  ASSERT_EQ(sscanf(text.c_str(), "pid=%d", &pid), 1);
  EXPECT_EQ(so.str(), "started python3 (pid " + std::to_string(pid) + ")\n");

  // Session and process group ids equal to the pid show the child leads a new session and group.
  EXPECT_TRUE(has_line(text, "sid=" + std::to_string(pid))) << text;  // a session of its own
  EXPECT_TRUE(has_line(text, "pgid=" + std::to_string(pid))) << text;
  for (int fd = 0; fd < 3; ++fd) EXPECT_TRUE(has_line(text, "fd" + std::to_string(fd) + "=/dev/null")) << text;
  EXPECT_TRUE(has_line(text, "fds=4")) << text;  // 0, 1, 2 and the listing itself
  EXPECT_TRUE(has_line(text, "arg=a b")) << text;
  EXPECT_TRUE(has_line(text, "arg=--")) << text;
  for (const char* line : {"env GNOME_ACCESSIBILITY=1", "env QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "env QT_ACCESSIBILITY=1",
                           "env ACCESSIBILITY_ENABLED=1", "env QM_KEEP_ME=kept"})
    EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
  // Secret names must not appear anywhere in the report.
  for (const char* secret : {"ANTHROPIC_API_KEY", "KELVANE_API_TOKEN", "SOME_SERVICE_TOKEN", "OTHER_API_KEY"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  // The caller's 0 is replaced by 1, not kept beside it.
  EXPECT_EQ(text.find("QT_ACCESSIBILITY=0"), std::string::npos);

  // The reaper collects its exit: no zombie stays behind.
  auto until = Clock::now() + qm::testing::kEventually;
  // An exited child keeps its /proc entry until its parent collects it, so waiting up to
  // kEventually for the entry to vanish checks the reaper.
  while (::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(::access(("/proc/" + std::to_string(pid)).c_str(), F_OK), 0) << "pid " << pid << " still there";
}

// A relative PATH element is skipped even though bin/planted exists under the working directory;
// had it run, the script would have created the ran file.
TEST(LaunchProgram, RunsTheFileFoundOnAbsolutePathElementsOnly) {
  TempDir dir;
  ::mkdir((dir / "bin").c_str(), 0755);
  qm::testing::write_file(dir / "bin/planted", "#!/bin/sh\n: > " + (dir / "ran") + "\n", 0755);
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  // The working directory is changed only for the lookup and restored before any assertion that
  // could end the test early.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  EnvGuard env;
  env.set("PATH", "bin:/usr/bin");
  auto r = launch_program("planted", {});
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_FALSE(r);
  // The error names the program, then the system error text and its number.
  EXPECT_EQ(r.error(), "cannot start planted: No such file or directory (os error 2)");
}

// No program after the separators is a usage error (status 2, usage on stderr, nothing on stdout);
// a refused command or one that cannot start gives status 1 and one error line.
TEST(LaunchCommand, UsageAndFailures) {
  for (const auto& rest : {std::vector<std::string>{}, std::vector<std::string>{"--"}, std::vector<std::string>{"--", "--"}}) {
    std::ostringstream out, err;
    EXPECT_EQ(run_launch_command(rest, out, err), 2);
    EXPECT_EQ(err.str(), "qm-desktop launch -- PROGRAM [ARGS...]\n");
    EXPECT_EQ(out.str(), "");
  }
  std::ostringstream out, err;
  EXPECT_EQ(run_launch_command({"firefox; reboot"}, out, err), 1);
  EXPECT_EQ(err.str(), kShellLine + "\n");
  std::ostringstream out2, err2;
  EXPECT_EQ(run_launch_command({"qm-no-such-program"}, out2, err2), 1);
  EXPECT_EQ(err2.str(), "cannot start qm-no-such-program: No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace qm::desktop
