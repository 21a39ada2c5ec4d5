#include <cstdio>
#include <string>
#include <vector>

#include "qm-base/subprocess.hpp"
#include "qm-desktop/desktop_main.hpp"

int main(int argc, char** argv) {
  // It holds the terminal application's answers and the screen: closed to debuggers and /proc
  // readers of the same user.
  if (auto closed = qm::base::make_non_dumpable(); !closed) {
    std::fprintf(stderr, "qm-desktop: %s\n", closed.error().c_str());
    return 1;
  }
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return qm::desktop::desktop_main(args, qm::desktop::process_env());
}
