// The transcription engine over the real whisper.cpp build, with our generated random-weight
// models and the built-in clip. Words are never asserted: the weights are random.
#include "qm-stt/engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <whisper.h>

#include <cstring>
#include <thread>

#include "log_capture.hpp"
#include "qm-stt/test_clip.hpp"
#include "qm-stt/wav.hpp"
#include "test_support.hpp"
#include "timing.hpp"

namespace qm::stt {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Test models live under the directory given by `QM_STT_TEST_MODELS` at build time.
std::string model(const char* name) { return std::string(QM_STT_TEST_MODELS) + "/" + name; }
const std::string kEnglish = model("ggml-tiny-random.en.bin");
const std::string kMulti = model("ggml-tiny-random.bin");
// One decoding thread: ggml's threads spin while they wait for each other, which on a busy
// machine makes a pass of the tiny model take a hundred times longer.
constexpr std::int32_t kThreads = 1;

// Decodes the built-in clip. On a decode failure it records the failure and returns an empty
// vector, so the caller's size check fails instead of the test crashing.
std::vector<float> clip() {
  auto bytes = builtin_test_clip();
  auto samples = read_wav_bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  EXPECT_TRUE(samples.has_value());
  return samples ? *samples : std::vector<float>{};
}

DeviceInfo cpu_device() { return {"CPU", "Test CPU", "cpu", DeviceKind::cpu, 0, 0, std::nullopt}; }
DeviceInfo gpu_device() { return {"Vulkan0", "Test GPU", "vulkan", DeviceKind::gpu, 4096, 8192, 0}; }

// Only engine lines count: the log target must be "qm_stt::engine".
bool engine_said(LogCapture& log, LogLevel level, const std::string& message) {
  return log.has(level, "qm_stt::engine", message);
}

// Counts the calls into whisper.cpp and can make a pass fail or blow up.
class SpyBinding : public WhisperBinding {
 public:
  // Counters are mutable and atomic because the overridden calls are const.
  mutable std::atomic<int> full_calls{0};
  mutable std::atomic<int> vad_calls{0};
  // Counted by call number: calls 0 to `fail_first` − 1 return −1 without reaching whisper.cpp.
  int fail_first = 0;     // this many passes fail with -1 before the real ones run
  bool throw_in_full = false;
  // Each abort check of a pass waits this long first, so that a pass on the tiny model lasts
  // long enough for the timed rules to be seen.
  std::chrono::milliseconds check_delay{0};
  // Sample count of each `full_with_state` call, in call order. A failed or throwing call is
  // recorded too, since the push comes first.
  mutable std::vector<std::size_t> pass_sizes;

  // The counter is taken before the throw or failure, so every call counts. `slow` lives on this
  // frame, which outlasts the wrapped call it is handed to.
  int full_with_state(whisper_context* ctx, whisper_state* state, const whisper_full_params& params,
                      const float* samples, int count) const override {
    int n = full_calls++;
    pass_sizes.push_back(static_cast<std::size_t>(count));
    if (throw_in_full) throw std::runtime_error("spy blew up");
    if (n < fail_first) return -1;
    whisper_full_params slowed = params;
    struct Slow {
      ggml_abort_callback check;
      void* data;
      std::chrono::milliseconds delay;
    } slow{params.abort_callback, params.abort_callback_user_data, check_delay};
    if (check_delay.count() > 0) {
      // A captureless lambda, so it converts to the plain function pointer `ggml_abort_callback`
      // needs. State reaches it through the user-data pointer.
      slowed.abort_callback = [](void* d) {
        auto* s = static_cast<Slow*>(d);
        std::this_thread::sleep_for(s->delay);
        // Sleeps, then still asks the engine's own check, so cancellation and deadlines keep
        // working.
        return s->check(s->data);
      };
      slowed.abort_callback_user_data = &slow;
    }
    return WhisperBinding::full_with_state(ctx, state, slowed, samples, count);
  }
  // The detector's context as the engine asks for it; it then runs on one thread, for the reason
  // kThreads gives (on four it took a minute on a busy machine, for the same verdicts).
  mutable whisper_vad_context_params vad_asked{};
  // Counts detector loads and records the parameters the engine asked for before forcing one
  // thread.
  whisper_vad_context* vad_init(const char* path, const whisper_vad_context_params& params) const override {
    ++vad_calls;
    vad_asked = params;
    whisper_vad_context_params one = params;
    one.n_threads = 1;
    return WhisperBinding::vad_init(path, one);
  }
};

// A spy that waits 10 ms at each abort check, to stretch a tiny-model pass past the 100 to 200 ms
// timings below.
std::shared_ptr<SpyBinding> slow_spy() {
  auto spy = std::make_shared<SpyBinding>();
  spy->check_delay = 10ms;
  return spy;
}

class Engine_ : public ::testing::Test {
 protected:
  // Loaded once for the whole suite: the log hooks and the CPU backend plugins. Any plugin problem
  // fails the setup.
  static void SetUpTestSuite() {
    install_log_hooks();
    auto load = load_plugins_once(std::string(QM_GGML_CACHED_DIR) + "/cpu");
    ASSERT_THAT(load.problems, IsEmpty());
  }

