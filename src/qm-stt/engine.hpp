#pragma once
// The transcription engine: the only place the speech helper talks to whisper.cpp. One model
// loaded on one device, passes over 16 kHz mono f32 samples with optional voice-activity
// detection first, and the test faults that make a GPU device misbehave.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qm-base/expected.hpp"
#include "qm-base/lock_order.hpp"
#include "qm-base/result.hpp"
#include "qm-stt/ggml_runtime.hpp"
#include "qm-stt/protocol.hpp"

struct whisper_context;
struct whisper_state;
struct whisper_full_params;
struct whisper_vad_context;
struct whisper_vad_context_params;

namespace qm::stt {

using Clock = std::chrono::steady_clock;

// whisper.cpp's progress of one pass, in percent.
using ProgressSink = std::function<void(std::int32_t)>;

// What a caller hands to one transcription pass.
struct RunControl {
  std::optional<Clock::time_point> deadline;  // the pass is aborted once it has passed
  // Set from another thread to cancel (the request reader's cancel, or the give-way flag).
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  ProgressSink progress;     // empty: no progress wanted
  Fault fault = Fault::none;  // ignored on the CPU
};

struct EngineRun {
  std::string text;
  std::vector<Segment> segments;
  std::uint64_t vad_ms = 0;
  std::uint64_t decode_ms = 0;
  bool vad_used = false;  // the speech-only audio went to decoding
};

struct EngineError {
  enum class Kind : std::uint8_t { cancelled, timed_out, failed };
  Kind kind = Kind::failed;
  std::string text;  // only for failed

  static EngineError cancelled() { return {Kind::cancelled, {}}; }
  static EngineError timed_out() { return {Kind::timed_out, {}}; }
  static EngineError failed(std::string text) { return {Kind::failed, std::move(text)}; }
  // "cancelled", "it ran past its time limit", or the failure's text.
  std::string message() const;
  friend bool operator==(const EngineError&, const EngineError&) = default;
};

// The calls into whisper.cpp that a pass makes; tests put a spy in their place.
class WhisperBinding {
 public:
  virtual ~WhisperBinding() = default;
  virtual int full_with_state(whisper_context* ctx, whisper_state* state, const whisper_full_params& params,
                              const float* samples, int count) const;
  virtual whisper_vad_context* vad_init(const char* path, const whisper_vad_context_params& params) const;
};

// One model loaded on one device. Shared by reference between the executor and its worker
// threads; freed (state, then context) when the last holder lets go.
class Engine {
 public:
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  const DeviceInfo& device() const noexcept { return device_; }
  const std::string& model_id() const noexcept { return model_id_; }
  const std::optional<std::string>& vad_model() const noexcept { return vad_model_; }
  std::uint64_t load_ms() const noexcept { return load_ms_; }
  std::int32_t threads() const noexcept { return threads_; }
  bool multilingual() const noexcept { return multilingual_; }

 private:
  Engine() = default;
  friend struct EngineAccess;

  DeviceInfo device_;
  std::string model_id_;
  std::optional<std::string> vad_model_;
  std::uint64_t load_ms_ = 0;
  std::int32_t threads_ = 1;
  bool multilingual_ = false;
  std::shared_ptr<const WhisperBinding> binding_;

