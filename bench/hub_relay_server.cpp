// The hub's side of the relayed fan-out in qm_hub_relay_bench: a real hub (its store on a WAL
// database in a temp dir) whose relay link dials the relay at the address given, with 8 devices
// paired. Prints one "device ID KEY" line per device, then "box ID KEY" (KEY: the box's public
// key, base64url), then emits events as its standard input asks, one command a line:
//   burst FIRST COUNT   COUNT events as fast as they go, numbered FIRST on in their data's "n"
// and prints "done" after each. The events carry a conversation's record, as conversation.updated
// does, and are not stored: the source does only what the Node box it is compared with does,
// so the figure is the relay path's. Ends when its standard input closes.
// Usage: qm_hub_relay_server ws://127.0.0.1:PORT

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "bench_dir.hpp"
#include "bench_hub.hpp"

#include "qm-base/thread.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/core/operations.hpp"
#include "qm-hub/net/http_server.hpp"
#include "qm-hub/relay/relay_client.hpp"
#include "qm-hub/util/encoding.hpp"
#include "qm-proto/json_value.hpp"

namespace {

using namespace qm;

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void emit(hub::Hub& h, long n) {
  proto::Object data{{"id", "c_bench000"},
                     {"title", "bench"},
                     {"target", proto::Object{{"kind", "claude"}}},
                     {"origin", "web"},
                     {"mode", n % 2 ? "ask" : "watch"},
                     {"state", "idle"},
                     {"created", 1},
                     {"updated", wall_ms()},
                     {"n", n}};
  (void)h.emit_event(std::string("c_bench000"), "conversation.updated", proto::Value(std::move(data)), false);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qm_hub_relay_server ws://127.0.0.1:PORT\n");
    return 2;
  }
  qm::base::limit_allocator_pools(qm::hub::kAllocatorPools);  // as `qm-hub serve` does
  BenchDir dir{"qm-hub-relay-bench"};
  std::shared_ptr<hub::Hub> h = make_bench_hub(dir.path);
  if (!h) return 1;
  if (!add_bench_devices(*h, static_cast<int>(hub::kMostRelayChannels))) return 1;
  auto relay = hub::start_relay(h, std::make_shared<const hub::OperationRegistry>(), argv[1]);
  if (!relay) {
    std::fprintf(stderr, "relay: %s\n", relay.error().c_str());
    return 1;
  }
  (*relay)->start();
  std::printf("box %s %s\n", h->box_id().c_str(), hub::base64url_encode(h->box_public_key()).c_str());
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string what;
    long first = 0;
    long count = 0;
    in >> what >> first >> count;
    if (what == "burst")
      for (long n = first; n < first + count; ++n) emit(*h, n);
    std::printf("done\n");
    std::fflush(stdout);
  }
  leave_bench_server(dir.path);
}