  // Records any load failure and returns null, so callers assert on the pointer.
  static EngineRef load_cpu(const std::string& path, std::optional<std::string> vad = std::nullopt) {
    auto e = engine_load(path, "tiny", cpu_device(), kThreads, vad, Fault::none);
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error());
    return e ? *e : nullptr;
  }
  // A GPU-kind device whose engine runs on the CPU, with whisper.cpp's lines recorded.
  static qm::base::Result<EngineRef> load_seam(Fault fault, std::shared_ptr<const WhisperBinding> binding = nullptr,
                                               std::vector<std::string> lines = {
                                                   "whisper_backend_init_gpu: using Vulkan0 backend"}) {
    return testing::engine_load_with(kEnglish, "tiny", gpu_device(), kThreads, std::nullopt, fault,
                                     {std::move(lines), std::move(binding)});
  }
};

TEST_F(Engine_, LoadsBothModelsAndTranscribesTheClip) {
  const auto samples = clip();
  ASSERT_EQ(samples.size(), 48000u);
  for (auto [path, multilingual] : {std::pair{kEnglish, false}, std::pair{kMulti, true}}) {
    SCOPED_TRACE(path);
    auto started = Clock::now();
    EngineRef e = load_cpu(path);
    ASSERT_TRUE(e);
    auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    EXPECT_EQ(e->multilingual(), multilingual);
    // The engine's own load time cannot exceed the wall time measured around the call.
    EXPECT_LE(e->load_ms(), static_cast<std::uint64_t>(wall));
    EXPECT_EQ(e->device(), cpu_device());
    EXPECT_EQ(e->model_id(), "tiny");

    std::vector<std::int32_t> progress;
    RunControl control;
    control.progress = [&](std::int32_t pct) { progress.push_back(pct); };
    auto run = engine_transcribe(*e, samples, "auto", "", false, control);
    ASSERT_TRUE(run.has_value()) << run.error().message();
    EXPECT_FALSE(run->vad_used);
    EXPECT_FALSE(run->text.empty());
    std::int64_t before = 0;
    for (const auto& seg : run->segments) {
      // Times come in 10 ms steps (see `ResultBuilding`, where 150 becomes 1500), and starts never
      // go backwards.
      EXPECT_EQ(seg.start_ms % 10, 0);
      EXPECT_EQ(seg.end_ms % 10, 0);
      EXPECT_LE(seg.start_ms, seg.end_ms);
      EXPECT_GE(seg.start_ms, before);
        before = seg.start_ms;
      EXPECT_TRUE(segment_has_words(seg.text));
    }
    ASSERT_FALSE(progress.empty());
    // The last progress report is 100.
    EXPECT_EQ(progress.back(), 100);

    // The same model, clip and threads give the same text again. (A second pass over the same
    // state may not: when whisper.cpp falls back to sampling, which random weights always make
    // it do, its generator goes on from where the last pass left it.)
    EngineRef twin = load_cpu(path);
    ASSERT_TRUE(twin);
    auto again = engine_transcribe(*twin, samples, "auto", "", false, RunControl{});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->text, run->text);
    // The first engine, already used once, still transcribes. Its text is not compared.
    EXPECT_TRUE(engine_transcribe(*e, samples, "auto", "", false, RunControl{}).has_value());
  }
}

