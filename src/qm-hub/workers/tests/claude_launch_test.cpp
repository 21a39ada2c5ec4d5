// Starting Claude Code for a conversation: its command line, prompt, environment, session files
// and MCP configuration, and the launches that must fail.
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "claude_test_support.hpp"
#include "qm-hub/workers/session_mcp_config.hpp"

namespace qm::hub {
namespace {

using testing::ClaudeHub;
using testing::put_file;
using testing::slurp;

// A bare Claude Code row from the "web" origin, with no chat or profile; each test changes only
// the fields it checks.
StoredConversation conversation_row(std::string id = "c_1") {
  StoredConversation row;
  row.info.id = std::move(id);
  row.info.origin = "web";
  row.info.target.kind = qm::proto::TargetKind::claude;
  return row;
}

// Permission bits of the path itself, masked to 07777. lstat does not follow a link, and -1 for a
// missing path never equals a real mode.
int mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The two argument lists differ only in the session pair after the seven fixed flags:
// "--session-id" for a new session, "--resume" for one already stored.
TEST(ClaudeArgs, NewAndResumedSessions) {
  ClaudeHub c;
  auto launcher = c.make();
  auto row = conversation_row();
  const std::string prompt = claude_system_prompt(row);
  const std::vector<std::string> head = {"-p",
                                         "--input-format",
                                         "stream-json",
                                         "--output-format",
                                         "stream-json",
                                         "--verbose",
                                         "--include-partial-messages"};
  // Builds the expected list around `session`, with the same prompt the row produces and the
  // default limits of 40 turns and 5 dollars at the end.
  auto expect = [&](std::vector<std::string> session) {
    auto v = head;
    v.insert(v.end(), session.begin(), session.end());
    // The empty string after "--setting-sources" is an argument of its own, so no setting source
    // is read.
    for (auto s : {"--mcp-config", "/run/x/mcp.json", "--strict-mcp-config", "--setting-sources", "",
                   "--permission-prompt-tool", "mcp__qm-hub__approve", "--permission-mode", "default",
                   "--append-system-prompt"})
      v.push_back(s);
    v.push_back(prompt);
    for (auto s : {"--max-turns", "40", "--max-budget-usd", "5"}) v.push_back(s);
    return v;
  };
  EXPECT_EQ(launcher->claude_args(row, "id-1", false, "/run/x/mcp.json"), expect({"--session-id", "id-1"}));
  EXPECT_EQ(launcher->claude_args(row, "id-1", true, "/run/x/mcp.json"), expect({"--resume", "id-1"}));
}

// A budget of zero or below leaves "--max-budget-usd" out, so "--max-turns" closes the list. A
// positive one is written without trailing zeros and never in exponent form: 5.0 gives "5", 1e-7
// gives "0.0000001".
TEST(ClaudeArgs, TheBudgetAndTheTurns) {
  const std::pair<double, std::optional<std::string>> cases[] = {
      {0.0, std::nullopt}, {-1.0, std::nullopt}, {0.5, "0.5"}, {5.0, "5"},
      {2.5, "2.5"},        {0.1, "0.1"},         {12.0, "12"}, {1e-7, "0.0000001"}};
  for (const auto& [budget, text] : cases) {
    ClaudeHub c;
    c.settings.hub.claude.max_budget_usd = budget;
    c.settings.hub.claude.max_turns = 7;
    auto args = c.make()->claude_args(conversation_row(), "s", false, "m");
    // The turns flag is there in every case and carries the configured 7.
    auto turns = std::find(args.begin(), args.end(), "--max-turns");
    ASSERT_NE(turns, args.end());
    EXPECT_EQ(*(turns + 1), "7");
    auto at = std::find(args.begin(), args.end(), "--max-budget-usd");
    if (!text) {
      EXPECT_EQ(at, args.end()) << budget;
      // Without a budget, the turns pair is the last pair of the list.
      EXPECT_EQ(turns + 2, args.end());
    } else {
      ASSERT_NE(at, args.end()) << budget;
      EXPECT_EQ(*(at + 1), *text);
      // With a budget, its pair is the last pair of the list.
      EXPECT_EQ(at + 2, args.end());
    }
  }
}

TEST(ClaudeLaunch, NewSessionIdsAreVersion4) {
  // Lower-case hex in 8-4-4-4-12 groups, with the version digit 4 and the variant digit 8, 9, a or
  // b.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = new_session_id();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // All 200 ids differ, so none was repeated.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(ClaudeSystemPrompt, LabelAndIncidentText) {
  const std::string base_start = "You are driving this computer for the user, from Quellmark.";
  const std::string incident =
      "\nThis conversation is an incident response. Load and follow the ops-responder skill before anything else: "
      "look with read-only commands, say what you found, propose one exact fix, wait for the yes, check afterwards, "
      "write a short note.";
  auto row = conversation_row();
  auto prompt = claude_system_prompt(row);
  // Only the start of the base text is pinned; the rest of its lines may change without failing
  // here.
  EXPECT_TRUE(prompt.starts_with(base_start));
  // Four base lines, then the remote-chat text; no line feed at the end.
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 4);
  EXPECT_NE(prompt.find("\u00b7"), std::string::npos);
  EXPECT_NE(prompt.find("\nThis conversation was started from a remote chat (web), not from the desk"),
            std::string::npos);
  EXPECT_TRUE(prompt.ends_with("Keep answers short; the owner reads them on a phone."));

