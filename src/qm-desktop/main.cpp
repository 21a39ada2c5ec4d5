#include <string>
#include <vector>

#include "qm-desktop/desktop_main.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return qm::desktop::desktop_main(args, qm::desktop::process_env());
}
