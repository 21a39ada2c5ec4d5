// The command line of qm-desktop: the option lookup, the environment rule, the settled values of
// `serve`, and the program's answers to each command word.

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "desktop_process.hpp"
#include "qm-desktop/desktop_main.hpp"
#include "test_support.hpp"

namespace qm::desktop {
namespace {

using Args = std::vector<std::string>;
using testing::run_desktop;

// The map is moved into the lambda, so the lookup owns its data. An empty value is still returned
// as present; rejecting it is left to env_nonempty.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Only a whole argument counts, so "--json=1" is not the flag "--json".
TEST(OptionLookup, FlagsAreExactElements) {
  EXPECT_TRUE(has_flag(Args{"a", "--json"}, "--json"));
  EXPECT_FALSE(has_flag(Args{"--json=1"}, "--json"));
}

TEST(OptionLookup, EnvironmentRule) {
  // "a\xff" is not valid UTF-8. env_nonempty treats an invalid, empty or unset variable all the
  // same, as absent.
  auto env = env_of({{"SET", "v"}, {"EMPTY", ""}, {"BAD", "a\xff"}});
  EXPECT_EQ(env_nonempty(env, "SET"), "v");
  EXPECT_EQ(env_nonempty(env, "EMPTY"), std::nullopt);
  EXPECT_EQ(env_nonempty(env, "BAD"), std::nullopt);
  EXPECT_EQ(env_nonempty(env, "UNSET"), std::nullopt);
}

// A parsable --max-edge wins. If it is unparsable or has no value, QM_SCREENSHOT_MAX is tried,
// then 1920. One leading '+' is accepted, but a space, a bare "+", "++8", "-5", "12px" or
// 4294967296 (one past uint32) are not. So "-5" with env 1000 gives 1000, and 4294967296 with no
// env gives 1920.
TEST(ServeOptions, MaxEdgeFromOptionThenEnvironmentThenDefault) {
  struct Case {
    Args rest;
    std::optional<std::string> env;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {{"--max-edge", "800"}, "1000", 800},
      {{"--max-edge", "+800"}, std::nullopt, 800},
      {{"--max-edge=0"}, "1000", 0},
      {{"--max-edge", "4294967295"}, std::nullopt, 4294967295u},
      {{"--max-edge", "-5"}, "1000", 1000},
      {{"--max-edge", "12px"}, "1000", 1000},
      {{"--max-edge", "4294967296"}, std::nullopt, 1920},
      {{"--max-edge", " 800"}, std::nullopt, 1920},
      {{"--max-edge", "+"}, std::nullopt, 1920},
      {{"--max-edge", "++8"}, std::nullopt, 1920},
      {{"--max-edge"}, "1000", 1000},
      {{}, "+640", 640},
      {{}, "640 ", 1920},
      {{}, "", 1920},
      {{}, std::nullopt, 1920},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> vars;
    // The key is only set when the case has a value, so nullopt tests an unset variable, apart
    // from the "" case.
    if (c.env) vars["QM_SCREENSHOT_MAX"] = *c.env;
    EXPECT_EQ(settle_max_edge(c.rest, env_of(vars)), c.expected)
        << ::testing::PrintToString(c.rest) << " env " << c.env.value_or("(unset)");
  }
}

// --budget-ms takes a decimal uint64 with at most one leading '+'. Examples like "2.5", "-", "+",
// an empty value and 2^64 (one past UINT64_MAX) fall back to 1500, while UINT64_MAX itself is
// kept.
TEST(ServeOptions, BudgetOfContext) {
  const std::pair<Args, std::uint64_t> cases[] = {
      {{"--budget-ms", "250"}, 250},     {{"--budget-ms=+7"}, 7},         {{"--budget-ms", "2.5"}, 1500},
      {{"--budget-ms", "-"}, 1500},      {{"--budget-ms", "+"}, 1500},    {{"--budget-ms="}, 1500},
      {{"--budget-ms", "18446744073709551615"}, UINT64_MAX},            {{"--budget-ms", "18446744073709551616"}, 1500},
      {{}, 1500},
  };
  for (const auto& [rest, expected] : cases) EXPECT_EQ(settle_budget_ms(rest), expected) << ::testing::PrintToString(rest);
}

// A fixed runtime dir and pid 4242 make the derived session, socket and stop-file names
// predictable.
TEST(ServeOptions, SettledValues) {
  config::Paths paths;
  paths.runtime = "/run/user/7";
  auto read = [&](Args rest, std::map<std::string, std::string> vars = {}) {
    return read_serve_options(rest, env_of(std::move(vars)), paths, 4242);
  };

  // The defaults are the automatic backend, desktop tools only, session "pid-" plus the pid, the
  // socket and stop file under the runtime dir, and the gate closed.
  auto defaults = read({});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->backend, BackendChoice::automatic);
  EXPECT_EQ(defaults->tools, (ToolGroup{true, false}));
  EXPECT_EQ(defaults->session, "pid-4242");
  EXPECT_EQ(defaults->app_socket, "/run/user/7/quellmark.sock");
  EXPECT_EQ(defaults->emergency_stop, "/run/user/7/quellmark-estop");
  EXPECT_FALSE(defaults->gate_allow);

