/*
 * Passes the arguments after the program name to agent_main, returning its status.
 */
#include <string>
#include <vector>

#include "qm-agent/agent_main.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return qm::agent::agent_main(args);
}
