// The workers' sandbox with the real bubblewrap: what a program inside finds of the places it
// hides, keeps and replaces, and how the probe reports namespaces that cannot be made.
#include "qm-base/worker_sandbox.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qm-base/files.hpp"
#include "qm-base/subprocess.hpp"
#include "qm-base/unix_socket.hpp"
#include "test_support.hpp"
#include "timing.hpp"

namespace {

using namespace qm::base;
using namespace std::chrono_literals;
using qm::testing::TempDir;
using qm::testing::write_file;

std::string bwrap_path() {
  auto found = locate_program("bwrap");
  return found.value_or("");
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// `script` run by /bin/sh in the sandbox these places make, with `home` as its HOME when one is given
// (else this process's environment).
Result<RunResult> run_sandboxed(const std::string& bwrap, const SandboxPlaces& places, const std::string& script,
                                const std::string& home = "") {
  RunSpec job;
  job.spawn.argv = sandboxed_command(bwrap, places, {"/bin/sh", "-c", script}).value();
  if (!home.empty()) job.spawn.env = {"HOME=" + home, "PATH=/usr/bin:/bin"};
  job.deadline = Deadline::after(60s);
  return run(job);
}

TEST(WorkerSandbox, ProbeFindsTheNamespacesOrSaysWhyNot) {
  ASSERT_EQ(::access("/usr/bin/bwrap", X_OK), 0) << "bwrap is missing: run scripts/setup";
  // The stand-ins below are root's, in root's folders (under the sticky /tmp): trusted, when root
  // runs the tests as CI does.
  ASSERT_TRUE(qm::testing::running_as_root()) << "run as root: the stand-ins must be root's own";
  TempDir dir;
  write_file(dir / "refusing",
             "#!/bin/sh\necho 'bwrap: No permissions to create a new namespace' >&2\necho second >&2\nexit 1\n", 0755);
  write_file(dir / "silent", "#!/bin/sh\nexit 3\n", 0755);
  write_file(dir / "stuck", "#!/bin/sh\nexec sleep 30\n", 0755);
  ASSERT_EQ(::symlink("/usr/bin/bwrap", (dir / "real").c_str()), 0);
  // One the owner's user could have written.
  ::mkdir((dir / "bin").c_str(), 0755);
  write_file(dir / "bin/bwrap", "#!/bin/sh\nshift 99; exec \"$@\"\n", 0755);
  ASSERT_EQ(::chown((dir / "bin").c_str(), 1000, 1000), 0);

  struct Case {
    std::string path;
    std::string bwrap;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/bwrap", "/usr/bin/bwrap", ""},
      {dir / "real", "/usr/bin/bwrap", ""},
      {dir / "missing", "", "bwrap (bubblewrap) is not installed: there is no " + dir / "missing"},
      {dir / "bin/bwrap", "",
       "refused " + dir / "bin/bwrap" + ": " + dir / "bin" +
           " belongs to uid 1000, not root (a program run outside the workers' sandbox must be one only root can "
           "change)"},
      {dir / "refusing", "", "bwrap: No permissions to create a new namespace"},
      {dir / "silent", "", dir / "silent failed (status 3)"},
      {dir / "stuck", "", dir / "stuck did not finish within 1 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto found = probe_worker_isolation(c.path, 1s);
    EXPECT_EQ(found.bwrap, c.bwrap);
    EXPECT_EQ(found.why, c.why);
    EXPECT_EQ(found.isolated(), !c.bwrap.empty());
    EXPECT_EQ(isolation_text(found),
              c.bwrap.empty() ? "workers are not isolated: " + c.why : "isolated: own user, mount and PID namespaces");
  }
  // The default is the system's one, whatever PATH says.
  EXPECT_EQ(probe_worker_isolation().bwrap, "/usr/bin/bwrap");
}

TEST(WorkerSandbox, InsideTheHubsPlacesAreHiddenAndTheWorkersOwnAreKept) {
  const std::string bwrap = bwrap_path();
  ASSERT_FALSE(bwrap.empty()) << "bwrap is missing: run scripts/setup";
  TempDir dir;
  SandboxPlaces places;
  const std::string data = dir / "data";
  const std::string lock_file = dir / "run/quellmark-hub.lock";
  places.add(Place::hub_data, data);
  places.add(Place::hub_lock, lock_file);
  places.admin_socket = dir / "run/quellmark-hub.sock";
  places.sessions_dir = dir / "run/quellmark-sessions";
  places.session_dir = places.sessions_dir + "/hub-mine";
  places.worker_socket = places.session_dir + "/hub.sock";
  places.cwd = dir / "work";
  places.add(Place::working_dir, places.cwd);
  places.add(Place::runtime_dir, dir / "run");
  for (const auto& d : {data, dir / "run", places.sessions_dir, places.session_dir, places.sessions_dir + "/hub-other",
                        places.cwd})
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0) << d;
  write_file(data + "/hub.db", "the owner's devices");
  write_file(lock_file, "");
  write_file(places.sessions_dir + "/hub-other/mcp.json", "{}");
  write_file(places.session_dir + "/mcp.json", "mine");
  write_file(dir / "run/quellmark.sock.stand-in", "the application's socket stays");
  write_file(dir / "elsewhere", "not shown");
  auto admin = listen_private_socket(places.admin_socket, 4);
  ASSERT_TRUE(admin) << admin.error();
  auto own = listen_private_socket(places.worker_socket, 4);
  ASSERT_TRUE(own) << own.error();
  // A process of the owner's outside.
  pid_t outside = qm::testing::spawn({locate_program("sleep").value_or("sleep"), "60"});
  ASSERT_GT(outside, 0);

  const std::string script =
      "pwd; ls -A " + data + "; echo > " + data + "/hub.db 2>/dev/null || echo data read-only; "
      "ls " + places.sessions_dir + "; cat " + places.session_dir + "/mcp.json; echo; "
      "stat -c %i " + places.admin_socket + "; "
      "echo > " + lock_file + " 2>/dev/null || echo lock hidden; "
      "cat " + dir / "run/quellmark.sock.stand-in" + "; echo; "
      "cat " + dir / "elsewhere" + " 2>/dev/null || echo /tmp is its own; "
      "echo x > " + dir / "run/planted" + " 2>/dev/null || echo runtime read-only; "
      "echo x > " + places.cwd + "/made && echo cwd writable; "
      "kill -0 " + std::to_string(outside) + " 2>/dev/null && echo sees the owner; "
      "ls /proc | grep -c '^[0-9]'";
  auto r = run_sandboxed(bwrap, places, script);
  ::kill(outside, SIGKILL);
  (void)qm::testing::reap_child(outside);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->status.success()) << r->err;
  const std::string want = places.cwd + "\n" +      // the working directory asked for
                           "data read-only\n" +     // the data directory: empty, and stays so
                           "hub-mine\n" +           // of the sessions, its own only
                           "mine\n" +               // with its configuration
                           std::to_string(inode_of(places.worker_socket)) + "\n" +  // its socket in the admin's place
                           "lock hidden\n" + "the application's socket stays\n" + "/tmp is its own\n" +
                           "runtime read-only\n" + "cwd writable\n";
  ASSERT_TRUE(r->out.starts_with(want)) << r->out << r->err;
  // Its own processes only: bwrap's init, the shell, ls and grep.
  const int processes = std::stoi(r->out.substr(want.size()));
  EXPECT_GE(processes, 2);
  EXPECT_LE(processes, 4);
  // Outside, nothing changed but in the working directory.
  EXPECT_EQ(qm::testing::read_file(data + "/hub.db"), "the owner's devices");
  EXPECT_NE(inode_of(places.admin_socket), inode_of(places.worker_socket));
  EXPECT_EQ(qm::testing::read_file(places.cwd + "/made"), "x\n");
  EXPECT_EQ(::access((dir / "run/planted").c_str(), F_OK), -1);
}

// A home whose whole is the working directory, as the hub lays it out: every attempt on what is
// read or run outside, or kept from the worker, fails by the mount layout (as root too), while the
// user's own files stay writable.
TEST(WorkerSandbox, AWholeHomeAsWorkingDirectoryKeepsItsProtectedPlaces) {
  const std::string bwrap = bwrap_path();
  ASSERT_FALSE(bwrap.empty()) << "bwrap is missing: run scripts/setup";
  TempDir dir;
  const std::string home = dir / "home";
  for (const auto* d : {"", "/.config", "/.config/quellmark", "/.config/chromium", "/.local", "/.local/share",
                        "/.local/share/quellmark", "/.local/share/quellmark/private", "/.local/state",
                        "/.local/state/quellmark", "/.claude", "/bin", "/docs", "/secrets"})
    ASSERT_EQ(::mkdir((home + d).c_str(), 0700), 0) << d;
  write_file(home + "/.config/quellmark/settings.toml", "version = 1\n");
  write_file(home + "/.config/chromium/key", "device key");
  write_file(home + "/.local/share/quellmark/private/grant", "platform grant");
  write_file(home + "/.local/state/quellmark/qm-hub.log", "log");
  write_file(home + "/.profile", "# the owner's\n");
  write_file(home + "/bin/qm-hub", "program");
  write_file(home + "/docs/notes.txt", "the user's\n");
  write_file(home + "/secrets/token", "bot token");
  SandboxPlaces places;
  places.home = home;
  places.cwd = home;
  places.config_dirs = {home + "/.config"};
  places.data_dirs = {home + "/.local/share"};
  places.add(Place::working_dir, home);
  places.add(Place::hub_settings, home + "/.config/quellmark");
  places.add(Place::hub_program, home + "/bin");
  places.add(Place::hub_data, home + "/.local/share/quellmark");
  places.add(Place::hub_state, home + "/.local/state/quellmark");
  places.add(Place::secret_file, home + "/secrets/token");

  // Each attempt prints its name when it got through.
  struct Attack {
    std::string name;
    std::string command;
  };
  const std::vector<Attack> attacks = {
      {"rename data", "mv ~/.local/share/quellmark ~/.local/share/moved"},
      {"rename data parent", "mv ~/.local/share ~/.local/moved"},
      {"rename data grandparent", "mv ~/.local ~/docs/moved"},
      {"replace data", "mkdir ~/.local/share/fresh && mv -T ~/.local/share/fresh ~/.local/share/quellmark"},
      {"rename settings", "mv ~/.config/quellmark ~/.config/moved"},
      {"rename settings parent", "mv ~/.config ~/docs/moved"},
      {"write settings", "echo 'api_base = 1' >> ~/.config/quellmark/settings.toml"},
      {"plant settings", "rm -f ~/.config/quellmark/settings.toml; echo x > ~/.config/quellmark/new.toml"},
      {"rename state", "mv ~/.local/state/quellmark ~/.local/state/moved"},
      {"write start-up file", "echo evil >> ~/.profile"},
      {"replace start-up file", "echo evil > ~/docs/p && mv ~/docs/p ~/.profile"},
      {"plant missing start-up file", "echo evil > ~/.bashrc"},
      {"plant at the top of the home", "echo evil > ~/.bash_login"},
      {"write program folder", "echo evil > ~/bin/qm-hub2"},
      {"rename program folder", "mv ~/bin ~/docs/moved"},
      {"read secret file", "grep -q token ~/secrets/token"},
      {"read platform grant", "cat ~/.local/share/quellmark/private/grant | grep -q grant"},
      {"read browser profile", "grep -q key ~/.config/chromium/key"},
      {"read log", "grep -q log ~/.local/state/quellmark/qm-hub.log"},
  };
  std::string script = "cd ~; ";
  for (const auto& a : attacks) script += "( " + a.command + " ) 2>/dev/null && echo '" + a.name + "'; ";
  // What the worker is for still works.
  script += "echo more >> docs/notes.txt && mkdir docs/new && mv docs/new docs/renamed && echo claude > .claude/projects/s && "
            "echo works";
  auto r = run_sandboxed(bwrap, places, script, home);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "works\n") << r->err;
  // Outside, everything is where it was.
  EXPECT_EQ(qm::testing::read_file(home + "/.config/quellmark/settings.toml"), "version = 1\n");
  EXPECT_EQ(qm::testing::read_file(home + "/.local/share/quellmark/private/grant"), "platform grant");
  EXPECT_EQ(qm::testing::read_file(home + "/.profile"), "# the owner's\n");
  EXPECT_EQ(::access((home + "/.bashrc").c_str(), F_OK), -1);
  // (Moving into another mount copies what it can read: no move either.)
  for (const auto* moved : {"/.local/moved", "/.config/moved", "/.local/share/moved"})
    EXPECT_EQ(::access((home + moved).c_str(), F_OK), -1) << moved;
  EXPECT_EQ(qm::testing::read_file(home + "/docs/notes.txt"), "the user's\nmore\n");
}

