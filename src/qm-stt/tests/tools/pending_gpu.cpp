// qm-stt for tests, on a machine that seems to have a GPU: ggml lists a Vulkan device next to
// the CPU and engines load through the engine's seam, so the device choice waits for timing.
// Idle calibration starts the real qm-stt, which sees this machine as it is.
#include <string>
#include <vector>

#include "qm-stt/cli.hpp"
#include "qm-stt/engine.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return qm::stt::stt_main(args, [](qm::stt::HelperSettings& s) {
    s.lister = [] {
      return std::vector<qm::stt::RawDevice>{{"CPU", "Test CPU", "cpu", 0, 0, 0, 0},
                                             {"Vulkan0", "Test GPU", "vulkan", 1, 8ull << 30, 8ull << 30, 1}};
    };
    s.loader = [](const std::string& path, const std::string& id, const qm::stt::DeviceInfo& device,
                  std::int32_t threads, const std::optional<std::string>& vad, qm::stt::Fault fault) {
      return qm::stt::testing::engine_load_with(path, id, device, threads, vad, fault,
                                                {{"whisper_backend_init_gpu: using Vulkan0 backend"}, nullptr});
    };
    s.program = QM_STT_PROGRAM;
  });
}
