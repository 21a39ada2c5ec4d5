// `qm-desktop a11y` and `qm-desktop launch` as a person runs them: the real program, the real
// gsettings on a keyfile in a private HOME, a real launched program.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qm-base/subprocess.hpp"
#include "test_support.hpp"

namespace {

using qm::testing::TempDir;

// Status -1 means the run itself failed, with the reason in err. Status -2 means the 30-second
// deadline passed. Anything else is the program's own exit code.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// The child gets exactly `env` and nothing inherited from the test process, so only the variables
// listed by the caller reach the program.
Outcome run_desktop(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  qm::base::RunSpec job;
  job.spawn.argv = {QM_DESKTOP_PROGRAM};
  job.spawn.argv.insert(job.spawn.argv.end(), args.begin(), args.end());
  job.spawn.env = env;
  job.deadline = qm::base::Deadline::after(std::chrono::seconds(30));
  auto r = qm::base::run(job);
  if (!r) return {-1, "", r.error()};
  // A timeout maps to -2 so that a hang cannot be mistaken for any real exit code.
  return {r->timed_out ? -2 : r->status.code, r->out, r->err};
}

// GSETTINGS_BACKEND=keyfile with HOME and XDG_CONFIG_HOME in the temp dir makes gsettings read and
// write a file there instead of the live desktop settings. A secret-looking API key variable is
// included so the launch test can check that it is stripped.
std::vector<std::string> private_env(const TempDir& home) {
  return {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + (home / ".config"), "GSETTINGS_BACKEND=keyfile",
          "PATH=/usr/local/bin:/usr/bin:/bin", "ANTHROPIC_API_KEY=sk-do-not-pass"};
}

TEST(DesktopCli, A11yWordsWithRealGsettings) {
  TempDir home;
  auto env = private_env(home);
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // The steps share one HOME and run in order, so each one sees what the previous one left. A
  // fresh keyfile reads false and `enable --yes` flips it to true. The bad value "maybe" exits 2
  // and changes nothing, and `restore false` returns the setting to where it started.
  const std::vector<Step> steps = {
      {{"a11y"}, 0, "toolkit-accessibility: false\n", ""},
      {{"a11y", "enable", "--yes"}, 0,
       "toolkit-accessibility was false; it is now true. To undo: qm-desktop a11y restore false\n", ""},
      {{"a11y", "status"}, 0, "toolkit-accessibility: true\n", ""},
      {{"a11y", "restore", "maybe"}, 2, "", "qm-desktop a11y restore true|false\n"},
      {{"a11y", "restore", "false"}, 0, "toolkit-accessibility is false\n", ""},
      {{"a11y", "status"}, 0, "toolkit-accessibility: false\n", ""},
  };
  for (const auto& s : steps) {
    Outcome o = run_desktop(s.args, env);
    std::string words;
    // Joins the words, e.g. "a11y enable --yes ", only to label a failing expectation.
    for (const auto& w : s.args) words += w + " ";
    EXPECT_EQ(o.status, s.status) << words << o.err;
    EXPECT_EQ(o.out, s.out) << words;
    EXPECT_EQ(o.err, s.err) << words;
  }
  // Without --yes, enable only explains what it would do and exits 2. The check `rfind(text, 0) ==
  // 0` tests that the output starts with text.
  Outcome enable = run_desktop({"a11y", "enable"}, env);
  EXPECT_EQ(enable.status, 2);
  EXPECT_EQ(enable.out.rfind("This switches on accessibility for the whole desktop session:\n", 0), 0u) << enable.out;
}

TEST(DesktopCli, LaunchStartsTheProgramWithoutSecrets) {
  TempDir home;
  const std::string report = home / "env.out";
  // The Python child writes the sorted variable names to report.t and then renames it, so `report`
  // appears complete in one step and the poll below never reads a half-written list.
  Outcome o = run_desktop({"launch", "--", "python3", "-c",
                           "import os, sys; open(sys.argv[1] + '.t', 'w').write('\\n'.join(sorted(os.environ)) + '\\n'); "
                           "os.rename(sys.argv[1] + '.t', sys.argv[1])",
                           report},
                          private_env(home));
  ASSERT_EQ(o.status, 0) << o.err;
  // launch answers once the program has started, not once it ends, so the report file may not
  // exist yet.
  EXPECT_EQ(o.out.rfind("started python3 (pid ", 0), 0u) << o.out;
  std::string names;
  // Polls at most 1000 times, 20 ms apart, giving up after about 20 s. It stops at the first
  // non-empty read.
  for (int i = 0; i < 1000 && names.empty(); ++i) {
    std::ifstream in(report);
    if (in) {
      std::stringstream s;
      s << in.rdbuf();
      names = s.str();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // launch must add GNOME_ACCESSIBILITY to the child's environment and drop the key variable.
  EXPECT_NE(names.find("GNOME_ACCESSIBILITY\n"), std::string::npos) << names;
  EXPECT_EQ(names.find("ANTHROPIC_API_KEY"), std::string::npos) << names;

  Outcome usage = run_desktop({"launch", "--"}, private_env(home));
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err, "qm-desktop launch -- PROGRAM [ARGS...]\n");
}

}  // namespace
