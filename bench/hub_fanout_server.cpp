// The hub's side of qm_hub_bench: a real hub (its store on a WAL database in a temp dir) behind its
// own loopback listener and WebSocket sessions, with 64 devices paired. Prints "box ID", one
// "device ID KEY" line per device (KEY: its PKCS#8 private key, base64url) and "listening PORT",
// then emits events as its standard input asks, one command a line:
//   steady RATE COUNT PHASE   COUNT events at RATE per second
//   burst COUNT PHASE         COUNT events as fast as they go
// and prints "done" after each. Every event's data carries "t", the steady clock in microseconds
// at the emit, for the clients' delivery latency, and "ph", the PHASE it was asked for, so that a
// client times each phase's frames and no other, however late they come. Ends when its standard
// input closes.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "bench_dir.hpp"
#include "bench_hub.hpp"

#include "qm-base/thread.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/core/session_loop.hpp"
#include "qm-hub/net/http_server.hpp"

namespace {

using namespace qm;
using Clock = std::chrono::steady_clock;

class BenchListener final : public hub::ListenerHub {
 public:
  explicit BenchListener(std::shared_ptr<hub::Hub> h) : hub_(std::move(h)) {}
  config::HubSettings hub_settings() const override { return hub_->settings(); }
  hub::RouteTable routes() override { return {}; }
  void client_session(std::unique_ptr<hub::ClientTransport> t, proto::Via via,
                      std::optional<std::string> login) override {
    hub::run_client_session(*hub_, ops_, *t, via, std::move(login));
  }

 private:
  const std::shared_ptr<hub::Hub> hub_;
  const hub::OperationRegistry ops_;
};

uint64_t now_us() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

// A status event of about the size the hub streams: the emit time and some padding.
void emit(hub::Hub& h, const std::string& pad, long phase) {
  proto::Object data{{"t", proto::Value(now_us())}, {"ph", proto::Value(static_cast<int64_t>(phase))},
                     {"pad", proto::Value(pad)}};
  (void)h.emit_event(std::nullopt, "status", proto::Value(std::move(data)), false);
}

}  // namespace

int main() {
  qm::base::limit_allocator_pools(qm::hub::kAllocatorPools);  // as `qm-hub serve` does
  constexpr int kDevices = 64;
  BenchDir dir{"qm-hub-fanout-bench"};
  std::shared_ptr<hub::Hub> h = make_bench_hub(dir.path);
  if (!h) return 1;
  std::printf("box %s\n", h->box_id().c_str());
  if (!add_bench_devices(*h, kDevices)) return 1;
  auto listener = hub::start_listener(std::make_shared<BenchListener>(h), "127.0.0.1", 0);
  if (!listener) {
    std::fprintf(stderr, "listener: %s\n", listener.error().c_str());
    return 1;
  }
  std::printf("listening %u\n", listener->port());
  std::fflush(stdout);

  const std::string pad(120, 'p');
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string what;
    in >> what;
    if (what == "steady") {
      double rate = 0;
      long count = 0, phase = 0;
      in >> rate >> count >> phase;
      const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
      auto next = Clock::now();
      for (long i = 0; i < count; ++i) {
        std::this_thread::sleep_until(next);
        emit(*h, pad, phase);
        next += step;
      }
    } else if (what == "burst") {
      long count = 0, phase = 0;
      in >> count >> phase;
      for (long i = 0; i < count; ++i) emit(*h, pad, phase);
    }
    std::printf("done\n");
    std::fflush(stdout);
  }
  leave_bench_server(dir.path);
}