TEST_F(Engine_, RefusesAnF32ModelAndATruncatedOneAndLivesOn) {
  auto f32 = engine_load(model("ggml-tiny-random-f32.en.bin"), "f32", cpu_device(), kThreads, std::nullopt, Fault::none);
  ASSERT_FALSE(f32.has_value());
  EXPECT_THAT(f32.error(), StartsWith("loading the model failed: " + model("ggml-tiny-random-f32.en.bin") + ": "));
  EXPECT_THAT(f32.error(), HasSubstr("F32"));

  ::qm::testing::TempDir dir;
  // Half the model file gives a file whose header reads but whose tensors are cut short.
  std::string whole = ::qm::testing::read_file(kEnglish);
  ::qm::testing::write_file(dir / "cut.bin", whole.substr(0, whole.size() / 2));
  // In a child: whisper.cpp's failed load leaks its buffers, which the leak checker would blame
  // on this process. The child lives to give its answer.
  int code = ::qm::testing::run_in_child([&] {
    auto cut = engine_load(dir / "cut.bin", "cut", cpu_device(), kThreads, std::nullopt, Fault::none);
    return !cut.has_value() && cut.error().starts_with("loading the model failed: ") ? 0 : 1;
  });
  EXPECT_EQ(code, 0);

  auto missing = engine_load(dir / "none.bin", "none", cpu_device(), kThreads, std::nullopt, Fault::none);
  ASSERT_FALSE(missing.has_value());
  // A missing file's message carries the path and the operating system's text.
  EXPECT_THAT(missing.error(),
              StartsWith("loading the model failed: " + (dir / "none.bin") + ": No such file or directory"));

  // Still here, and a good model still loads.
  EXPECT_TRUE(load_cpu(kEnglish));
}

TEST_F(Engine_, ModelHeaderRules) {
  // The first 48 bytes of the model. `with_ftype` overwrites the 32-bit weight type at byte offset
  // 44, in host byte order.
  std::string header = ::qm::testing::read_file(kEnglish).substr(0, 48);
  auto with_ftype = [&](std::int32_t ftype) {
    std::string h = header;
    std::memcpy(h.data() + 44, &ftype, 4);
    return h;
  };
  ::qm::testing::TempDir dir;
  struct Case {
    std::string bytes;
    bool refused;
    const char* says;
  } cases[] = {
      {with_ftype(1), false, ""},          // F16
      {with_ftype(1001), false, ""},       // F16 with a quantisation version
      {with_ftype(8), false, ""},          // Q5_0
      {with_ftype(0), true, "F32"},        // convolution kernels in F32
      {with_ftype(2000), true, "F32"},     // the same after the version is taken off
      {with_ftype(4), true, "unknown weight type 4"},
      {with_ftype(-1), true, "unknown weight type -1"},
      {with_ftype(99), true, "unknown weight type 99"},
      {header.substr(0, 47), false, ""},  // does not read: whisper.cpp's to report
      {"lmgg" + header.substr(4), false, ""},
  };
  // Only whether a case is refused is compared exactly. A refusal message must start with the path
  // and contain the case's phrase.
  for (const auto& c : cases) {
    ::qm::testing::write_file(dir / "m.bin", c.bytes);
    auto r = check_model_header(dir / "m.bin");
    EXPECT_EQ(!r.has_value(), c.refused) << c.says;
    if (!r) {
      EXPECT_THAT(r.error(), AllOf(StartsWith(dir / "m.bin"), HasSubstr(c.says)));
    }
  }
}

