// One call of the hub's outside-program clients, for the hyperfine comparison in
// outside_programs_bench.sh: `secret REF` resolves a secret reference, `status` asks Tailscale.
#include <cstdio>
#include <string_view>

#include "qm-hub/net/secret_ref.hpp"
#include "qm-hub/net/tailnet.hpp"

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "secret" && argc == 3) {
    auto secret = qm::hub::resolve_secret(argv[2]);
    if (!secret) std::fprintf(stderr, "%s\n", secret.error().c_str());
    return secret ? 0 : 1;
  }
  if (mode == "status" && argc == 2) {
    auto status = qm::hub::tailnet_status();
    if (!status) std::fprintf(stderr, "%s\n", status.error().c_str());
    return status ? 0 : 1;
  }
  std::fprintf(stderr, "usage: %s secret REF | status\n", argv[0]);
  return 2;
}
