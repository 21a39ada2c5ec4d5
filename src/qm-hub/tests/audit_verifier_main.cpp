// Verifies an audit log a number of times from a process of its own, beside a hub that appends.
// Usage: qm_hub_audit_verifier PATH ROUNDS. Exit 0 when every round verified.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qm-hub/store/audit.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: qm_hub_audit_verifier PATH ROUNDS\n", stderr);
    return 2;
  }
  int rounds = std::atoi(argv[2]);
  for (int i = 0; i < rounds; ++i) {
    auto log = qm::hub::open_audit_log_read_only(argv[1]);
    if (!log) {
      std::fprintf(stderr, "round %d: %s\n", i, log.error().c_str());
      return 1;
    }
    auto v = (*log)->verify();
    if (!v) {
      std::fprintf(stderr, "round %d: %s\n", i, v.error().c_str());
      return 1;
    }
  }
  return 0;
}