TEST_F(Engine_, EmptySamplesReturnAtOnceWithoutWhisper) {
  auto spy = std::make_shared<SpyBinding>();
  // A CPU device needs no backend lines, so none are passed. The VAD model and the VAD wish are
  // both present, yet the empty input still reaches neither.
  auto e = testing::engine_load_with(kEnglish, "tiny", cpu_device(), kThreads, model("ggml-tiny-vad-always.bin"),
                                     Fault::none, {{}, spy});
  ASSERT_TRUE(e.has_value()) << e.error();
  auto run = engine_transcribe(**e, {}, "en", "hello", true, RunControl{});
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->text, "");
  EXPECT_THAT(run->segments, IsEmpty());
  EXPECT_EQ(run->vad_ms, 0u);
  EXPECT_EQ(run->decode_ms, 0u);
  EXPECT_FALSE(run->vad_used);
  EXPECT_EQ(spy->full_calls.load(), 0);
  EXPECT_EQ(spy->vad_calls.load(), 0);
}

TEST_F(Engine_, AbortRulesAndTheStateServesTheNextPass) {
  auto loaded = testing::engine_load_with(kEnglish, "tiny", cpu_device(), kThreads, std::nullopt, Fault::none,
                                          {{}, slow_spy()});
  ASSERT_TRUE(loaded.has_value());
  EngineRef e = *loaded;
  const auto samples = clip();

  RunControl late;
  // The deadline has already passed, so the first abort check stops the pass. The next pass with a
  // plain control works, so the state survived.
  late.deadline = Clock::now() - 1ms;
  auto timed = engine_transcribe(*e, samples, "", "", false, late);
  ASSERT_FALSE(timed.has_value());
  EXPECT_EQ(timed.error().message(), "it ran past its time limit");
  EXPECT_TRUE(engine_transcribe(*e, samples, "", "", false, RunControl{}).has_value());

  RunControl cancelled;
  // The thread gets its own copy of the shared cancel flag and sets it after 100 ms. The 10 ms
  // checks keep the pass running that long.
  std::jthread canceller([flag = cancelled.cancel] {
    std::this_thread::sleep_for(100ms);
    flag->store(true);
  });
  auto started = Clock::now();
  auto stopped = engine_transcribe(*e, samples, "", "", false, cancelled);
  canceller.join();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), EngineError::cancelled());
  EXPECT_GE(Clock::now() - started, 100ms);
  EXPECT_TRUE(engine_transcribe(*e, samples, "", "", false, RunControl{}).has_value());

  // `both` copies `late`'s past deadline and also has cancel set. Cancellation is the error
  // reported.
  RunControl both = late;
  both.cancel->store(true);
  auto first = engine_transcribe(*e, samples, "", "", false, both);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "cancelled");
  EXPECT_TRUE(engine_transcribe(*e, samples, "", "", false, RunControl{}).has_value());
}

TEST_F(Engine_, APassThatBlowsUpLeavesTheStatePoisoned) {
  auto spy = std::make_shared<SpyBinding>();
  spy->throw_in_full = true;
  auto e = testing::engine_load_with(kEnglish, "tiny", cpu_device(), kThreads, std::nullopt, Fault::none, {{}, spy});
  ASSERT_TRUE(e.has_value());
  const auto samples = clip();
  // A throw inside the binding is turned into a "transcription failed" error instead of escaping.
  auto blown = engine_transcribe(**e, samples, "", "", false, RunControl{});
  ASSERT_FALSE(blown.has_value());
  EXPECT_EQ(blown.error().message(), "transcription failed: spy blew up");
  spy->throw_in_full = false;
  auto next = engine_transcribe(**e, samples, "", "", false, RunControl{});
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error(), EngineError::failed("the whisper state is poisoned"));
  // Still one call: the poisoned state refuses the second pass before whisper.cpp is reached.
  EXPECT_EQ(spy->full_calls.load(), 1);
}

