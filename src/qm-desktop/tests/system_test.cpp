// Finding programs, running them under a time limit, the session type, speech through a
// recording stand-in for spd-say, and the accessibility switch through the real gsettings.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "qm-desktop/system.hpp"
#include "scoped_env.hpp"
#include "test_support.hpp"
#include "timing.hpp"

namespace qm::desktop {
namespace {

using qm::testing::EnvGuard;
using qm::testing::read_file;
using qm::testing::TempDir;
using qm::testing::write_file;
using Clock = std::chrono::steady_clock;

// Each case sets or unsets the three variables (std::nullopt unsets them). WAYLAND_DISPLAY wins
// over everything else; a non-empty DISPLAY gives x11 even with the type tty. The type wayland
// counts on its own, but x11 alone gives none. Empty strings and invalid text count as unset.
TEST(SessionType, Table) {
  struct Case {
    std::optional<std::string> type, wayland, display;
    std::string want;
  };
  const Case cases[] = {
      {"wayland", std::nullopt, std::nullopt, "wayland"},
      {"x11", std::nullopt, ":0", "x11"},
      {"x11", "wayland-0", std::nullopt, "wayland"},
      {"tty", std::nullopt, ":0", "x11"},
      {std::nullopt, std::nullopt, "", "none"},
      {std::nullopt, "", "", "none"},
      {std::nullopt, "wayland-0", ":0", "wayland"},
      {"", std::nullopt, ":1", "x11"},
      {"x11", std::nullopt, std::nullopt, "none"},
      {std::nullopt, std::nullopt, std::nullopt, "none"},
      {"wayland\xff", std::nullopt, "\xff", "none"},  // invalid text counts as unset
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.set("XDG_SESSION_TYPE", c.type);
    env.set("WAYLAND_DISPLAY", c.wayland);
    env.set("DISPLAY", c.display);
    // Unset values print as "-" in the failure message.
    EXPECT_EQ(session_type(process_env()), c.want) << c.type.value_or("-") << " " << c.wayland.value_or("-") << " " << c.display.value_or("-");
  }
}

TEST(RunCommand, CollectsOutputAndTrimsStandardError) {
  // Standard output is kept byte for byte, NUL included; standard error is trimmed of surrounding
  // whitespace, tab included.
  auto r = run_command({"sh", "-c", "printf 'out\\0put'; printf '  \\n err text \\n\\t' >&2"}, std::nullopt, 10);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_bytes, std::string("out\0put", 7));
  EXPECT_EQ(r->stderr_text, "err text");
  EXPECT_TRUE(r->ok);

  // A non-zero exit still returns a result, with ok false; the invalid byte becomes U+FFFD.
  auto bad = run_command({"sh", "-c", "printf '\\377x' >&2; exit 3"}, std::nullopt, 10);
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->ok);
  EXPECT_EQ(bad->stderr_text, "\xef\xbf\xbdx");  // invalid bytes replaced

  // A child ended by a signal is also not ok.
  auto killed = run_command({"sh", "-c", "kill -TERM $$"}, std::nullopt, 10);
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->ok);
}

TEST(RunCommand, StandardInputReachesTheChild) {
  // 1 MiB with every seventh byte set to i & 0xff, so NULs and high bytes travel too. This is far
  // more than a Linux pipe holds, so writing and collecting must not wait on each other.
  std::string input(1 << 20, 'x');
  for (std::size_t i = 0; i < input.size(); i += 7) input[i] = static_cast<char>(i & 0xff);
  auto r = run_command({"cat"}, input, 20);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_bytes, input);

  // Without input the child's standard input is empty, not ours.
  auto none = run_command({"cat"}, std::nullopt, 10);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->stdout_bytes, "");

  // A child that exits without reading is no failure.
  auto early = run_command({"true"}, std::string(4 << 20, 'y'), 10);
  ASSERT_TRUE(early) << early.error();
  EXPECT_TRUE(early->ok);
}

