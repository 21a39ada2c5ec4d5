// The admin peer check: its refusal texts, prepared trees for the edge cases, and real process
// trees (workers that fork, double-fork, leave their group or clear their environment).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "fake_proc.hpp"
#include "qm-agents/admin_peer_check.hpp"

namespace qm::agents {

void PrintTo(PeerRefusal why, std::ostream* os) { *os << peer_refusal_text(why); }

namespace {

using testing::FakeProc;
using testing::FakeProcess;

const std::string kTail = " Do it from the Quellmark overlay or from a terminal outside it.";

TEST(AdminPeerCheck, RefusalTexts) {
  const std::vector<std::pair<PeerRefusal, std::string>> cases = {
      {PeerRefusal::NoPid, "refused: cannot tell who is asking."},
      {PeerRefusal::Gone,
       "refused: the process that connected is gone or cannot be inspected, so it cannot be told from an agent."},
      {PeerRefusal::Worker,
       "refused: this comes from a worker of the hub, and a worker must not add or remove a way in."},
      {PeerRefusal::EnvironUnreadable, "refused: the environment of the process that connected cannot be read."},
      {PeerRefusal::Terminal,
       "refused: this program was started by one of Quellmark's terminals, where an agent may be running."},
  };
  for (const auto& [why, sentence] : cases) EXPECT_EQ(peer_refusal_text(why), sentence + kTail);
  EXPECT_EQ(check_admin_peer(std::nullopt), peer_refusal_text(PeerRefusal::NoPid));
}

// A desktop: process 1, a user manager (2), the hub (100) with a Claude Code worker (110, its own
// group, marked) and that worker's shell (111); an outside terminal's shell (200, session leader),
// a Quellmark terminal's shell (300, session leader, marked).
void add_desktop(FakeProc& proc) {
  proc.add({.pid = 1, .parent = 0, .env = std::nullopt});  // another user's: unreadable
  proc.add({.pid = 2, .parent = 1});
  proc.add({.pid = 100, .parent = 2, .group = 100, .session = 100});
  proc.add({.pid = 110, .parent = 100, .group = 110, .session = 100, .env = {{"QM_SESSION_ID=abc"}}});
  proc.add({.pid = 111, .parent = 110, .group = 110, .session = 100});
  proc.add({.pid = 200, .parent = 2, .group = 200, .session = 200});
  proc.add({.pid = 300, .parent = 2, .group = 300, .session = 300, .env = {{"QM_PANE_ID=4", "HOME=/h"}}});
}

TEST(AdminPeerCheck, PreparedTrees) {
  struct Case {
    std::string what;
    FakeProcess peer;
    std::optional<PeerRefusal> want;
  };
  const std::vector<Case> cases = {
      {"typed in an outside terminal", {.pid = 500, .parent = 200, .group = 500, .session = 200}, std::nullopt},
      {"an outside daemon, its own session under process 1", {.pid = 500, .parent = 1}, std::nullopt},
      {"the hub itself", {.pid = 100, .parent = 2, .group = 100, .session = 100}, PeerRefusal::Worker},
      {"a worker's grandchild", {.pid = 500, .parent = 111, .group = 110, .session = 100}, PeerRefusal::Worker},
      {"a worker's grandchild with a cleared environment",
       {.pid = 500, .parent = 111, .group = 110, .session = 100, .env = {{}}},
       PeerRefusal::Worker},
      // Double-forked away from the worker: parent is process 1 now, environment cleared, but it
      // still sits in the worker's process group.
      {"double-forked, kept the worker's group",
       {.pid = 500, .parent = 1, .group = 110, .session = 100, .env = {{}}},
       PeerRefusal::Worker},
      // ... or made a group of its own inside the hub's session.
      {"double-forked, own group in the hub's session",
       {.pid = 500, .parent = 1, .group = 500, .session = 100, .env = {{}}},
       PeerRefusal::Worker},
      {"double-forked under the user manager, kept the worker's group",
       {.pid = 500, .parent = 2, .group = 110, .session = 100, .env = {{}}},
       PeerRefusal::Worker},
      {"a Quellmark terminal's program", {.pid = 500, .parent = 300, .group = 500, .session = 300, .env = {{"QM_TAB_ID="}}},
       PeerRefusal::Terminal},
      {"a Quellmark terminal's program that cleared its environment",
       {.pid = 500, .parent = 300, .group = 500, .session = 300, .env = {{"HOME=/h"}}},
       PeerRefusal::Terminal},
      {"double-forked away from a Quellmark terminal with a cleared environment",
       {.pid = 500, .parent = 1, .group = 500, .session = 300, .env = {{}}},
       PeerRefusal::Terminal},
      {"a look-alike variable only", {.pid = 500, .parent = 200, .group = 500, .session = 200, .env = {{"QM_TAB_IDX=1"}}},
       std::nullopt},
      {"an unreadable environment", {.pid = 500, .parent = 200, .group = 500, .session = 200, .env = std::nullopt},
       PeerRefusal::EnvironUnreadable},
      {"a worker whose environment is unreadable: the walk decides first",
       {.pid = 500, .parent = 111, .group = 110, .session = 100, .env = std::nullopt},
       PeerRefusal::Worker},
      {"ended but not yet reaped", {.pid = 500, .parent = 200, .group = 500, .session = 200, .state = "Z", .env = {{}}},
       PeerRefusal::Gone},
  };
  for (const auto& c : cases) {
    FakeProc proc;
    add_desktop(proc);
    if (c.peer.pid != 100) proc.add(c.peer);
    EXPECT_EQ(admin_peer_refusal(c.peer.pid, 100, proc.root()), c.want) << c.what;
  }
}

TEST(AdminPeerCheck, UninspectablePeers) {
  FakeProc proc;
  add_desktop(proc);
  proc.write(501, "stat", "501 no name S 200 501 200");
  proc.write(501, "environ", "");
  proc.write(502, "stat", "502 (x) S 200 501");  // no session field
  proc.write(502, "environ", "");
  for (std::uint32_t pid : {501u, 502u, 999u})
    EXPECT_EQ(check_admin_peer(pid, 100, proc.root()), peer_refusal_text(PeerRefusal::Gone)) << pid;
  EXPECT_EQ(check_admin_peer(std::nullopt, 100, proc.root()), peer_refusal_text(PeerRefusal::NoPid));
}

TEST(AdminPeerCheck, HubAsProcessOne) {
  // In a container the hub may be process 1; everything orphaned in there comes to it.
  FakeProc proc;
  proc.add({.pid = 1, .parent = 0});
  proc.add({.pid = 7, .parent = 1, .group = 7, .session = 7, .env = {{}}});
  EXPECT_EQ(admin_peer_refusal(7, 1, proc.root()), PeerRefusal::Worker);
  EXPECT_EQ(admin_peer_refusal(1, 1, proc.root()), PeerRefusal::Worker);
}

TEST(AdminPeerCheck, DeepNestingIsNoWayAround) {
  FakeProc proc;
  add_desktop(proc);
  std::uint32_t parent = 111;
  for (std::uint32_t pid = 1000; pid < 1080; ++pid) {
    proc.add({.pid = pid, .parent = parent, .group = pid, .session = pid, .env = {{}}});
    parent = pid;
  }
  EXPECT_EQ(admin_peer_refusal(1079, 100, proc.root()), PeerRefusal::Worker);
}

// Real process trees. Each node forks its children, reports its pid, then becomes `sleep` with
// the node's environment; an orphaned node is started through a process that exits at once, so
// that it is handed to process 1 (or the nearest reaper above the tree).
struct Node {
  char tag = '?';
  std::vector<std::string> env = {};
  enum { keep, new_group, new_session } detach = keep;
  bool orphan = false;
  std::vector<Node> children = {};
};

[[noreturn]] void run_node(const Node& node, int report) {
  if (node.detach == Node::new_group) ::setpgid(0, 0);
  if (node.detach == Node::new_session) ::setsid();
  std::string line = std::string(1, node.tag) + " " + std::to_string(::getpid()) + "\n";
  (void)!::write(report, line.data(), line.size());
  for (const auto& child : node.children) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (!child.orphan) run_node(child, report);
      if (::fork() == 0) run_node(child, report);
      ::_exit(0);
    }
    if (child.orphan) static_cast<void>(::waitpid(pid, nullptr, 0));
  }
  std::vector<char*> argv = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
  std::vector<char*> envp;
  for (const auto& e : node.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  ::execve("/bin/sleep", argv.data(), envp.data());
  ::_exit(127);
}

// A started tree: the pid of every node by its tag. The destructor ends them all.
class Tree {
 public:
  explicit Tree(const Node& top) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    top_ = ::fork();
    if (top_ == 0) run_node(top, fds[1]);
    ::close(fds[1]);
    // End of file once every node has become `sleep` (the pipe closes on exec) or ended.
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      pollfd p{fds[0], POLLIN, 0};
      if (std::chrono::steady_clock::now() > deadline || ::poll(&p, 1, 1000) < 0) break;
      char buf[256];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    for (std::size_t at = 0; at + 2 < got.size();) {
      auto end = got.find('\n', at);
      pids_[got[at]] = static_cast<std::uint32_t>(std::stoul(got.substr(at + 2, end - at - 2)));
      at = end + 1;
    }
  }
  ~Tree() {
    for (const auto& [tag, pid] : pids_) ::kill(static_cast<pid_t>(pid), SIGKILL);
    static_cast<void>(::waitpid(top_, nullptr, 0));
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  std::uint32_t operator[](char tag) const {
    auto it = pids_.find(tag);
    if (it == pids_.end()) throw std::runtime_error(std::string("no process ") + tag);
    return it->second;
  }

 private:
  pid_t top_ = -1;
  std::map<char, std::uint32_t> pids_;
};

const std::vector<std::string> kCleared = {};
const std::vector<std::string> kWorkerEnv = {"QM_SESSION_ID=7f3c", "PATH=/usr/bin:/bin"};

// The hub leads its own session; its worker leads its own group, as a launched Claude Code does.
Node hub_with_worker(std::vector<Node> under_worker) {
  Node worker{.tag = 'W', .env = kWorkerEnv, .detach = Node::new_group, .children = std::move(under_worker)};
  return Node{.tag = 'H', .env = {"HOME=/tmp"}, .detach = Node::new_session, .children = {worker}};
}

TEST(AdminPeerCheckProcesses, WorkersAreRefusedHoweverTheyStart) {
  struct Case {
    std::string what;
    Node peer;
  };
  const std::vector<Case> cases = {
      {"a worker's child", {.tag = 'P', .env = kWorkerEnv}},
      {"a worker's child with a cleared environment", {.tag = 'P', .env = kCleared}},
      {"a grandchild", {.tag = 'C', .env = kCleared, .children = {{.tag = 'P', .env = kCleared}}}},
      {"double-forked with a cleared environment", {.tag = 'P', .env = kCleared, .orphan = true}},
      {"double-forked into a new group with a cleared environment",
       {.tag = 'P', .env = kCleared, .detach = Node::new_group, .orphan = true}},
  };
  for (const auto& c : cases) {
    Tree tree(hub_with_worker({c.peer}));
    EXPECT_EQ(check_admin_peer(tree['P'], tree['H']), peer_refusal_text(PeerRefusal::Worker)) << c.what;
    if (c.peer.orphan) {
      EXPECT_NE(proc_parent_pid(tree['P']), tree['W']) << c.what << ": not orphaned";
    }
  }
  Tree tree(hub_with_worker({}));
  EXPECT_EQ(check_admin_peer(tree['H'], tree['H']), peer_refusal_text(PeerRefusal::Worker));
  EXPECT_EQ(check_admin_peer(tree['W'], tree['H']), peer_refusal_text(PeerRefusal::Worker));
}

TEST(AdminPeerCheckProcesses, TerminalsAndOutsidePrograms) {
  Tree hub(hub_with_worker({}));
  // A Quellmark terminal: its shell leads a session and carries the pane marker.
  auto terminal = [](Node program) {
    return Node{.tag = 'T', .env = {"QM_PANE_ID=3", "QM_TAB_ID=3"}, .detach = Node::new_session,
                .children = {std::move(program)}};
  };
  struct Case {
    std::string what;
    Node top;
    std::optional<PeerRefusal> want;
  };
  const std::vector<Case> cases = {
      {"typed in a Quellmark terminal", terminal({.tag = 'P', .env = {"QM_PANE_ID=3"}}), PeerRefusal::Terminal},
      {"typed there with a cleared environment", terminal({.tag = 'P', .env = kCleared}), PeerRefusal::Terminal},
      {"double-forked from there with a cleared environment",
       terminal({.tag = 'P', .env = kCleared, .detach = Node::new_group, .orphan = true}), PeerRefusal::Terminal},
      // Outside programs: a session of their own, handed to process 1 (so nothing of the machine
      // that runs the tests is among their ancestors).
      {"an outside program",
       {.tag = 'O', .children = {{.tag = 'P', .env = {"HOME=/h"}, .detach = Node::new_session, .orphan = true}}},
       std::nullopt},
      {"an outside program with a look-alike variable",
       {.tag = 'O', .children = {{.tag = 'P', .env = {"QM_TAB_IDX=1"}, .detach = Node::new_session, .orphan = true}}},
       std::nullopt},
      {"an outside program carrying an empty marker",
       {.tag = 'O', .children = {{.tag = 'P', .env = {"QM_TAB_ID="}, .detach = Node::new_session, .orphan = true}}},
       PeerRefusal::Terminal},
  };
  for (const auto& c : cases) {
    Tree tree(c.top);
    EXPECT_EQ(admin_peer_refusal(tree['P'], hub['H']), c.want) << c.what;
  }
}

TEST(AdminPeerCheckProcesses, PeersThatAreGoneOrHidden) {
  Tree hub(hub_with_worker({}));
  // Ended and not yet reaped, then reaped.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  auto pid = static_cast<std::uint32_t>(child);
  EXPECT_EQ(check_admin_peer(pid, hub['H']), peer_refusal_text(PeerRefusal::Gone));
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_EQ(check_admin_peer(pid, hub['H']), peer_refusal_text(PeerRefusal::Gone));

  // Another user's environment cannot be read: the checker drops to nobody and looks at a
  // process of root's.
  ASSERT_TRUE(qm::testing::running_as_root()) << "this test drops to uid 65534 and needs root";
  Tree root_owned({.tag = 'P', .env = {"HOME=/root"}, .detach = Node::new_session});
  std::uint32_t peer = root_owned['P'], hub_pid = hub['H'];
  int code = qm::testing::run_as_nobody([&] {
    return admin_peer_refusal(peer, hub_pid) == PeerRefusal::EnvironUnreadable ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace qm::agents
