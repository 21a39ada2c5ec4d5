// The box side of a sealed relay channel: seal + open of one frame, and the handshake.
// Usage: qm_relay_seal_bench [seconds] [1024|65536|accept]; prints "seal+open <size> MB/s <n>"
// for 1 KiB and 64 KiB frames and "accept/s <n>", or only the one named.
#include <chrono>
#include <cstdio>
#include <string>

#include "qm-hub/core/box_key.hpp"
#include "qm-hub/relay/e2e.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Bytes of message per second through seal then open, each frame once, in counter order.
double seal_open(std::size_t size, double seconds) {
  qm::hub::FrameCipher seal{std::string(32, 'k'), 0, qm::hub::kToClient};
  qm::hub::FrameCipher open = seal;
  const qm::hub::OutMessage message = qm::hub::OutText{std::string(size, 'x')};
  std::size_t bytes = 0;
  const auto start = Clock::now();
  do {
    for (int i = 0; i < 64; ++i) {
      auto opened = qm::hub::open_relayed_frame(open, qm::hub::seal_relayed_frame(seal, message));
      if (!opened) std::abort();
      bytes += size;
    }
  } while (seconds_since(start) < seconds);
  return static_cast<double>(bytes) / 1e6 / seconds_since(start);
}

double accepts(double seconds) {
  const qm::hub::BoxKey key = qm::hub::generate_box_key();
  const std::string id = qm::hub::box_id_of(key.public_key());
  const std::string hello = "\x01" + qm::hub::ephemeral_public_key(qm::hub::EcdhKey::generate()) + std::string(16, 'n');
  std::size_t n = 0;
  const auto start = Clock::now();
  do {
    if (!qm::hub::e2e_accept(key, id, hello)) std::abort();
    ++n;
  } while (seconds_since(start) < seconds);
  return static_cast<double>(n) / seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 2.0;
  const std::string only = argc > 2 ? argv[2] : "";
  if (only.empty() || only == "1024") std::printf("seal+open 1024 MB/s %.1f\n", seal_open(1024, seconds));
  if (only.empty() || only == "65536") std::printf("seal+open 65536 MB/s %.1f\n", seal_open(65536, seconds));
  if (only.empty() || only == "accept") std::printf("accept/s %.0f\n", accepts(seconds));
  return 0;
}
