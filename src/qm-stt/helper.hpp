#pragma once
// The request executor: loading a model onto the best device, transcribing a recording (in
// chunks when it is long), probing and timing the devices, and idle calibration in a child
// process. Every GPU step runs on a watched thread; a GPU that fails, hangs or runs past its
// limit hands its work to the CPU and is remembered in the probe cache.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qm-base/subprocess.hpp"
#include "qm-stt/engine.hpp"
#include "qm-stt/probe.hpp"
#include "qm-stt/protocol.hpp"
#include "qm-stt/wav.hpp"

namespace qm::stt {

using NoticeSink = std::function<void(const std::string&)>;
// A finished chunk: its number, the estimated chunk count, its text, the percent done.
using PartialSink = std::function<void(std::uint32_t, std::uint32_t, const std::string&, std::int32_t)>;

// Recordings longer than this are read and transcribed in chunks.
inline constexpr std::uint32_t kWholeRecordingSecs = 900;
inline constexpr std::size_t kChunkTarget = 9'600'000;  // 600 s
inline constexpr std::size_t kChunkSlack = 480'000;     // 30 s
inline constexpr std::size_t kPromptTailChars = 400;

struct HelperSettings {
  std::string system_root = "/";
  std::string plugin_dir;
  bool trim = true;              // QM_STT_TRIM is not exactly "0"
  bool idle_calibration = true;  // QM_STT_AUTOCAL is not exactly "0"
  Fault fault = Fault::none;
  std::optional<std::string> device_env;  // QM_STT_DEVICE
  // Test mode only (QM_STT_TEST exactly "1"): the GPU load and pass limits in ms.
  std::optional<std::uint64_t> load_watchdog_ms;
  std::optional<std::uint64_t> watchdog_ms;

  // How engines are loaded and ggml's devices listed; tests put the engine's seam and a fixed
  // device list here.
  EngineLoader loader = default_engine_loader();
  DeviceLister lister = list_ggml_devices;
  // The program idle calibration starts; none: this very program.
  std::optional<std::string> program;
};

HelperSettings read_helper_env(const EnvSource& env);
HelperSettings read_helper_env();

// A test limit: decimal digits with an optional "+", fitting 64 bits; else none.
std::optional<std::uint64_t> parse_test_limit(const std::optional<std::string>& text);

struct LoadedModel {
  LoadParams params;
  ProbeOutcome probe;
  std::string reason;
  EngineRef engine;  // none after a failed CPU fallback
  bool calibration_tried = false;
};

class Helper {
 public:
  explicit Helper(HelperSettings settings);
  HelperSettings settings;
  std::optional<LoadedModel> loaded;
};

// QM_STT_DEVICE when set and not blank, else the request's preference.
DevicePreference device_override(const HelperSettings& settings, const DevicePreference& requested);

[[nodiscard]] qm::base::Result<Ready> handle_load(Helper& helper, const LoadParams& params, const NoticeSink& notice);

[[nodiscard]] qm::base::Result<TranscribeResult> handle_transcribe(Helper& helper, const TranscribeParams& params,
                                                                   const RunControl& control,
                                                                   const PartialSink& partial,
                                                                   const NoticeSink& notice);

[[nodiscard]] qm::base::Result<ProbeReport> handle_probe(Helper& helper, const ProbeParams& params,
                                                         const std::atomic<bool>& give_way);

// Nothing, or a text to log.
std::optional<std::string> idle_calibration(Helper& helper, const std::atomic<bool>& give_way);

// --- The pieces, open for their tests ------------------------------------------------------

struct PassOutcome {
  EngineRun run;
  DeviceInfo device;
  std::optional<std::string> cpu_rerun;
};

[[nodiscard]] qm::base::Result<PassOutcome> transcribe_with_fallback(Helper& helper,
                                                                     std::shared_ptr<const Samples> samples,
                                                                     std::string_view language, std::string_view prompt,
                                                                     bool vad, const RunControl& control,
                                                                     const NoticeSink& notice);

// The GPU pass limit in ms for this many samples, given the saved timing of the device.
std::uint64_t gpu_pass_limit_ms(std::size_t samples, std::optional<std::uint64_t> saved_ms);

// The prompt of a chunk: the request's prompt and the last 400 characters of the text so far.
std::string chunk_prompt(std::string_view prompt, std::string_view text_so_far);

// The arguments of the timing child after the program.
std::vector<std::string> timing_child_args(const LoadedModel& model);

// SIGKILL, up to 0.5 s for it to end, then a "reap" thread waits for it.
void stop_timing_child(base::Subprocess child);

}  // namespace qm::stt