TEST_F(Engine_, APlainFailureNamesTheBindingError) {
  auto spy = std::make_shared<SpyBinding>();
  spy->fail_first = 1;
  auto e = testing::engine_load_with(kEnglish, "tiny", cpu_device(), kThreads, std::nullopt, Fault::none, {{}, spy});
  ASSERT_TRUE(e.has_value());
  auto failed = engine_transcribe(**e, clip(), "", "", false, RunControl{});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "transcription failed: whisper.cpp stopped with code -1");
  // A failure is not a breakdown: the state serves the next pass.
  EXPECT_TRUE(engine_transcribe(**e, clip(), "", "", false, RunControl{}).has_value());
}

TEST_F(Engine_, InjectedFaultsOnAGpuDevice) {
  const auto samples = clip();
  struct TestEnv : EnvSource {
    std::optional<std::string> var(std::string_view name) const override {
      if (name == "QM_STT_TEST") return "1";
      if (name == "QM_STT_FAULT") return "gpu-error";
      return std::nullopt;
    }
  };
  // With both variables set as here, "gpu-error" parses to `Fault::gpu_error`.
  Fault from_env = fault_from_env(TestEnv());
  ASSERT_EQ(from_env, Fault::gpu_error);

  // Reported as the GPU device though it runs on the CPU. The slow spy stretches passes for the
  // timed faults.
  auto gpu = load_seam(Fault::none, slow_spy());
  ASSERT_TRUE(gpu.has_value()) << gpu.error();
  EXPECT_EQ((*gpu)->device(), gpu_device());

  {  // gpu-error: about 150 ms into the pass
    RunControl control;
    control.fault = from_env;
    auto started = Clock::now();
    auto run = engine_transcribe(**gpu, samples, "", "", false, control);
    auto took = Clock::now() - started;
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().message(), "injected fault: the GPU reported an error during the transcription");
    // The fault fires about 150 ms in, no sooner, and no later than the suite's lateness margin
    // allows.
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 150ms + qm::testing::kLateness);
  }
  {  // gpu-hang until cancelled
    RunControl control;
    control.fault = Fault::gpu_hang;
    std::jthread canceller([flag = control.cancel] {
      std::this_thread::sleep_for(200ms);
      flag->store(true);
    });
    auto started = Clock::now();
    auto run = engine_transcribe(**gpu, samples, "", "", false, control);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().message(), "cancelled");
    EXPECT_GE(Clock::now() - started, 200ms);
  }
  {  // gpu-hang until the deadline
    RunControl control;
    control.fault = Fault::gpu_hang;
    control.deadline = Clock::now() + 200ms;
    auto run = engine_transcribe(**gpu, samples, "", "", false, control);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().message(), "it ran past its time limit");
    // The time-limit error never comes before the deadline.
    EXPECT_GE(Clock::now(), *control.deadline);
  }
  // After three injected faults the same engine still completes a pass.
  EXPECT_TRUE(engine_transcribe(**gpu, samples, "", "", false, RunControl{}).has_value());

  auto refused = load_seam(Fault::gpu_init);
  ASSERT_FALSE(refused.has_value());
  // A start-up fault fails the load itself. The message is prefixed with the device's name.
  EXPECT_EQ(refused.error(), "Test GPU: injected fault: the GPU backend refused to start");

  // whisper.cpp's lines decide whether the GPU came up.
  auto unused = load_seam(Fault::none, nullptr, {"whisper_backend_init_gpu: no GPU found"});
  ASSERT_FALSE(unused.has_value());
  EXPECT_EQ(unused.error(), "Test GPU: whisper.cpp found no GPU at the ordinal it was asked for");
}

TEST_F(Engine_, FaultsDoNothingOnTheCpu) {
  // On a CPU device the `gpu_init` fault is ignored at load, and both run faults below are ignored
  // as well.
  auto e = engine_load(kEnglish, "tiny", cpu_device(), kThreads, std::nullopt, Fault::gpu_init);
  ASSERT_TRUE(e.has_value());
  for (Fault f : {Fault::gpu_error, Fault::gpu_hang}) {
    RunControl control;
    control.fault = f;
    EXPECT_TRUE(engine_transcribe(**e, clip(), "", "", false, control).has_value());
  }
}

