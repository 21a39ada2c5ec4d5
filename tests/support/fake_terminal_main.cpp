// The fake terminal application as a program, for end-to-end tests driven from Node:
//   qm_fake_terminal --socket PATH [--tab N]... [--tmux TMUX_SOCKET] [--hold-questions]
// Prints "ready" once it listens, then serves until its standard input closes or it gets
// SIGTERM or SIGINT; a tmux server it started ends with it. Each request is logged to standard
// error as one line.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "fake_app.hpp"

namespace {

int g_wake[2] = {-1, -1};

void on_signal(int) { (void)!::write(g_wake[1], "x", 1); }

int usage() {
  std::cerr << "usage: qm_fake_terminal --socket PATH [--tab N]... [--tmux TMUX_SOCKET] [--hold-questions]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket;
  qm::testing::FakeTabs tabs;
  tabs.ids.clear();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--hold-questions") {
      tabs.hold_questions = true;
    } else if (i + 1 < argc && arg == "--socket") {
      socket = argv[++i];
    } else if (i + 1 < argc && arg == "--tmux") {
      tabs.tmux_socket = argv[++i];
    } else if (i + 1 < argc && arg == "--tab") {
      tabs.ids.push_back(std::strtoull(argv[++i], nullptr, 10));
    } else {
      return usage();
    }
  }
  if (socket.empty()) return usage();
  if (tabs.ids.empty()) tabs.ids = {1};
  if (::pipe(g_wake) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  try {
    qm::testing::FakeApp app(socket);
    app.play_tabs(tabs);
    std::cout << "ready" << std::endl;
    std::size_t logged = 0;
    while (true) {
      pollfd p[2] = {{0, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
      int n = ::poll(p, 2, 100);
      const auto requests = app.requests();
      for (; logged < requests.size(); ++logged)
        std::cerr << "fake terminal: " << requests[logged] << (requests[logged].ends_with('\n') ? "" : "\n");
      if (n < 0) continue;
      if (p[1].revents) break;
      if (p[0].revents) {
        char buf[256];
        if (::read(0, buf, sizeof buf) <= 0) break;
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "qm_fake_terminal: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
