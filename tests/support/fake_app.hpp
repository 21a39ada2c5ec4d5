#pragma once
// A stand-in for the terminal application's control socket (and any other one-line socket
// peer): it listens on a Unix socket and answers each connection by a script.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace qm::testing {

// What the fake does with one connection.
struct FakeReply {
  // Written one after another, with `gap` between them.
  std::vector<std::string> pieces;
  std::chrono::milliseconds gap{0};
  // Read the request line (up to its line feed) before answering.
  bool read_request = true;
  // Close right after the last piece; otherwise hold the connection until the fake stops.
  bool close_after = true;

  static FakeReply line(const std::string& text) { return FakeReply{{text + "\n"}}; }
  // Bytes as they are: a reply without a line feed, several lines, too much ...
  static FakeReply raw(const std::string& bytes) { return FakeReply{{bytes}}; }
  // The application says no: {"ok":false,"error":<error>}.
  static FakeReply refuse(const std::string& error);
  // The bytes in pieces, `gap` apart, then close.
  static FakeReply in_pieces(std::vector<std::string> pieces, std::chrono::milliseconds gap) {
    FakeReply r{std::move(pieces)};
    r.gap = gap;
    return r;
  }
  static FakeReply silent_close() { return FakeReply{}; }
  static FakeReply never_answer() {
    FakeReply r;
    r.close_after = false;
    return r;
  }
  static FakeReply drip(const std::string& bytes, std::chrono::milliseconds gap) {
    FakeReply r;
    for (char c : bytes) r.pieces.emplace_back(1, c);
    r.gap = gap;
    r.close_after = false;
    return r;
  }
};

// The application's terminal tabs, for the tab commands (tab-list, tab-read, tab-send) and the
// agent questions about typing (agent-status, agent-answer).
struct FakeTabs {
  std::vector<uint64_t> ids = {1};
  // In memory (no tmux socket): a typed text shows as "$ " and the text, then the lines `output`
  // gives for it (when empty: the rest of an "echo " command, else nothing).
  std::function<std::vector<std::string>(const std::string& typed)> output;
  // Real shells: each tab is a tmux session "tab<id>" of the tmux server on this socket, typed
  // into with send-keys and read with capture-pane. The sessions are started by the fake and the
  // server ends with it.
  std::string tmux_socket;
  // A tab-send whose session begins with "hub:" waits as a pending question until agent-answer
  // decides it: yes types and answers {"ok":true}, no answers {"ok":false,"error":"not allowed"}.
  bool hold_questions = false;
};

class FakeApp {
 public:
  // Listens on path (which must not exist yet). With accept_connections false it listens with
  // the smallest backlog and never accepts, so connects beyond the backlog wait.
  explicit FakeApp(std::string path, bool accept_connections = true);
  ~FakeApp();
  FakeApp(const FakeApp&) = delete;
  FakeApp& operator=(const FakeApp&) = delete;

  // Scripts for the coming connections, in order; the last one keeps answering (so a script
  // added after the last one was used still waits one connection: queue them up front).
  void reply(FakeReply r);
  // The request bytes received so far, one entry per connection.
  std::vector<std::string> requests() const;
  // Waits until n connections have been answered (or 5 s pass).
  bool wait_for_connections(size_t n) const;
  const std::string& path() const { return path_; }
  int listen_fd() const { return listen_fd_; }

  // From now on every connection is a tab or agent command answered by `tabs` (scripts queued by
  // `reply` are no longer used). Throws when tmux cannot start the tabs' shells.
  void play_tabs(FakeTabs tabs);
  // What a tab shows now (its whole text; for tmux what capture-pane prints).
  std::string tab_text(uint64_t tab) const;
  // The texts typed into tabs so far, in order.
  std::vector<std::string> typed() const;
  // How many questions wait for an answer now.
  std::size_t held_questions() const;

 private:
  struct TabState;
  void serve();
  void handle(int fd);
  // The tab mode's part of `handle`: the reply line for one request, or none to hold it.
  std::optional<std::string> answer_tab_command(int fd, const std::string& request);
  std::string read_tab(uint64_t tab, std::size_t lines) const;
  bool type_into_tab(uint64_t tab, const std::string& text);

  std::string path_;
  bool accept_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<FakeReply> script_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
  size_t handled_ = 0;
  std::shared_ptr<TabState> tabs_;
  std::thread thread_;
};

// Leaves a socket file at path with nobody listening behind it.
void make_stale_socket(const std::string& path);

// Serves one connection on path from a forked child that runs as uid/gid `uid`, answering with
// `line`. Returns the child's pid; the caller reaps it with reap_child, whose exit code is 0
// when the client wrote nothing and 1 when it wrote something.
pid_t serve_once_as(uid_t uid, const std::string& path, const std::string& line);

}  // namespace qm::testing