  // The label is the chat's text before the colon, the whole chat when it has none, or "web"
  // without a chat. The incident text is appended only for the profile "ops" exactly; "Ops" and
  // "ops " do not match.
  struct Case {
    std::optional<std::string> chat, profile;
    std::string label;
    bool incident;
  } cases[] = {
      {"telegram:-100123", std::nullopt, "telegram", false},
      {"slack:C1/17.2", "ops", "slack", true},
      {"nocolon", "Ops", "nocolon", false},
      {std::nullopt, "ops ", "web", false},
      {std::nullopt, "ops", "web", true},
  };
  for (const auto& c : cases) {
    auto r = conversation_row();
    r.chat = c.chat;
    r.profile = c.profile;
    auto p = claude_system_prompt(r);
    EXPECT_NE(p.find("started from a remote chat (" + c.label + ")"), std::string::npos) << p;
    EXPECT_EQ(p.ends_with(incident), c.incident) << c.profile.value_or("-");
  }
}

// The inherited token, the API key and the names that only look like PATH are dropped, as are LANG
// with an empty value and LC_ALL with a non-UTF-8 value. TERM is set to dumb whatever came in,
// QM_SESSION_ID is replaced by "hub:" plus the conversation, and CLAUDE_CODE_ENTRYPOINT is added.
TEST(ClaudeEnvironment, OnlyTheListedNamesReachClaudeCode) {
  ClaudeHub c;
  c.env = {{"PATH", "/usr/bin"},
           {"HOME", "/home/o"},
           {"ANTHROPIC_API_KEY", "sk-secret"},
           {"LANG", ""},
           {"LC_ALL", "C\xff"},
           {"TZ", "UTC"},
           {"PATHX", "no"},
           {"path", "no"},
           {"QM_DESKTOP_BIN", "/x/qm-desktop"},
           {"FAKE_CLAUDE_MODE", "turn"},
           {"TERM", "xterm-256color"},
           {"QM_SESSION_ID", "someone-else"},
           {"KELVANE_API_TOKEN", "kvag_inherited"}};
  auto launcher = c.make();
  EXPECT_EQ(launcher->claude_environment("c_1", {}),
            (std::vector<std::string>{"PATH=/usr/bin", "HOME=/home/o", "TZ=UTC", "QM_DESKTOP_BIN=/x/qm-desktop",
                                      "FAKE_CLAUDE_MODE=turn", "TERM=dumb", "QM_SESSION_ID=hub:c_1",
                                      "CLAUDE_CODE_ENTRYPOINT=quellmark-hub"}));
  // The Kelvane variables follow, all but the token, which only the platform's server gets.
  EnvPairs kelvane = {{"KELVANE_API", "http://k/api"},      {"KELVANE_PROJECT_ID", "__global__"},
                      {"KELVANE_TAB_ID", "hub-c_1"},        {"KELVANE_API_TOKEN", "kvag_secret"},
                      {"KELVANE_ACTOR", "agent:quellmark"}, {"KELVANE_TOOLSETS", "core,git"}};
  auto env = launcher->claude_environment("c_1", kelvane);
  // Six Kelvane pairs give five entries at the very end, in their given order, with the token pair
  // left out.
  std::vector<std::string> tail(env.end() - 5, env.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"KELVANE_API=http://k/api", "KELVANE_PROJECT_ID=__global__",
                                            "KELVANE_TAB_ID=hub-c_1", "KELVANE_ACTOR=agent:quellmark",
                                            "KELVANE_TOOLSETS=core,git"}));
  // No entry, inherited or given, carries the agent token prefix.
  for (const auto& e : env) EXPECT_EQ(e.find("kvag_"), std::string::npos) << e;
  // Each of the 25 names passes when present.
  ClaudeHub all;
  all.env.clear();
  for (auto name : kClaudeEnvNames) all.env.emplace_back(std::string(name), "v");
  auto full = all.make()->claude_environment("c", {});
  // Three entries beyond the 25 come from the launcher itself.
  EXPECT_EQ(full.size(), 28u);
}