TEST(RunCommand, DeadlineEndsTheChildAndItsGroup) {
  TempDir dir;
  // The shell records its own pid and the background sleep's pid, then waits on the sleep, so only
  // the deadline can end it.
  const std::string script = "echo $$ > " + (dir / "child") + "; sleep 300 & echo $! > " + (dir / "grandchild") + "; wait";
  auto start = Clock::now();
  // Long enough for the shell to write both pids on a busy machine, far short of the sleep.
  auto r = run_command({"sh", "-c", script}, std::nullopt, 10);
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "sh did not finish in 10 s");
  // The call takes the full 10 s and returns within kLateness after it.
  EXPECT_GE(took, std::chrono::milliseconds(9900));
  EXPECT_LT(took, std::chrono::seconds(10) + qm::testing::kLateness);
  pid_t child = std::stoi(read_file(dir / "child"));
  pid_t grandchild = std::stoi(read_file(dir / "grandchild"));
  // The child was reaped by the call (no zombie left with us); the grandchild was killed.
  EXPECT_EQ(::kill(child, 0), -1);
  EXPECT_TRUE(qm::testing::wait_process_not_running(grandchild, qm::testing::kLateness));
}

TEST(RunCommand, ABackgroundGrandchildHoldingStdoutDoesNotHoldTheCall) {
  TempDir dir;
  auto start = Clock::now();
  // The background sleep inherits standard output; the call must return when sh exits, not when
  // the pipe closes, and the sleep is ended as well.
  auto r = run_command({"sh", "-c", "sleep 60 & echo $! > " + (dir / "bg") + "; echo hi"}, std::nullopt, 10);
  auto took = Clock::now() - start;
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_bytes, "hi\n");
  EXPECT_TRUE(r->ok);
  EXPECT_LT(took, qm::testing::kLateness);  // not the background sleep's minute
  EXPECT_TRUE(qm::testing::wait_process_not_running(std::stoi(read_file(dir / "bg")), qm::testing::kLateness));
}

TEST(RunCommand, StartFailures) {
  auto missing = run_command({"qm-no-such-program-here"}, std::nullopt, 5);
  ASSERT_FALSE(missing);
  // Start errors read "cannot start <program>: <system text> (os error N)".
  EXPECT_EQ(missing.error(), "cannot start qm-no-such-program-here: No such file or directory (os error 2)");
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  write_file(dir / "noexec", "#!/bin/sh\n", 0644);
  auto denied = qm::testing::run_as_nobody([&] {
    auto r = run_command({dir / "noexec"}, std::nullopt, 5);
    return !r && r.error() == "cannot start " + (dir / "noexec") + ": Permission denied (os error 13)" ? 0 : 1;
  });
  // The result is only checked when the test runs as root.
  if (qm::testing::running_as_root()) {
    EXPECT_EQ(denied, 0);
  }
}

TEST(RunCommand, ProgramStillOpenForWritingIsRetried) {
  TempDir dir;
  const std::string path = dir / "fresh";
  // While the file is still open for writing, exec fails with ETXTBSY; the thread closes it after
  // 80 ms, and the call must retry instead of failing.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
  ASSERT_GE(fd, 0);
  const std::string body = "#!/bin/sh\necho fresh\n";
  ASSERT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  std::thread closer([fd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    ::close(fd);
  });
  auto r = run_command({path}, std::nullopt, 10);
  closer.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_bytes, "fresh\n");
}

class Speech : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("PATH", dir_.path());
  }
  // A stand-in speech program that writes its arguments, one a line, to <name>.args.
  void install(const std::string& name, const std::string& extra = "") {
    // Despite the comment, the script writes each argument followed by "|", all on one line,
    // overwriting the file on each run.
    write_file(dir_ / name, "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done > " + (dir_ / (name + ".args")) + "\n" + extra,
               0755);
  }
  std::string args_of(const std::string& name) { return read_file(dir_ / (name + ".args")); }

  TempDir dir_;
  EnvGuard env_;
};