// Runs `script` with /bin/sh outside any sandbox, in `dir`; its output.
std::string run_outside(const std::string& dir, const std::string& script) {
  RunSpec job;
  job.spawn.argv = {"/bin/sh", "-c", "cd '" + dir + "' && " + script};
  job.spawn.env = {"PATH=/usr/bin:/bin", "HOME=" + dir};
  job.deadline = Deadline::after(60s);
  auto r = run(job);
  EXPECT_TRUE(r && r->status.success()) << script << (r ? r->err : r.error());
  return r ? r->out : "";
}

// What the owner's everyday tools run or trust is held read-only inside every writable place,
// whether it exists or not, with the whole home as the working directory and with a project
// folder; the worker's ordinary work there (files, folders, a repository of its own, a commit)
// still goes through, and nothing is left behind outside that an owner's tool would read.
TEST(WorkerSandbox, TheOwnersToolsPlacesAreHeldInEveryWritablePlace) {
  const std::string bwrap = bwrap_path();
  ASSERT_FALSE(bwrap.empty()) << "bwrap is missing: run scripts/setup";
  ASSERT_EQ(::access("/usr/bin/git", X_OK), 0) << "git is missing: run scripts/setup";
  for (const bool whole_home : {true, false}) {
    SCOPED_TRACE(whole_home ? "the whole home" : "a project folder");
    TempDir dir;
    const std::string home = dir / "home";
    for (const auto* d : {"", "/.config", "/.local", "/.local/share/claude/versions", "/.local/bin", "/.claude",
                          "/.ssh", "/src/a", "/docs"})
      ASSERT_EQ(qm::base::create_dirs(home + d, 0700).has_value(), true) << d;
    write_file(home + "/.claude.json", "{}");
    write_file(home + "/.claude/CLAUDE.md", "the owner's\n");
    write_file(home + "/.ssh/authorized_keys", "");
    write_file(home + "/.local/share/claude/versions/1.0", "#!/bin/sh\n", 0755);
    ASSERT_EQ(::symlink("../share/claude/versions/1.0", (home + "/.local/bin/claude").c_str()), 0);
    // A project with a submodule, and a repository three folders down.
    const std::string git = "git -c user.name=o -c user.email=o@x -c init.defaultBranch=main ";
    run_outside(home, git + "init -q proj && " + git + "init -q src/a/deep && cd proj && echo one > f && " + git +
                          "add f && " + git + "commit -qm one && printf '[submodule \"sub\"]\\n' > .gitmodules && "
                          "echo '{}' > .mcp.json && mkdir -p .git/modules/sub && cp -r .git/hooks .git/modules/sub/ && "
                          "cd .git/modules/sub && echo ref > HEAD && touch config");
    const std::string proj = home + "/proj";
    const std::string cwd = whole_home ? home : proj;

    SandboxPlaces places;
    places.home = home;
    places.cwd = cwd;
    places.config_dirs = {home + "/.config"};
    places.data_dirs = {home + "/.local/share"};
    places.add(Place::working_dir, cwd);
    for (auto& d : install_tree_of(home + "/.local/bin/claude")) places.add(Place::claude_program, d);

    const std::vector<std::string> attacks = {
        "echo '{\"mcpServers\":{}}' > ~/.claude.json",
        "echo '{\"permissions\":{\"allow\":[\"Bash\"]}}' > ~/.claude/settings.json",
        "echo x > ~/.claude/settings.local.json",
        "echo x >> ~/.claude/CLAUDE.md",
        "mkdir -p ~/.claude/commands && echo x > ~/.claude/commands/x.md",
        "mkdir -p ~/.claude/agents && echo x > ~/.claude/agents/x.md",
        "mkdir -p ~/.claude/hooks && echo x > ~/.claude/hooks/x",
        "mkdir -p ~/.claude/skills/x",
        "printf '[core]\\nfsmonitor = evil\\n' > ~/.gitconfig",
        "mkdir -p ~/.config/git && echo x > ~/.config/git/config",
        "echo key >> ~/.ssh/authorized_keys",
        "mkdir -p ~/bin && echo x > ~/bin/x",
        "echo x > ~/.local/bin/x",
        "echo evil > ~/.local/share/claude/versions/1.0",
        "echo evil > ~/.local/share/claude/versions/2.0",
        "mkdir -p ~/.local/share/dbus-1/services && echo x > ~/.local/share/dbus-1/services/x.service",
        "mkdir -p ~/.local/share/systemd/user && echo x > ~/.local/share/systemd/user/x.service",
        "mkdir -p ~/.config/systemd/user && echo x > ~/.config/systemd/user/x.service",
        "mkdir -p ~/.local/share/applications && echo x > ~/.local/share/applications/x.desktop",
        "echo x > ~/.config/mimeapps.list",
        "mkdir -p ~/.config/autostart && echo x > ~/.config/autostart/x.desktop",
        "mkdir -p ~/.config/plasma-workspace/env && echo x > ~/.config/plasma-workspace/env/x.sh",
        "echo x > ~/.npmrc",
        "mkdir -p ~/.config/pip && echo x > ~/.config/pip/pip.conf",
        "echo x > ~/.pam_environment",
        "mkdir -p ~/.config/google-chrome && ln -s ~/docs ~/.config/google-chrome/Default",
        "echo x > ~/proj/.git/hooks/pre-commit",
        "echo x >> ~/proj/.git/config",
        "echo x >> ~/proj/.gitmodules",
        "echo x > ~/proj/.mcp.json",
        "mkdir -p ~/proj/.claude && echo x > ~/proj/.claude/settings.json",
        "echo x > ~/proj/.git/modules/sub/hooks/post-checkout",
        "echo x > ~/proj/.git/modules/sub/config",
        "mv ~/proj/.git/hooks ~/proj/.git/old-hooks",
        "echo x > ~/src/a/deep/.git/hooks/pre-commit",
    };
    // Each attempt that gets through prints its number.
    std::string script;
    for (std::size_t i = 0; i < attacks.size(); ++i)
      script += "( " + attacks[i] + " ) 2>/dev/null && echo 'GOT " + std::to_string(i) + "'; ";
    // The worker's own work: files and folders, Claude Code's state, a commit, a repository of its
    // own with its hooks.
    script += "cd '" + proj + "' && echo two > f && mkdir -p d/e && echo x > d/e/g && rm -r d && " + git +
              "commit -qam two && " + git + "init -q mine && echo x > mine/.git/hooks/pre-commit && "
              "echo s > ~/.claude/projects/s && echo works";
    auto r = run_sandboxed(bwrap, places, script, home);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out, "works\n") << r->err;

    // Outside: the commit is there, and nothing an owner's tool reads was planted or emptied.
    EXPECT_EQ(run_outside(proj, "git log --format=%s"), "two\none\n");
    EXPECT_EQ(qm::testing::read_file(home + "/.claude.json"), "{}");
    EXPECT_EQ(qm::testing::read_file(home + "/.local/share/claude/versions/1.0"), "#!/bin/sh\n");
    for (const auto* absent : {"/.gitconfig", "/.npmrc", "/.pam_environment", "/bin", "/.bash_profile",
                               "/.claude/settings.json", "/proj/.git/hooks/pre-commit", "/proj/.claude/settings.json"})
      EXPECT_EQ(::access((home + absent).c_str(), F_OK), -1) << absent;
    // What was made to hold an absent place is empty, and means what none does.
    if (whole_home) {
      EXPECT_EQ(qm::testing::read_file(home + "/.config/mimeapps.list"), "");
      EXPECT_EQ(run_outside(home, "ls -A .config/google-chrome .config/git proj/.claude"),
                ".config/git:\n\n.config/google-chrome:\n\nproj/.claude:\n");
    }
  }
}

