#pragma once
// What one probe learns about the machine's compute devices (discovery, the probe cache, the CPU,
// the usable GPUs, the plug-ins, the device choice), timing the devices on the built-in clip,
// writing what was learned into the probe cache, and the probe report made from it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qm-stt/devices.hpp"
#include "qm-stt/engine.hpp"
#include "qm-stt/gpu_discovery.hpp"
#include "qm-stt/probe_cache.hpp"
#include "qm-stt/protocol.hpp"

namespace qm::stt {

enum class CacheState : std::uint8_t { missing, stale, loaded };

struct ProbeOutcome {
  GpuDiscovery discovery;
  Cache cache;  // the file's content for this fingerprint, else a fresh one
  DeviceInfo cpu;
  std::vector<DeviceInfo> gpus;  // usable, in classification order
  std::vector<std::string> notes;
  std::vector<std::string> plugins_loaded;
  std::vector<std::string> plugins_failed;
  std::string plugin_dir;
  DeviceChoice choice;
  std::string model_id;
  CacheState cache_state = CacheState::missing;
  std::vector<std::string> changes;  // what changed, for a stale cache
  std::uint64_t model_size = 0;
  bool gpu_backend = false;
};

// How a model gets loaded on a device: engine_load in the program, the engine's test seam in tests.
using EngineLoader = std::function<qm::base::Result<EngineRef>(const std::string& model_path, const std::string& model_id,
                                                     const DeviceInfo& device, std::int32_t threads,
                                                     const std::optional<std::string>& vad_model, Fault fault)>;
EngineLoader default_engine_loader();

// The ggml devices a probe classifies: list_ggml_devices in the program, a fixed list in tests.
using DeviceLister = std::function<std::vector<RawDevice>()>;

// Never fails: trouble becomes texts in the outcome.
ProbeOutcome probe_devices(const std::string& data_dir, const std::string& model_id, const std::string& system_root,
                           const std::string& plugin_dir, const DevicePreference& preference,
                           std::uint64_t model_size, const DeviceLister& lister = list_ggml_devices);

// The CPU as /proc/cpuinfo names it.
DeviceInfo cpu_device();

// The devices worth timing: the CPU, then every GPU that is not on the bad list and has 0 or
// enough free memory for the model.
std::vector<DeviceInfo> calibration_candidates(const ProbeOutcome& probe);

// Warm-up and timed pass of each candidate on the built-in clip; stops with the records made so
// far once give_way is set.
std::vector<Calibration> calibrate(const ProbeOutcome& probe, const std::string& model_path,
                                   const std::atomic<bool>& give_way, const std::optional<std::string>& vad_model,
                                   const EngineLoader& loader = default_engine_loader());

// Replaces this model's verdict in the cache with one over the calibrations, marks failed GPUs
// bad and saves the cache (a failure to save is only logged).
Verdict record_calibration(ProbeOutcome& probe, const std::vector<Calibration>& calibrations,
                           const std::string& data_dir);

void record_gpu_failure(ProbeOutcome& probe, const DeviceInfo& device, const std::string& reason,
                        const std::string& data_dir);

// The saved successful timing of the device for the probe's model.
std::optional<std::uint64_t> cached_timing_ms(const ProbeOutcome& probe, const std::string& device_id);

// The CPU, then the usable GPUs, or the cache's devices when there are none.
std::vector<DeviceInfo> report_devices(const ProbeOutcome& probe);

ProbeReport device_report(const ProbeOutcome& probe, std::optional<std::string> pending);

}  // namespace qm::stt