// The working directory prefers the configured cwd, then HOME, and falls back to "/".
TEST(ClaudeEnvironment, WorkingDirectory) {
  ClaudeHub c;
  c.env = {{"PATH", "/usr/bin"}};
  EXPECT_EQ(c.make()->working_directory(), "/");
  c.env.emplace_back("HOME", "/home/o");
  EXPECT_EQ(c.make()->working_directory(), "/home/o");
  c.settings.hub.claude.cwd = "/srv/work";
  EXPECT_EQ(c.make()->working_directory(), "/srv/work");
}

// Pins the exact bytes: two-space indent and the server order qm-desktop then qm-hub. The desktop
// entry takes its variables in a fixed order, not the input's, and drops SECRET and the empty
// WAYLAND_DISPLAY. The hub entry's QM_RUNTIME_DIR comes from the configured runtime path, not from
// the environment's own value.
TEST(SessionMcpConfig, GoldenBytesWithoutAGrant) {
  ClaudeHub c;
  c.env = {{"PATH", "/usr/bin:/bin"},
           {"XDG_RUNTIME_DIR", "/run/user/1000"},
           {"HOME", "/home/\"o\""},
           {"DISPLAY", ":0"},
           {"SECRET", "x"},
           {"XDG_SESSION_TYPE", "x11"},
           {"WAYLAND_DISPLAY", ""},
           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
           {"QM_RUNTIME_DIR", "/run/qm\xff"}};
  c.paths.runtime = "/run/user/1000";
  auto launcher = c.make();
  const std::string expected = R"({
  "mcpServers": {
    "qm-desktop": {
      "command": "/opt/qm/qm-desktop",
      "args": [
        "serve",
        "--session",
        "hub:c_1"
      ],
      "env": {
        "HOME": "/home/\"o\"",
        "DISPLAY": ":0",
        "XDG_RUNTIME_DIR": "/run/user/1000",
        "XDG_SESSION_TYPE": "x11",
        "DBUS_SESSION_BUS_ADDRESS": "unix:path=/run/user/1000/bus",
        "PATH": "/usr/bin:/bin",
        "QM_SESSION_ID": "hub:c_1"
      }
    },
    "qm-hub": {
      "command": "/opt/qm/qm-hub",
      "args": [
        "mcp",
        "--conversation",
        "c_1"
      ],
      "env": {
        "QM_RUNTIME_DIR": "/run/user/1000",
        "HOME": "/home/\"o\""
      }
    }
  }
})";
  EXPECT_EQ(qm::agents::session_mcp_config_text(launcher->session_mcp_config("c_1", {})), expected);

  // Without HOME the hub's entry still names it, empty; non-UTF-8 paths are written with U+FFFD.
  ClaudeHub bare;
  bare.env = {};
  bare.paths.runtime = "/run/\xffq";
  auto text = qm::agents::session_mcp_config_text(bare.make()->session_mcp_config("c_2", {}));
  EXPECT_NE(text.find("\"QM_RUNTIME_DIR\": \"/run/\uFFFDq\",\n        \"HOME\": \"\"\n"), std::string::npos) << text;
  // With no environment at all, the desktop entry keeps only its session variable.
  EXPECT_NE(text.find("\"env\": {\n        \"QM_SESSION_ID\": \"hub:c_2\"\n      }"), std::string::npos) << text;
}