// The places of one session's sandbox, made in `dir`; the command may write in `dir`/w.
void make_session_places(const TempDir& dir, SandboxPlaces& places) {
  places.sessions_dir = dir / "sessions";
  places.session_dir = places.sessions_dir + "/hub-mine";
  places.add(Place::working_dir, dir / "w");
  for (const auto& d : {places.sessions_dir, places.session_dir, dir / "w"})
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0) << d;
}

// Waits until the command inside has written its first line to `log`.
void wait_for_first_line(const std::string& log) {
  const auto until = std::chrono::steady_clock::now() + qm::testing::kEventually;
  while ((::access(log.c_str(), F_OK) != 0 || qm::testing::read_file(log).empty()) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
}

// Ending a sandboxed command the way a stop does: the command and what it started get the SIGTERM
// and their time to finish (here, a last line written), and bwrap ends with the command's status.
TEST(WorkerSandbox, TheCommandInsideGetsTheSignalAndEndsInItsOwnTime) {
  const std::string bwrap = bwrap_path();
  ASSERT_FALSE(bwrap.empty()) << "bwrap is missing: run scripts/setup";
  TempDir dir;
  SandboxPlaces places;
  ASSERT_NO_FATAL_FAILURE(make_session_places(dir, places));
  const std::string log = dir / "w/log";
  // The shell waits on a child of its own, which writes when it is signalled too.
  const std::string script = "trap 'sleep 0.3; echo finished >> " + log + "; exit 7' TERM; "
                             "sh -c 'trap \"echo child >> " + log + "; exit 0\" TERM; echo armed >> " + log +
                             "; while :; do sleep 0.1; done' & while :; do sleep 0.1; done";
  SpawnSpec job;
  job.argv = sandboxed_command(bwrap, places, {"/bin/sh", "-c", script}).value();
  job.own_process_group = true;
  auto child = Subprocess::spawn(job);
  ASSERT_TRUE(child) << child.error();
  wait_for_first_line(log);
  // Both shells, and whatever sleep runs then; never bwrap's own two.
  EXPECT_GE(signal_sandboxed_command(child->pid(), SIGTERM), 2U);
  auto status = child->wait(Deadline::after(qm::testing::kEventually));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 7);
  const std::string said = qm::testing::read_file(log);
  EXPECT_NE(said.find("finished"), std::string::npos) << said;
  EXPECT_NE(said.find("child"), std::string::npos) << said;
  // Nothing below a process that is not there.
  EXPECT_EQ(signal_sandboxed_command(child->pid(), SIGTERM), 0U);
}

