#pragma once
// ggml's devices as the helper's DeviceInfo records, sorted into usable GPUs, ignored devices and
// the CPU; the device preference as text; the choice of a device for a model; the verdict after
// the CPU and the GPUs were timed on the built-in clip. Every decision carries a sentence for a
// person.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm-stt/protocol.hpp"

namespace qm::stt {

// One ggml device as listed, in ggml's order.
struct RawDevice {
  std::string name;         // Vulkan0, CUDA0, CPU
  std::string description;  // the card's name
  std::string backend;      // its registry's name, lower-cased
  std::size_t index = 0;
  std::uint64_t free = 0;   // bytes
  std::uint64_t total = 0;  // bytes
  int type = 0;             // 0 CPU, 1 GPU, 2 integrated GPU, 3 (or anything else) accelerator
};

struct ClassifiedDevices {
  std::vector<DeviceInfo> gpus;      // usable, discrete ones first
  std::vector<std::string> ignored;  // one sentence per device left out
  std::optional<DeviceInfo> cpu;     // the first ggml CPU device
};

struct DeviceChoice {
  DeviceInfo device;
  std::string why;
  std::vector<std::string> notices;
  bool pending = false;  // a GPU is still to be timed against the CPU when idle
};

struct ChoiceContext {
  DevicePreference preference;
  DeviceInfo cpu;
  std::vector<DeviceInfo> gpus;  // the usable GPUs, in classification order
  std::vector<BadDevice> bad;
  std::uint64_t model_size = 0;  // bytes; 0 without a model
  std::optional<Verdict> saved;  // the probe cache's verdict for this model
};

// The free device memory in MB a model of this many bytes needs: size x 3 / 2 MiB + 300.
std::uint64_t needed_mb(std::uint64_t model_size);

std::vector<RawDevice> list_ggml_devices();
DeviceInfo device_from_raw(const RawDevice& raw, std::optional<std::int32_t> gpu_ordinal);
ClassifiedDevices classify_gpu(const std::vector<RawDevice>& raw);
bool is_software_renderer(std::string_view description);
// "--device", stt.device and QM_STT_DEVICE: blank is auto, "auto" and "cpu" in any case, else a
// device id or part of a GPU's name.
DevicePreference parse_device_preference(std::string_view text);
DeviceChoice choose_device(const ChoiceContext& ctx);
Verdict explain_calibration(const std::vector<Calibration>& calibrations, std::string_view cpu_id,
                            const std::vector<DeviceInfo>& gpus);
std::optional<DeviceInfo> find_device_by_id(std::vector<DeviceInfo> devices, std::string_view id);
// "CPU · {name}", or "Vulkan · {name}".
std::string device_label(const DeviceInfo& device);

}  // namespace qm::stt