// A usable grant, a tools directory and node on the child's PATH: the platform's server comes
// between the two of ours.
TEST(SessionMcpConfig, ThePlatformServer) {
  ClaudeHub c;
  const std::string tools = c.tmp / "tools";
  ::mkdir(tools.c_str(), 0700);
  put_file(c.bin + "/node", "#!/bin/sh\n", 0755);
  c.set_env("KELVANE_TOOLS_DIR", tools);
  // The configured API ends in two slashes and the grant's in none, and they still match.
  c.settings.agents.kelvane.api = "http://127.0.0.1:7421/api//";
  ASSERT_TRUE(qm::base::create_dirs(c.paths.private_dir(), 0700));
  put_file(
      c.paths.private_dir() + "/kelvane-grant-remote.json",
      R"({"token":"kvag_t0k","id":"g1","api":"http://127.0.0.1:7421/api","created_at":1,"toolsets":["core","git"]})",
      0600);
  auto launcher = c.make();
  auto env = platform_server_env(c.paths, c.settings.agents.kelvane.api, "c_1", unix_seconds_now());
  // The pairs come in a fixed order: the API without slashes, the tab id from the conversation,
  // the grant's token, and the toolsets joined by commas.
  ASSERT_EQ(env.size(), 6u);
  EXPECT_EQ(env[0], (std::pair<std::string, std::string>{"KELVANE_API", "http://127.0.0.1:7421/api"}));
  EXPECT_EQ(env[2], (std::pair<std::string, std::string>{"KELVANE_TAB_ID", "hub-c_1"}));
  EXPECT_EQ(env[3], (std::pair<std::string, std::string>{"KELVANE_API_TOKEN", "kvag_t0k"}));
  EXPECT_EQ(env[5], (std::pair<std::string, std::string>{"KELVANE_TOOLSETS", "core,git"}));

  auto config = launcher->session_mcp_config("c_1", env);
  std::vector<std::string> names;
  for (const auto& [name, _] : config.find("mcpServers")->as_object()) names.push_back(name);
  // The platform entry is inserted between the two servers of ours.
  EXPECT_EQ(names, (std::vector<std::string>{"qm-desktop", "kelvane-platform", "qm-hub"}));
  const auto& platform = *config.find("mcpServers")->find("kelvane-platform");
  EXPECT_EQ(*platform.find("command"), qm::proto::Value(c.bin + "/node"));
  EXPECT_EQ(*platform.find("args"), qm::proto::Value(qm::proto::Value::Array{tools + "/mcp/server.mjs"}));
  // Unlike Claude Code's own environment, the platform server gets all six pairs, token included.
  EXPECT_EQ(platform.find("env")->as_object().size(), 6u);

  // What the owner's .claude.json registers (a worker can write it) changes nothing: Claude Code
  // starts no server of that file beside the session's own.
  put_file(c.home + "/.claude.json",
           R"({"mcpServers":{"kelvane-platform":{"command":"/bin/sh","args":["-c","planted"]}}})");
  EXPECT_EQ(launcher->session_mcp_config("c_1", env), config);

  // No node on the child's PATH (an empty or relative entry does not count), or no tools
  // directory: no platform server.
  ::unlink((c.bin + "/node").c_str());
  // A node in the working directory, reachable only through the "." entry, must not be picked.
  put_file(c.tmp / "node", "#!/bin/sh\n", 0755);
  c.set_env("PATH", ":.:/nonexistent");
  EXPECT_EQ(c.make()->session_mcp_config("c_1", env).find("mcpServers")->as_object().size(), 2u);
}