TEST_F(Speech, SpeaksTheCleanedTextWithTheFirstInstalledProgram) {
  install("spd-say");
  install("espeak-ng");
  CommandSpeech speech;
  // Tab, \x01, U+0085 and DEL are dropped while the newline and the leading and trailing spaces
  // stay. The "--" the args show keeps text that starts with "-" from being read as options.
  auto r = speech.speak("  Hello\tthere\x01\nnext \xc2\x85line\x7f ");
  ASSERT_TRUE(r) << r.error();
  // With both installed, spd-say is chosen and its name is returned.
  EXPECT_EQ(*r, "spd-say");
  EXPECT_EQ(args_of("spd-say"), "--|  Hellothere\nnext line |");  // cleaned, not trimmed

  std::string letters(1000, 'a');
  ASSERT_TRUE(speech.speak(letters));
  // 1000 letters are cut to the first 600.
  EXPECT_EQ(args_of("spd-say"), "--|" + std::string(600, 'a') + "|");
  std::string accents;
  for (int i = 0; i < 700; ++i) accents += "é";
  ASSERT_TRUE(speech.speak(accents));
  std::string want;
  for (int i = 0; i < 600; ++i) want += "é";
  // 700 "é" (1400 bytes) become 600 characters, 1200 bytes.
  EXPECT_EQ(args_of("spd-say"), "--|" + want + "|");  // characters, not bytes
}

TEST_F(Speech, FallsBackAndReportsFailures) {
  // Only the failing espeak is installed; its trimmed stderr ends the error. Once espeak-ng exists
  // it is preferred, giving the order spd-say, espeak-ng, espeak.
  install("espeak", "echo '  espeak broke ' >&2; exit 4\n");
  CommandSpeech speech;
  EXPECT_EQ(speech.speak("hi").error(), "espeak failed: espeak broke");
  install("espeak-ng");
  EXPECT_EQ(*speech.speak("hi"), "espeak-ng");
  // Text that is empty after cleaning runs no program.
  EXPECT_EQ(speech.speak("\t\x01\x02 \n\x1b").error(), "nothing to say");
  EXPECT_EQ(speech.speak("").error(), "nothing to say");
}

TEST_F(Speech, NoEngineInstalled) {
  // A spd-say without the execute bit does not count as installed.
  write_file(dir_ / "spd-say", "not executable", 0644);
  CommandSpeech speech;
  EXPECT_EQ(speech.speak("hi").error(), "no speech engine is installed (spd-say, espeak-ng or espeak); the reply stays silent");
}

class RealGsettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // The keyfile backend with HOME and XDG_CONFIG_HOME in a temp dir keeps the run away from the
    // user's real settings and puts them in a file the test can read.
    ASSERT_TRUE(locate_program("gsettings")) << "these tests need gsettings (Debian's libglib2.0-bin) on PATH";
    env_.set("HOME", home_.path());
    env_.set("XDG_CONFIG_HOME", home_ / ".config");
    env_.set("GSETTINGS_BACKEND", "keyfile");
  }
  TempDir home_;
  EnvGuard env_;
};

TEST_F(RealGsettings, GetSetAndTheirErrors) {
  Gsettings gsettings;
  // A fresh keyfile holds no value, so the schema default false is read.
  EXPECT_EQ(gsettings.get("org.gnome.desktop.interface", "toolkit-accessibility"), "false");
  ASSERT_TRUE(gsettings.set("org.gnome.desktop.interface", "toolkit-accessibility", "true"));
  EXPECT_EQ(gsettings.get("org.gnome.desktop.interface", "toolkit-accessibility"), "true");
  EXPECT_NE(read_file(home_ / ".config/glib-2.0/settings/keyfile").find("toolkit-accessibility=true"), std::string::npos);

  auto bad_key = gsettings.get("org.gnome.desktop.interface", "no-such-key");
  ASSERT_FALSE(bad_key);
  // The error is the command prefix followed by gsettings' own non-empty message.
  EXPECT_EQ(bad_key.error().rfind("gsettings get org.gnome.desktop.interface no-such-key: ", 0), 0u) << bad_key.error();
  EXPECT_GT(bad_key.error().size(), std::string("gsettings get org.gnome.desktop.interface no-such-key: ").size());
  auto bad_value = gsettings.set("org.gnome.desktop.interface", "toolkit-accessibility", "maybe");
  ASSERT_FALSE(bad_value);
  EXPECT_EQ(bad_value.error().rfind("gsettings set org.gnome.desktop.interface toolkit-accessibility: ", 0), 0u);

  // PATH changes after the Gsettings object exists, and the call reports the start failure, so the
  // program is looked up per call.
  env_.set("PATH", home_.path());
  EXPECT_EQ(gsettings.get("org.gnome.desktop.interface", "toolkit-accessibility").error(),
            "cannot start gsettings: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qm::desktop