TEST_F(Engine_, VoiceActivityWithGeneratedModels) {
  // One second is enough for the detector's verdicts, and a third of the clip's work.
  auto samples = clip();
  samples.resize(16000);
  {  // hears speech everywhere: the speech-only audio is decoded
    auto spy = std::make_shared<SpyBinding>();
    auto e = testing::engine_load_with(kEnglish, "tiny", cpu_device(), kThreads, model("ggml-tiny-vad-always.bin"),
                                       Fault::none, {{}, spy});
    ASSERT_TRUE(e.has_value());
    auto run = engine_transcribe(**e, samples, "", "", true, RunControl{});
    ASSERT_TRUE(run.has_value()) << run.error().message();
    EXPECT_TRUE(run->vad_used);
    ASSERT_EQ(spy->pass_sizes.size(), 1u);
    // Four threads of its own whatever the engine's count, on the CPU.
    EXPECT_EQ(spy->vad_asked.n_threads, 4);
    EXPECT_FALSE(spy->vad_asked.use_gpu);

    // Without the wish no detector runs.
    auto plain = engine_transcribe(**e, samples, "", "", false, RunControl{});
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(plain->vad_used);
    // Still one detector load after the second run, which did not ask for VAD.
    EXPECT_EQ(spy->vad_calls.load(), 1);
  }
  {  // hears nothing: the raw audio is decoded
    LogCapture log;
    auto spy = std::make_shared<SpyBinding>();
    auto e = testing::engine_load_with(kEnglish, "tiny", cpu_device(), kThreads, model("ggml-tiny-vad-never.bin"),
                                       Fault::none, {{}, spy});
    ASSERT_TRUE(e.has_value());
    auto run = engine_transcribe(**e, samples, "", "", true, RunControl{});
    ASSERT_TRUE(run.has_value());
    EXPECT_FALSE(run->vad_used);
    // One pass of the full one-second length: no speech-only audio was built.
    EXPECT_EQ(spy->pass_sizes, std::vector<std::size_t>{samples.size()});
    EXPECT_TRUE(engine_said(log, LogLevel::info, "VAD heard no speech: transcribing the raw audio instead"));
  }
  {  // a file that is no VAD model: a warning, then the raw audio
    LogCapture log;
    ::qm::testing::TempDir dir;
    ::qm::testing::write_file(dir / "vad.bin", "this is not a model");
    auto e = load_cpu(kEnglish, dir / "vad.bin");
    ASSERT_TRUE(e);
    auto run = engine_transcribe(*e, samples, "", "", true, RunControl{});
    ASSERT_TRUE(run.has_value());
    EXPECT_FALSE(run->vad_used);
    bool warned = false;
    for (const auto& l : log.lines()) {
      // The message is matched by its ends only, since the middle carries whisper.cpp's own error
      // text.
      warned |= l.level == LogLevel::warn && l.message.starts_with("VAD failed (VAD init: ") &&
                l.message.ends_with("): transcribing without it");
    }
    EXPECT_TRUE(warned);
  }
  {  // the speech-only pass fails: one retry on the raw audio, still reported as shaped by VAD
    LogCapture log;
    auto spy = std::make_shared<SpyBinding>();
    // The first pass, over speech-only audio, fails. The second runs on the full samples, yet
    // `vad_used` stays true.
    spy->fail_first = 1;
    auto e = testing::engine_load_with(kEnglish, "tiny", cpu_device(), kThreads, model("ggml-tiny-vad-always.bin"),
                                       Fault::none, {{}, spy});
    ASSERT_TRUE(e.has_value());
    auto run = engine_transcribe(**e, samples, "", "", true, RunControl{});
    ASSERT_TRUE(run.has_value());
    EXPECT_TRUE(run->vad_used);
    ASSERT_EQ(spy->pass_sizes.size(), 2u);
    EXPECT_EQ(spy->pass_sizes[1], samples.size());
    EXPECT_TRUE(engine_said(log, LogLevel::warn,
                        "transcribing the VAD-filtered audio failed (whisper.cpp stopped with code -1): retrying on "
                        "the raw audio"));
  }
}

