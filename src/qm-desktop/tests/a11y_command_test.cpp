// `qm-desktop a11y`: every word, against the real gsettings in a private HOME and against a switch
// that cannot be read.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "env_guard.hpp"
#include "qm-desktop/a11y_command.hpp"
#include "qm-desktop/backend/fake.hpp"
#include "qm-desktop/system.hpp"
#include "test_support.hpp"

namespace qm::desktop {
namespace {

// Exit status and the captured standard output and error of one run.
struct Outcome {
  int status;
  std::string out, err;
};

// Runs the command with the words that follow a11y against one setting backend, capturing both
// streams instead of the process's own.
Outcome run(A11ySetting& setting, const std::vector<std::string>& rest) {
  std::ostringstream out, err;
  int status = run_a11y_command(rest, setting, out, err);
  return {status, out.str(), err.str()};
}

// Expected output of enable without --yes: it explains the change and how to undo it, exits 2 and
// changes nothing.
const std::string kConfirm =
    "This switches on accessibility for the whole desktop session:\n"
    "    gsettings set org.gnome.desktop.interface toolkit-accessibility true\n"
    "Applications that were already running may need a restart. Run `qm-desktop a11y enable --yes` to do it, and "
    "`qm-desktop a11y restore false` to undo.\n";

// HOME and XDG_CONFIG_HOME point into a temporary directory and the keyfile backend is chosen, so
// the real gsettings reads and writes only a file there and the desktop session's own settings
// stay as they were.
TEST(A11yCommand, EndToEndWithRealGsettings) {
  ASSERT_TRUE(locate_program("gsettings")) << "this test needs gsettings (Debian's libglib2.0-bin) on PATH";
  qm::testing::TempDir home;
  testing::EnvGuard env;
  env.set("HOME", home.path());
  env.set("XDG_CONFIG_HOME", home / ".config");
  env.set("GSETTINGS_BACKEND", "keyfile");
  Gsettings gsettings;

  struct Step {
    std::vector<std::string> rest;
    int status;
    std::string out, err;
  };
  // The steps run in order and share the setting: each status checks what the previous write left,
  // false until enable --yes, true until restore false. Words are matched case-sensitively, and an
  // unknown word is echoed quoted with quotes and newlines escaped.
  const std::vector<Step> steps = {
      {{}, 0, "toolkit-accessibility: false\n", ""},
      {{"status"}, 0, "toolkit-accessibility: false\n", ""},
      {{"enable"}, 2, kConfirm, ""},
      {{"status"}, 0, "toolkit-accessibility: false\n", ""},  // nothing changed
      {{"enable", "now", "--yes"}, 0,
       "toolkit-accessibility was false; it is now true. To undo: qm-desktop a11y restore false\n", ""},
      {{"status"}, 0, "toolkit-accessibility: true\n", ""},
      {{"restore", "yes"}, 2, "", "qm-desktop a11y restore true|false\n"},
      {{"restore"}, 2, "", "qm-desktop a11y restore true|false\n"},
      {{"restore", "false"}, 0, "toolkit-accessibility is false\n", ""},
      {{"status"}, 0, "toolkit-accessibility: false\n", ""},
      {{"Status"}, 2, "", "qm-desktop a11y: unknown \"Status\"; use status, enable --yes or restore VALUE\n"},
      {{"en\"able\n"}, 2, "", "qm-desktop a11y: unknown \"en\\\"able\\n\"; use status, enable --yes or restore VALUE\n"},
  };
  for (const auto& s : steps) {
    Outcome r = run(gsettings, s.rest);
    std::string words;
    // The joined words label any failing expectation with the step they came from.
    for (const auto& w : s.rest) words += w + " ";
    EXPECT_EQ(r.status, s.status) << words;
    EXPECT_EQ(r.out, s.out) << words;
    EXPECT_EQ(r.err, s.err) << words;
  }

  // Without the settings program every read and write fails with its start error.
  env.set("PATH", home.path());
  // PATH now names only the empty home directory, so the program cannot be found and both the read
  // and the write report the OS start error with status 1.
  Outcome status = run(gsettings, {"status"});
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.err, "cannot start gsettings: No such file or directory (os error 2)\n");
  Outcome restore = run(gsettings, {"restore", "true"});
  EXPECT_EQ(restore.status, 1);
  EXPECT_EQ(restore.err, "cannot start gsettings: No such file or directory (os error 2)\n");
}

// Reads fail; writes are kept.
class UnreadableSetting final : public A11ySetting {
 public:
  // Every read fails with "no dconf"; writes go to the fake, whose log the test inspects.
  qm::base::Result<std::string> get(const std::string&, const std::string&) override { return qm::base::fail("no dconf"); }
  qm::base::Result<void> set(const std::string& schema, const std::string& key, const std::string& value) override {
    return inner.set(schema, key, value);
  }
  FakeA11ySetting inner;
};

TEST(A11yCommand, EnableWhenTheSwitchCannotBeReadStillSetsIt) {
  UnreadableSetting setting;
  Outcome r = run(setting, {"enable", "--yes"});
  EXPECT_EQ(r.status, 0);
  // With the old value unreadable, enable still writes and reports the previous value as unknown,
  // and the undo hint carries that same word.
  EXPECT_EQ(r.out, "toolkit-accessibility was unknown; it is now true. To undo: qm-desktop a11y restore unknown\n");
  ASSERT_EQ(setting.inner.set_log().size(), 1u);
  EXPECT_EQ(std::get<2>(setting.inner.set_log()[0]), "true");
  // No words mean status, which needs a read, so it exits 1 with the read error on standard error.
  Outcome status = run(setting, {});
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.err, "no dconf\n");
}

}  // namespace
}  // namespace qm::desktop