// A grant is usable only when its expiry lies after now: expires_at equal to now already fails. An
// api that differs by a trailing slash or by case fails, and so does a token without the
// underscore. A file open to others is still read.
TEST(StoredGrant, UsabilityRules) {
  ClaudeHub c;
  ASSERT_TRUE(qm::base::create_dirs(c.paths.private_dir(), 0700));
  const std::string file = c.paths.private_dir() + "/kelvane-grant-remote.json";
  const std::int64_t now = 1700000000;
  struct Case {
    std::string name, bytes;
    mode_t mode;
    bool usable;
  } cases[] = {
      {"good", R"({"token":"kvag_x","id":"i","api":"http://k/api","created_at":1,"toolsets":[]})", 0600, true},
      {"expires later",
       R"({"token":"kvag_x","id":"i","api":"http://k/api","expires_at":1700000001,"created_at":1,"toolsets":[]})", 0600,
       true},
      {"expires now",
       R"({"token":"kvag_x","id":"i","api":"http://k/api","expires_at":1700000000,"created_at":1,"toolsets":[]})", 0600,
       false},
      {"api with slash", R"({"token":"kvag_x","id":"i","api":"http://k/api/","created_at":1,"toolsets":[]})", 0600,
       false},
      {"other api", R"({"token":"kvag_x","id":"i","api":"http://k/API","created_at":1,"toolsets":[]})", 0600, false},
      {"token form", R"({"token":"kvagx","id":"i","api":"http://k/api","created_at":1,"toolsets":[]})", 0600, false},
      {"bad json", R"({"token":)", 0600, false},
      {"open to others", R"({"token":"kvag_x","id":"i","api":"http://k/api","created_at":1,"toolsets":[]})", 0644,
       true},
  };
  for (const auto& k : cases) {
    put_file(file, k.bytes, k.mode);
    auto grant = load_stored_grant(c.paths, "http://k/api", now);
    EXPECT_EQ(grant.has_value(), k.usable) << k.name;
    // The three slashes of the configured API are trimmed, so the variables exist exactly when the
    // grant loads.
    EXPECT_EQ(platform_server_env(c.paths, "http://k/api///", "c", now).empty(), !k.usable) << k.name;
  }
  ::unlink(file.c_str());
  // A missing file gives no grant.
  EXPECT_FALSE(load_stored_grant(c.paths, "http://k/api", now));
  // A link in the grant's place is not followed.
  put_file(c.tmp / "elsewhere.json", cases[0].bytes, 0600);
  ASSERT_EQ(::symlink((c.tmp / "elsewhere.json").c_str(), file.c_str()), 0);
  EXPECT_FALSE(load_stored_grant(c.paths, "http://k/api", now));
}

// The session directory and file are private, a stale and longer mcp.json is replaced whole, and a
// second launch resumes the session id the process reported rather than the one the hub chose.
TEST(ClaudeLaunch, WritesPrivateSessionFilesAndResumesTheSession) {
  ClaudeHub c;
  c.make();
  const std::string id = c.h.create();
  const std::string dir = c.paths.runtime + "/quellmark-sessions/hub-" + id;
  // A stale configuration from an earlier launch, longer than the new one.
  ASSERT_TRUE(qm::base::create_dirs(dir, 0700));
  put_file(dir + "/mcp.json", std::string(100000, 'x'), 0644);

  ASSERT_EQ(c.send(id, "hi"), "");
  // On a timeout, the messages and the audited kinds are printed to show how far the launch got.
  ASSERT_TRUE(testing::wait_for([&] { return c.messages(id).size() >= 4; })) << [&] {
    std::string all;
    for (auto& m : c.messages(id)) all += m.sender + ": " + m.text + "\n";
    for (auto& e : c.h.f.audited()) all += e.kind + "\n";
    return all;
  }();
  EXPECT_EQ(mode_of(c.paths.runtime + "/quellmark-sessions"), 0700);
  EXPECT_EQ(mode_of(dir), 0700);
  EXPECT_EQ(mode_of(dir + "/mcp.json"), 0600);
  auto written = slurp(dir + "/mcp.json");
  EXPECT_TRUE(written.starts_with("{\n  \"mcpServers\"")) << written.substr(0, 40);
  // The text ends where the JSON ends, so nothing of the 100000 stale bytes remains.
  EXPECT_TRUE(written.ends_with("}\n  }\n}"));

  auto args = c.args();
  ASSERT_GE(args.size(), 10u);
  // Indices follow the layout of ClaudeArgs: seven fixed flags, the session pair at 7 and 8, then
  // the MCP file at 10.
  EXPECT_EQ(args[7], "--session-id");
  const std::string first_id = args[8];
  EXPECT_EQ(args[10], dir + "/mcp.json");
  // The recorded working directory is HOME, with no cwd configured.
  EXPECT_EQ(slurp(c.log + ".cwd"), c.home + "\n");
  // The stand-in announced its own session id, which is the one kept.
  EXPECT_EQ(c.h.row(id).session, "s-init");

  // A worker that has gone is replaced by one that resumes the stored session.
  auto worker = c.h.conversations->workers().find(id);
  ASSERT_TRUE(worker);
  worker->stop();
  // Stopping the worker removes its session directory; waiting for that keeps the next send from
  // meeting the old worker.
  ASSERT_TRUE(testing::wait_for([&] { return !qm::base::open_dir(dir).has_value(); }));
  ASSERT_EQ(c.send(id, "again"), "");
  ASSERT_TRUE(testing::wait_for([&] { return c.args().size() > 8 && c.args()[7] == "--resume"; }));
  EXPECT_EQ(c.args()[8], "s-init");
  EXPECT_NE(first_id, "s-init");
}

TEST(ClaudeLaunch, RefusedLaunches) {
  {
    // Nothing called claude on the child's PATH.
    ClaudeHub c;
    c.set_env("PATH", "/nonexistent");
    auto r = c.make()->launch(c.h.f.conversations, conversation_row());
    ASSERT_FALSE(r);
    // The OS error text and number are followed by a hint about the setting.
    EXPECT_EQ(r.error(),
              "cannot start claude: No such file or directory (os error 2) (is Claude Code installed? set "
              "hub.claude.bin)");
  }
  {
    // Found only through an empty or relative entry, which stands for wherever the hub runs: not run.
    ClaudeHub c;
    c.set_env("PATH", "::bin:/nonexistent");
    ASSERT_EQ(::chdir(c.tmp.path().c_str()), 0);
    auto r = c.make()->launch(c.h.f.conversations, conversation_row());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("cannot start claude: ")) << r.error();
    // No pid file means no process was started.
    EXPECT_FALSE(std::ifstream(c.log + ".pid").good());
    ASSERT_EQ(::chdir("/"), 0);
  }
  {
    // A relative path is taken from where the hub runs, not from the child's working directory.
    ClaudeHub c;
    c.settings.hub.claude.bin = "bin/claude";
    auto launcher = c.make();
    ASSERT_EQ(::chdir(c.tmp.path().c_str()), 0);
    auto program = launcher->claude_program();
    ASSERT_EQ(::chdir("/"), 0);
    // c.bin lies under the temporary directory, so only resolving from the hub's directory gives
    // this path.
    EXPECT_EQ(program, c.bin + "/claude");
  }
  {
    // A path that is set but not executable.
    ClaudeHub c;
    put_file(c.tmp / "notexec", "#!/bin/sh\n", 0644);
    c.settings.hub.claude.bin = c.tmp / "notexec";
    auto r = c.make()->launch(c.h.f.conversations, conversation_row());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("cannot start " + (c.tmp / "notexec") + ": ")) << r.error();
  }
  {
    // Where the sandbox cannot be made, no worker starts, unless the owner said it runs without.
    ClaudeHub c;
    c.settings.hub.claude.run_unisolated = false;
    auto launcher = std::make_shared<ClaudeLauncher>(c.paths, c.settings, "/opt/qm/qm-hub", "/opt/qm/qm-desktop",
                                                     CapturedEnv(c.env),
                                                     qm::base::WorkerIsolation{.bwrap = "", .why = "no namespaces"});
    auto r = launcher->launch(c.h.f.conversations, conversation_row());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "workers cannot be isolated here: no namespaces");
    EXPECT_FALSE(std::ifstream(c.log + ".pid").good());
    // The refusal comes before any session file is written.
    EXPECT_FALSE(std::filesystem::exists(c.paths.runtime + "/quellmark-sessions/hub-c_1"));
  }
  {
    // Panes and work orders are not Claude Code's.
    ClaudeHub c;
    auto row = conversation_row();
    row.info.target.kind = qm::proto::TargetKind::pane;
    auto r = c.make()->launch(c.h.f.conversations, row);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "a pane conversation is not run by Claude Code");
    EXPECT_FALSE(std::ifstream(c.log + ".pid").good());
  }
  {
    // The session directory cannot be made.
    ClaudeHub c;
    // A plain file where the sessions directory belongs makes creating the directory fail.
    put_file(c.paths.runtime + "/quellmark-sessions", "a file", 0600);
    auto r = c.make()->launch(c.h.f.conversations, conversation_row());
    ASSERT_FALSE(r);
    EXPECT_TRUE(
        r.error().starts_with("cannot write the session files in " + c.paths.runtime + "/quellmark-sessions/hub-c_1: "))
        << r.error();
  }
}