TEST(EngineTables, ResultBuilding) {
  // Whisper-style times in hundredths of a second: 150 becomes 1500 ms. A segment that is only a
  // [BLANK_AUDIO] marker or only spaces is dropped, while one with words keeps its marker.
  auto built = build_run({
      {" Hello", 0, 150},
      {" [BLANK_AUDIO]", 150, 300},
      {std::nullopt, 300, 310},  // unreadable: skipped
      {" [BLANK_AUDIO] there", 310, 420},
      {"  ", 420, 430},
      {" world.", 430, 500},
  });
  // The text is the readable segments joined as given, each [BLANK_AUDIO] removed and the ends
  // trimmed. " Hello" + " " + " " + " there" leaves three spaces, and "  " + " world." leaves
  // three more.
  EXPECT_EQ(built.text, "Hello   there   world.");
  ASSERT_EQ(built.segments.size(), 3u);
  EXPECT_EQ(built.segments[0].text, "Hello");
  EXPECT_EQ(built.segments[0].start_ms, 0);
  EXPECT_EQ(built.segments[0].end_ms, 1500);
  EXPECT_EQ(built.segments[1].text, "[BLANK_AUDIO] there");
  EXPECT_EQ(built.segments[1].start_ms, 3100);
  EXPECT_EQ(built.segments[2].end_ms, 5000);

  auto blank = build_run({{"[BLANK_AUDIO]", 0, 300}});
  EXPECT_EQ(blank.text, "");
  EXPECT_THAT(blank.segments, IsEmpty());
}

TEST(EngineTables, Language) {
  LogCapture log;
  struct Case {
    bool multilingual;
    std::string asked;
    std::optional<std::string> gives;
  } cases[] = {
      {false, "de", "en"},       {false, "", "en"},           {true, " de ", "de"}, {true, "", std::nullopt},
      {true, "auto", std::nullopt}, {true, "  ", std::nullopt}, {true, "german", "german"},
      {true, "xx", std::nullopt}, {true, std::string("de\0x", 4), std::nullopt},
  };
  // An English-only model always gets "en". A multilingual one trims the input. Empty, blank or
  // "auto" means auto-detect (nullopt), a full name like "german" passes, and unknown codes also
  // fall back to auto-detect.
  for (const auto& c : cases) EXPECT_EQ(engine_language(c.multilingual, c.asked), c.gives) << c.asked;
  EXPECT_TRUE(engine_said(log, LogLevel::warn, "unknown language xx: using auto-detection"));
  // An embedded NUL is written as \0 in the warning.
  EXPECT_TRUE(engine_said(log, LogLevel::warn, "unknown language de\\0x: using auto-detection"));
  engine_language(true, "a\"b\\c\n");
  // Quotes and backslashes are escaped in the warning, and the trailing newline does not appear.
  EXPECT_TRUE(engine_said(log, LogLevel::warn, "unknown language a\\\"b\\\\c: using auto-detection"));
}