  // The session comes from the option, then from a non-empty QM_SESSION_ID, then "pid-4242". A
  // bare "--session" has no value and falls through to the environment. "--session=" explicitly
  // gives "", unlike an empty variable. With a repeated option, the first one wins.
  EXPECT_EQ(read({}, {{"QM_SESSION_ID", "env"}})->session, "env");
  EXPECT_EQ(read({}, {{"QM_SESSION_ID", ""}})->session, "pid-4242");
  EXPECT_EQ(read({"--session"}, {{"QM_SESSION_ID", "env"}})->session, "env");
  EXPECT_EQ(read({"--session="}, {{"QM_SESSION_ID", "env"}})->session, "");
  EXPECT_EQ(read({"--session", "a", "--session", "b"})->session, "a");

  // "wayland" is accepted as another word for the portal backend.
  const std::pair<const char*, BackendChoice> backends[] = {{"auto", BackendChoice::automatic},
                                                            {"x11", BackendChoice::x11},
                                                            {"portal", BackendChoice::portal},
                                                            {"wayland", BackendChoice::portal},
                                                            {"fake", BackendChoice::fake}};
  for (auto [word, choice] : backends) EXPECT_EQ(read({"--backend", word})->backend, choice) << word;
  EXPECT_EQ(read({"--tools=qm"})->tools, (ToolGroup{false, true}));
  EXPECT_EQ(read({"--tools", "all"})->tools, (ToolGroup{true, true}));
  // The gate word is case-sensitive: only "allow" opens it.
  EXPECT_TRUE(read({"--gate", "allow"})->gate_allow);
  EXPECT_FALSE(read({"--gate", "Allow"})->gate_allow);

