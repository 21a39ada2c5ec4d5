// One or more GETs through the hub's client, for tests that need a process of their own (the
// TLS configuration is built once per process) and for the benchmark.
// Usage: qm_hub_net_fetch URL [COUNT]: per request "status <n> <bytes> <seconds>" or "error: <text>".
#include <chrono>
#include <cstdio>
#include <string>

#include "qm-hub/net/http_client.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qm_hub_net_fetch URL [COUNT]\n");
    return 2;
  }
  int count = argc > 2 ? std::stoi(argv[2]) : 1;
  bool failed = false;
  for (int i = 0; i < count; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto reply = qm::hub::http_request("GET", argv[1], {}, std::nullopt, std::chrono::seconds(10), 64u << 20);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (reply) {
      std::printf("status %u %zu %.6f\n", reply->status, reply->body.size(), took.count());
    } else {
      std::printf("error: %s\n", reply.error().c_str());
      failed = true;
    }
  }
  return failed ? 1 : 0;
}