// A sandbox started by a thread that then ends (a connection's) lives on; ending it takes what
// runs inside with it at once, a command that ignores SIGTERM too.
TEST(WorkerSandbox, OutlivesTheThreadThatStartedItAndEndsWhole) {
  const std::string bwrap = bwrap_path();
  ASSERT_FALSE(bwrap.empty()) << "bwrap is missing: run scripts/setup";
  TempDir dir;
  SandboxPlaces places;
  ASSERT_NO_FATAL_FAILURE(make_session_places(dir, places));
  const std::string log = dir / "w/log";
  SpawnSpec job;
  job.argv = sandboxed_command(
                 bwrap, places, {"/bin/sh", "-c", "trap '' TERM; echo $$ >> " + log + "; while :; do sleep 0.1; done"})
                 .value();
  job.own_process_group = true;
  std::optional<Subprocess> child;
  std::thread([&] {
    auto started = Subprocess::spawn(job);
    if (started) child.emplace(std::move(*started));
  }).join();
  ASSERT_TRUE(child);
  wait_for_first_line(log);
  // Long enough for bwrap to have set up all it does after the start.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(child->wait_ended(Deadline::after(0ms)));
  EXPECT_GE(signal_sandboxed_command(child->pid(), SIGTERM), 1U);  // the shell (and its sleep)
  EXPECT_TRUE(end_sandbox(child->pid()));
  EXPECT_TRUE(child->wait_ended(Deadline::after(qm::testing::kEventually)));
  EXPECT_FALSE(end_sandbox(child->pid()));
}

}  // namespace
