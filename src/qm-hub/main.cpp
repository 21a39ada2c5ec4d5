// qm-hub: the connector hub daemon (serve) and its short-lived clients.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "qm-base/fd.hpp"
#include "qm-hub/cli/commands.hpp"
#include "qm-hub/daemon/serve.hpp"
#include "qm-hub/log/log_writer.hpp"

int main(int argc, char** argv) {
  using namespace qm::hub;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return print_usage();
  const std::string& command = args.front();
  std::span<const std::string> rest(args.begin() + 1, args.end());
  if (command == "serve") {
    const int status = run_serve(rest);
    // Threads of the daemon are never joined and may still run: end the process here rather
    // than let static destructors run under them.
    if (auto* logger = installed_logger()) logger->flush();
    (void)std::fflush(stdout);
    (void)std::fflush(stderr);
    std::_Exit(status);
  }
  if (command == "mcp") return run_mcp_stdio(rest);
  if (command == "admin") return run_admin(rest);
  if (command == "doctor") return run_doctor(rest);
  if (command == "version" || command == "--version") {
    (void)qm::base::write_all(STDOUT_FILENO, "qm-hub 0.1.0\n");  // nowhere to report a failed write
    return 0;
  }
  return print_usage();
}