  // The backend is checked before the tools.
  EXPECT_EQ(read({"--tools=bad", "--backend", "bogus"}).error(), "qm-desktop: --backend must be auto, x11, portal or fake");
  EXPECT_EQ(read({"--backend", "X11"}).error(), "qm-desktop: --backend must be auto, x11, portal or fake");
  // The error quotes the bad value with escapes, so a quote becomes \" and a newline becomes \n.
  EXPECT_EQ(read({"--tools", "Desk\"top\n"}).error(), "qm-desktop: --tools must be desktop, qm or all, not \"Desk\\\"top\\n\"");
}

// Session and stop file come from the options, max_edge from the arguments, and speech from
// settings.agents.speak. input_pause is 8 ms whatever is passed.
TEST(ServeOptions, ServeConfigAsFilled) {
  ServeOptions options;
  options.session = "s1";
  options.emergency_stop = "/r/quellmark-estop";
  config::Settings settings;
  settings.agents.speak = true;
  ServeConfig c = make_serve_config(options, Args{"--max-edge", "640"}, env_of({}), settings);
  EXPECT_EQ(c.session, "s1");
  EXPECT_EQ(c.emergency_stop, "/r/quellmark-estop");
  EXPECT_EQ(c.input_pause, std::chrono::milliseconds(8));
  EXPECT_EQ(c.max_edge, 640u);
  EXPECT_TRUE(c.speech_on);
}

// A valid version-1 file is read. Unparsable text and the unknown version 99 both give default
// settings, with speak false, and no error.
TEST(ServeOptions, BadSettingsFileGivesDefaultsSilently) {
  qm::testing::TempDir home;
  config::Paths paths;
  paths.config = home / "config";
  ASSERT_TRUE(config::create_dirs(paths.config + "/quellmark", 0700));
  qm::testing::write_file(paths.config + "/quellmark/settings.toml", "version = 1\n[agents]\nspeak = true\n");
  EXPECT_TRUE(desktop_load_settings(paths).agents.speak);
  qm::testing::write_file(paths.config + "/quellmark/settings.toml", "this is [not toml\n");
  EXPECT_FALSE(desktop_load_settings(paths).agents.speak);
  qm::testing::write_file(paths.config + "/quellmark/settings.toml", "version = 99\n");
  EXPECT_FALSE(desktop_load_settings(paths).agents.speak);
}

// A file with no version line is still read. Loading leaves its bytes unchanged and creates no
// ".v0.bak"; a non-zero access() result means that file does not exist.
TEST(ServeOptions, AnUnversionedSettingsFileIsReadButNeverRewritten) {
  qm::testing::TempDir home;
  config::Paths paths;
  paths.config = home / "config";
  ASSERT_TRUE(config::create_dirs(paths.config + "/quellmark", 0700));
  const std::string unversioned = "[agents]\nspeak = true\n";
  qm::testing::write_file(paths.settings_file(), unversioned);
  EXPECT_TRUE(desktop_load_settings(paths).agents.speak);
  EXPECT_EQ(qm::testing::read_file(paths.settings_file()), unversioned);
  EXPECT_NE(::access((paths.settings_file() + ".v0.bak").c_str(), F_OK), 0);
}

// --- the program itself ---

class Program : public ::testing::Test {
 protected:
  // Each test gets a fresh home, so settings and runtime files never carry over between tests.
  qm::testing::TempDir home;
  // The input is written to the child's stdin, which is then closed, so a command reading stdin
  // sees its end.
  testing::Finished run(const Args& args, const std::string& input = "") { return run_desktop(args, input, home.path()); }
};

// No word or an empty word prints usage on stdout and exits 2. Version ignores extra arguments.
// Unknown words are quoted with \t and \" escapes, followed by a blank line and usage on stderr.
// Serve's option errors come out before it starts. In "launch -- --", the second "--" is not taken
// as a program.
TEST_F(Program, CommandWords) {
  const std::string usage(kUsage);
  struct Case {
    Args args;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {{}, 2, usage, ""},
      {{""}, 2, usage, ""},
      {{"--version"}, 0, "qm-desktop 0.1.0\n", ""},
      {{"-V", "extra"}, 0, "qm-desktop 0.1.0\n", ""},
      {{"--help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"help"}, 0, usage, ""},
      {{"Serve"}, 2, "", "qm-desktop: unknown command \"Serve\"\n\n" + usage + "\n"},
      {{"--versio"}, 2, "", "qm-desktop: unknown command \"--versio\"\n\n" + usage + "\n"},
      {{"a\tb\"c"}, 2, "", "qm-desktop: unknown command \"a\\tb\\\"c\"\n\n" + usage + "\n"},
      {{"serve", "--tools=qm", "--backend", "bogus"}, 2, "", "qm-desktop: --backend must be auto, x11, portal or fake\n"},
      {{"serve", "--tools", "Qm"}, 2, "", "qm-desktop: --tools must be desktop, qm or all, not \"Qm\"\n"},
      {{"hook"}, 2, "", "qm-desktop hook: pre-tool-use, notification and stop are understood\n"},
      {{"hook", "PreToolUse"}, 2, "", "qm-desktop hook: pre-tool-use, notification and stop are understood\n"},
      {{"launch"}, 2, "", "qm-desktop launch -- PROGRAM [ARGS...]\n"},
      {{"launch", "--", "--"}, 2, "", "qm-desktop launch -- PROGRAM [ARGS...]\n"},
      {{"a11y", "enable"}, 2,
       "This switches on accessibility for the whole desktop session:\n"
       "    gsettings set org.gnome.desktop.interface toolkit-accessibility true\n"
       "Applications that were already running may need a restart. Run `qm-desktop a11y enable --yes` to do it, "
       "and `qm-desktop a11y restore false` to undo.\n",
       ""},
      {{"a11y", "restore"}, 2, "", "qm-desktop a11y restore true|false\n"},
      {{"a11y", "restore", "yes"}, 2, "", "qm-desktop a11y restore true|false\n"},
      {{"a11y", "Status"}, 2, "", "qm-desktop a11y: unknown \"Status\"; use status, enable --yes or restore VALUE\n"},
  };
  for (const Case& c : cases) {
    auto f = run(c.args);
    EXPECT_EQ(f.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(f.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(f.err, c.err) << ::testing::PrintToString(c.args);
  }
}

// A broken settings file leaves serve silent on stderr and it still answers the ping. Stdin ends
// after that one line, so serve exits 0.
TEST_F(Program, ServeWithABadSettingsFileSaysNothing) {
  std::string dir = home / "config/quellmark";
  ASSERT_TRUE(config::create_dirs(dir, 0700));
  qm::testing::write_file(dir + "/settings.toml", "[[[ not toml");
  auto f = run({"serve", "--tools", "qm", "--backend=wayland"}, R"({"id":1,"method":"ping"})" "\n");
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.out, R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n");
  EXPECT_EQ(f.err, "");
}

}  // namespace
}  // namespace qm::desktop