TEST(EngineTables, BackendCheck) {
  const std::vector<std::string> loaded = {
      // What whisper.cpp 1.9.1 prints while it picks the device.
      "whisper_backend_init_gpu: device 0: CPU (type: 0)",
      "whisper_backend_init_gpu: device 1: Vulkan0 (type: 1)",
      "whisper_backend_init_gpu: found GPU device 1: Vulkan0 (type: 1, cnt: 0)",
      "whisper_backend_init_gpu: using Vulkan0 backend",
  };
  struct Case {
    std::vector<std::string> lines;
    std::string id;
    std::optional<std::string> reason;  // none: success
  } cases[] = {
      {loaded, "Vulkan0", std::nullopt},
      {{"whisper_backend_init_gpu: using Vulkan0 backend",
        "  whisper_backend_init_gpu: failed to initialize Vulkan0 backend  "},
       "Vulkan0",
       "whisper_backend_init_gpu: failed to initialize Vulkan0 backend"},
      {{"whisper_backend_init_gpu: no GPU found", "using Vulkan0 backend"},
       "Vulkan0",
       "whisper.cpp found no GPU at the ordinal it was asked for"},
      {{}, "Vulkan0", "whisper.cpp did not report using Vulkan0"},
      {{"whisper_backend_init_gpu: using Vulkan10 backend"}, "Vulkan1", "whisper.cpp did not report using Vulkan1"},
      {loaded, "CUDA0", "whisper.cpp did not report using CUDA0"},
  };
  // A failure line is reported trimmed. "no GPU found" wins over a later "using" line. "Vulkan10"
  // does not count as Vulkan1, and another backend's id is never matched.
  for (const auto& c : cases) {
    auto r = check_backend_used(c.lines, c.id);
    if (c.reason)
      EXPECT_EQ(r.has_value() ? "" : r.error(), *c.reason);
    else
      EXPECT_TRUE(r.has_value());
  }
}

TEST(EngineTables, SpeechCollection) {
  std::vector<float> samples(48000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
  // Spans are in hundredths of a second, so 160 samples each. The sample values equal their
  // indices, which shows where each copied sample came from.
  auto spans = [](std::initializer_list<VadSpan> l) { return std::vector<VadSpan>(l); };

  // 0.1 s to 0.2 s and 1.0 s to 1.5 s: the first grows by 1600 samples and is followed by 1600 zeros.
  auto two = collect_speech(samples, spans({{10, 20}, {100, 150}}));
  ASSERT_TRUE(two);
  // 3200 samples for the first span (1600 to 4799), 1600 zeros, then 8000 for the second (16000 to
  // 23999), which is last and gets no padding.
  ASSERT_EQ(two->size(), (3200u - 1600u + 1600u) + 1600u + 8000u);
  EXPECT_EQ((*two)[0], 1600.0f);
  EXPECT_EQ((*two)[3199], 4799.0f);
  EXPECT_EQ((*two)[3200], 0.0f);
  EXPECT_EQ((*two)[4799], 0.0f);
  EXPECT_EQ((*two)[4800], 16000.0f);
  EXPECT_EQ(two->back(), 23999.0f);

  // Rounded half up, negative as 0, the end clipped to the samples.
  auto edge = collect_speech(samples, spans({{-5, 0.003125f}, {290, 400}}));
  ASSERT_TRUE(edge);
  // Start −5 becomes 0. End 0.003125 × 160 = 0.5 rounds up to 1 sample, plus 1600 of growth, plus
  // 1600 zeros. The second span starts at 46400 and is cut at 48000, giving 1600.
  EXPECT_EQ(edge->size(), 1u + 1600u + 1600u + 1600u);
  EXPECT_EQ(edge->back(), 47999.0f);

  // Nothing copied: no speech.
  EXPECT_FALSE(collect_speech(samples, spans({})));
  // No spans, a span wholly past the end, and a zero-length span all give nullopt.
  EXPECT_FALSE(collect_speech(samples, spans({{400, 500}})));
  EXPECT_FALSE(collect_speech(samples, spans({{100, 100}})));
}

TEST(EngineTables, FlashAttention) {
  // A set value of "1", after trimming, turns flash attention on. Any other set value, even
  // "true", turns it off. Unset, the result is the opposite of the second argument.
  EXPECT_TRUE(flash_attn_for("1", true));
  EXPECT_FALSE(flash_attn_for("0", false));
  EXPECT_TRUE(flash_attn_for(std::nullopt, false));
  EXPECT_FALSE(flash_attn_for(std::nullopt, true));
  EXPECT_TRUE(flash_attn_for(" 1", false));
  EXPECT_FALSE(flash_attn_for("true", true));
}

}  // namespace
}  // namespace qm::stt