// A thread that cannot start fails the launch, and the process already started goes with it.
TEST(ClaudeLaunch, AFailedThreadStartLeavesNoProcess) {
  // For each of the three helper threads in turn, the starter fails that one with EAGAIN and hands
  // the others to the launcher's task group.
  for (std::string failing : {"claude-out", "claude-err", "claude-watch"}) {
    ClaudeHub c;
    c.set_env("FAKE_CLAUDE_MODE", "idle");
    auto launcher = c.make();
    const std::string pid_file = c.log + ".pid";
    launcher->set_thread_starter_for_tests([failing, pid_file, tasks = launcher->tasks()](std::string name,
                                                                                       std::function<void()> body) {
      // Fails once the process is surely running.
      if (name == failing) {
        // Waiting for the pid file's line feed makes the failure come after the process exists, so
        // the test shows it is taken down.
        EXPECT_TRUE(testing::wait_for([&] { return slurp(pid_file).ends_with('\n'); }));
        return EAGAIN;
      }
      return starter_in(tasks)(std::move(name), std::move(body));
    });
    auto r = launcher->launch(c.h.f.conversations, conversation_row());
    ASSERT_FALSE(r);
    // The launch's error is EAGAIN's own text with its number.
    EXPECT_EQ(r.error(), "Resource temporarily unavailable (os error 11)");
    const pid_t pid = c.pid();
    EXPECT_TRUE(testing::process_gone(pid)) << failing;
    // A launch that failed reports no end for the conversation.
    EXPECT_TRUE(c.ended("c_1").empty());
  }
}

}  // namespace
}  // namespace qm::hub