  whisper_context* ctx_ = nullptr;
  // One decoding state, reused by every pass, behind state_mu_. A pass that ends abnormally
  // while holding it leaves state_broken_ set: the state may be half-written, so no later pass
  // may use it. (A mutex does not record that by itself.) Held over the pass, which logs and
  // reports its progress.
  base::OrderedMutex state_mu_{base::LockRank::stt_engine_state, "whisper state"};
  whisper_state* state_ QM_GUARDED_BY(state_mu_) = nullptr;
  bool state_broken_ QM_GUARDED_BY(state_mu_) = false;
};

using EngineRef = std::shared_ptr<Engine>;

// Loads a model on a device. Errors: "loading the model failed: {}", "whisper state: {}",
// "{device name}: {reason}" when a GPU did not come up, and the injected gpu-init fault.
[[nodiscard]] qm::base::Result<EngineRef> engine_load(const std::string& model_path, const std::string& model_id,
                                                      const DeviceInfo& device, std::int32_t threads,
                                                      const std::optional<std::string>& vad_model, Fault fault);

// One transcription of the samples. Empty samples give an empty run at once.
[[nodiscard]] qm::base::expected<EngineRun, EngineError> engine_transcribe(Engine& engine,
                                                                           std::span<const float> samples,
                                                                           std::string_view language,
                                                                           std::string_view prompt, bool vad,
                                                                           const RunControl& control);

// --- The pieces, open for their tests ---------------------------------------------------

// Refuses, before whisper.cpp opens it, a model file whose weight type whisper.cpp cannot run
// without aborting the process. A header that does not read is left to whisper.cpp.
[[nodiscard]] qm::base::Result<void> check_model_header(const std::string& model_path);

// QM_STT_FLASH_ATTN exactly "1": on, exactly "0": off; else on for the CPU, off for a GPU.
bool flash_attn_for(const std::optional<std::string>& setting, bool gpu);

// Whether whisper.cpp's log lines of a load show it using the device; else the reason.
[[nodiscard]] qm::base::Result<void> check_backend_used(const std::vector<std::string>& lines,
                                                        std::string_view device_id);

// The language code for a pass, or nothing for auto-detection.
std::optional<std::string> engine_language(bool multilingual, std::string_view requested);

// The flags and times one pass's abort check looks at.
struct AbortState {
  Clock::time_point started;
  std::optional<Clock::time_point> deadline;
  const std::atomic<bool>* cancel = nullptr;
  std::atomic<bool>* timed_out = nullptr;
  std::atomic<bool>* gpu_error = nullptr;
  Fault fault = Fault::none;
};

// Asked by whisper.cpp before each computation; true aborts the pass.
bool engine_abort_check(const AbortState& s);

// Speech-only samples; nothing when the detector heard no speech; or "VAD init: {}" /
// "VAD segmentation: {}".
[[nodiscard]] qm::base::Result<std::optional<std::vector<float>>> engine_vad(std::span<const float> samples,
                                                                             const std::string& vad_model,
                                                                             const WhisperBinding& binding);

// One detected speech segment in whisper.cpp's units of 10 ms.
struct VadSpan {
  float t0 = 0;
  float t1 = 0;
};

// The samples of the spans, 0.1 s of silence between them; nothing when nothing was copied.
std::optional<std::vector<float>> collect_speech(std::span<const float> samples, std::span<const VadSpan> spans);

// One segment as whisper.cpp gives it: its text (none when it cannot be read) and times in 10 ms.
struct RawSegment {
  std::optional<std::string> text;
  std::int64_t t0 = 0;
  std::int64_t t1 = 0;
};

// Text and segments of a finished pass: "[BLANK_AUDIO]" removed from the whole text, segments
// without words dropped, times in milliseconds.
struct BuiltRun {
  std::string text;
  std::vector<Segment> segments;
};
BuiltRun build_run(const std::vector<RawSegment>& raw);

// Whether a segment's text holds anything once every "[BLANK_AUDIO]" is gone.
bool segment_has_words(std::string_view text);
void drop_blank_segments(std::vector<Segment>& segments);

namespace testing {

// The one seam of test builds: load on the CPU whatever the device's kind says, so that a GPU
// device can be exercised here, and check these recorded lines instead of the captured ones.
struct LoadSeam {
  std::vector<std::string> backend_lines;
  std::shared_ptr<const WhisperBinding> binding;  // none: the real library
};

[[nodiscard]] qm::base::Result<EngineRef> engine_load_with(const std::string& model_path, const std::string& model_id,
                                                           const DeviceInfo& device, std::int32_t threads,
                                                           const std::optional<std::string>& vad_model, Fault fault,
                                                           const LoadSeam& seam);

}  // namespace testing

}  // namespace qm::stt
