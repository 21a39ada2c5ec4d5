#include "qm-hub/cli/commands.hpp"

#include <unistd.h>

#include "qm-base/fd.hpp"

namespace qm::hub {

int print_usage() {
  (void)qm::base::write_all(STDERR_FILENO, kHubUsage);
  return 2;
}

int run_mcp_stdio(std::span<const std::string>) { return print_usage(); }
int run_admin(std::span<const std::string>) { return print_usage(); }
int run_doctor(std::span<const std::string>) { return print_usage(); }

}  // namespace qm::hub
