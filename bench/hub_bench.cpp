// Hub::emit_event with 0, 8 and 64 live client sessions on a real WAL database: events per
// second and the 99th percentile of one call, for a mix of 100-byte status events (stored) and
// 2 KiB streamed deltas (not stored), half and half. A drainer thread empties the session
// queues as a session loop would.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_dir.hpp"

#include "qm-hub/core/hub.hpp"
#include "rounds.hpp"

namespace {

using qm::proto::Object;
using qm::proto::Value;

struct NoWake : qm::hub::SessionWaker {
  void wake() noexcept override {}
};

void BM_EmitEvent(benchmark::State& state) {
  BenchDir dir{"qm-hub-bench"};
  qm::hub::HubParts parts;
  parts.store = *qm::hub::Store::open(dir.path + "/hub.db");
  parts.box_key = qm::hub::generate_box_key();
  parts.log = [](qm::hub::LogLevel, std::string_view, std::string_view) {};
  auto hub = *qm::hub::Hub::create(std::move(parts));

  const auto sessions = static_cast<std::size_t>(state.range(0));
  std::vector<qm::hub::Receiver<qm::hub::SessionItem>> queues;
  for (std::size_t i = 0; i < sessions; ++i) {
    auto [s, q] = hub->sessions().add(std::make_shared<NoWake>());
    (void)hub->events().resume(*s, std::nullopt, std::nullopt);
    queues.push_back(std::move(q));
  }
  std::atomic<bool> stop{false};
  std::thread drainer([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      bool any = false;
      for (auto& q : queues)
        while (q.try_receive()) any = true;
      if (!any) std::this_thread::yield();
    }
  });

  const Value status(Object{{"what", "device.paired"}, {"device", "dev_abcdefgh"}, {"name", std::string(40, 'n')}});
  const Value delta(std::string(2048, 'd'));
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(state.max_iterations));
  uint64_t i = 0;
  for (auto _ : state) {
    const bool is_delta = (i++ & 1) != 0;
    auto start = std::chrono::steady_clock::now();
    auto seq = is_delta ? hub->emit_event(std::string("c_abcdefgh"), "message.delta", delta, false)
                        : hub->emit_event(std::nullopt, "status", status, true);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(seq);
  }
  stop = true;
  drainer.join();
  std::sort(micros.begin(), micros.end());
  state.SetItemsProcessed(state.iterations());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["sessions"] = static_cast<double>(sessions);
}

BENCHMARK(BM_EmitEvent)->Arg(0)->Arg(8)->Arg(64)->Iterations(qm::bench::smoke_or(20000, 200))->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
