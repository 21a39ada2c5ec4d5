// The request executor over the real whisper.cpp build with our generated models. GPU devices
// come from an injected device list and load through the engine's test seam (on the CPU);
// idle calibration starts a stand-in program.
#include "qm-stt/helper.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <whisper.h>

#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "qm-stt/probe.hpp"
#include "qm-stt/test_clip.hpp"
#include "stand_in.hpp"
#include "test_support.hpp"
#include "wav_files.hpp"
#include "timing.hpp"

namespace qm::stt {

using qm::base::Result;
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// QM_STT_TEST_MODELS is a build-time macro naming the directory of generated test models.
std::string model(const char* name) { return std::string(QM_STT_TEST_MODELS) + "/" + name; }
const std::string kEnglish = model("ggml-tiny-random.en.bin");

RawDevice raw_cpu() { return {"CPU", "Test CPU", "cpu", 0, 0, 0, 0}; }
// The value 8ull << 30 is 8 GiB, given in two of the device's fields.
RawDevice raw_gpu() { return {"Vulkan0", "Test GPU", "vulkan", 1, 8ull << 30, 8ull << 30, 1}; }

class FakeEnv : public EnvSource {
 public:
  std::map<std::string, std::string> vars;
  std::optional<std::string> var(std::string_view name) const override {
    // Copies the string_view into a std::string, because this map's default comparator cannot look
    // up a string_view.
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

// Records each pass's size and prompt and the segments whisper.cpp made. Only the first second of
// a pass's samples reaches whisper.cpp, so that recordings of many minutes stay quick; a pass can
// be slowed, or can set a flag as it starts.
class PassSpy : public WhisperBinding {
 public:
  struct Pass {
    std::size_t samples = 0;
    std::string prompt;
    std::vector<RawSegment> raw;
  };
  // These are mutable because the const override still has to record passes. The mutex guards each
  // push.
  mutable std::mutex mu;
  mutable std::vector<Pass> passes;
  // When it is above zero, every abort check sleeps first. That stretches a pass so a cancel can
  // land while it is running.
  std::chrono::milliseconds check_delay{0};
  // When set, it is raised as each pass begins, before whisper.cpp runs. The calibration test uses
  // this to make calibration give way during the GPU's warm-up.
  std::atomic<bool>* raise_first = nullptr;

  int full_with_state(whisper_context* ctx, whisper_state* state, const whisper_full_params& params,
                      const float* samples, int count) const override {
    if (raise_first != nullptr) raise_first->store(true);
    whisper_full_params p = params;
    // A captureless lambda converts to the plain function pointer type that ggml_abort_callback
    // needs. Its state therefore travels through the user-data pointer, as this struct.
    struct Slow {
      ggml_abort_callback check;
      void* data;
      std::chrono::milliseconds delay;
    } slow{params.abort_callback, params.abort_callback_user_data, check_delay};
    if (check_delay.count() > 0) {
      p.abort_callback = [](void* d) {
        auto* s = static_cast<Slow*>(d);
        std::this_thread::sleep_for(s->delay);
        // The original check still runs after the delay, so a cancel requested by the caller is
        // still honoured.
        return s->check(s->data);
      };
      // slow lives on this stack frame, and full_with_state returns before the frame ends, so the
      // pointer stays valid for the whole pass.
      p.abort_callback_user_data = &slow;
    }
    // At most 16000 samples are decoded, one second at whisper.cpp's 16 kHz input rate, however
    // long the real pass is.
    int rc = WhisperBinding::full_with_state(ctx, state, p, samples, std::min(count, 16000));
    // The recorded size is the full count requested, not the shortened one, so chunk sizes can be
    // checked. A null prompt is recorded as "".
    Pass pass{static_cast<std::size_t>(count), params.initial_prompt ? params.initial_prompt : "", {}};
    // Segments are read only when the pass succeeded.
    for (int i = 0; rc == 0 && i < whisper_full_n_segments_from_state(state); ++i)
      pass.raw.push_back({whisper_full_get_segment_text_from_state(state, i),
                          whisper_full_get_segment_t0_from_state(state, i),
                          whisper_full_get_segment_t1_from_state(state, i)});
    std::lock_guard lock(mu);
    passes.push_back(std::move(pass));
    return rc;
  }
};

class Helper_ : public ::testing::Test {
 protected:
  // Runs once for the whole suite, before any test in it.
  static void SetUpTestSuite() { install_log_hooks(); }

  void SetUp() override {
    // Fails if the directory exists. The root stays empty, so disk discovery finds no PCI GPU, and
    // devices come only from the lister below.
    ASSERT_EQ(::mkdir((tmp / "root").c_str(), 0700), 0);
    clip_wav = tmp / "clip.wav";
    auto bytes = builtin_test_clip();
    // The built-in clip becomes a WAV file. The tests that use it expect audio_ms of 3000.
    qm::testing::write_file(clip_wav, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  HelperSettings settings(const FakeEnv& env = {}) {
    HelperSettings s = read_helper_env(env);
    s.system_root = tmp / "root";
    s.plugin_dir = QM_GGML_CACHED_DIR;
    // The lambda reads the fixture's devices each time it is called, so a GPU pushed before the
    // Helper is built is seen.
    s.lister = [this] { return devices; };
    s.loader = [this](const std::string& path, const std::string& id, const DeviceInfo& device, std::int32_t threads,
                      const std::optional<std::string>& vad, Fault fault) {
      {
        // Loads are counted per device id under mu, since the loader may be called off the test's
        // thread.
        std::lock_guard lock(mu);
        ++loads[device.id];
      }
      // Calibration asks for every physical core; ggml's spinning threads make that slow on a
      // busy machine, so at most two decode here.
      return testing::engine_load_with(path, id, device, std::min(threads, 2), vad, fault,
                                       {{"whisper_backend_init_gpu: using Vulkan0 backend"}, spy});
    };
    // The returned settings combine what read_helper_env parsed with the fake root, the cached
    // plug-in directory, this lister and this counting loader.
    return s;
  }

  LoadParams load_params(std::string id = "tiny") {
    LoadParams p;
    p.model_id = std::move(id);
    p.model_path = kEnglish;
    p.threads = 1;
    // The probe cache is saved under this data directory, and later tests read it back from there.
    p.data_dir = tmp / "data";
    return p;
  }

  // operator[] inserts 0 for an id never loaded, so this returns 0 instead of failing.
  int loads_of(const std::string& id) {
    std::lock_guard lock(mu);
    return loads[id];
  }

  // Notices and the ready record in the order they were handed out.
  std::vector<std::string> events;
  NoticeSink notice = [this](const std::string& text) { events.push_back("notice: " + text); };

  qm::testing::TempDir tmp;
  std::string clip_wav;
  // Only the CPU by default. GPU tests push raw_gpu() before building their Helper.
  std::vector<RawDevice> devices{raw_cpu()};
  // Every engine the fixture's loader makes shares this one spy, so passes from all devices land
  // in one list.
  std::shared_ptr<PassSpy> spy = std::make_shared<PassSpy>();
  std::mutex mu;
  std::map<std::string, int> loads;
};

TEST_F(Helper_, ASecondLoadOfTheSameModelIsReusedUnlessTheThreadsDiffer) {
  Helper h(settings());
  auto first = handle_load(h, load_params("tiny"), notice);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->device.id, "CPU");
  EXPECT_EQ(first->threads, 1u);

  // Another model id on the same file: nothing is loaded and the first id is shown.
  auto again = handle_load(h, load_params("renamed"), notice);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->load_ms, 0u);
  // The second id points at the same file, so the loaded model is kept: load_ms is 0 and the first
  // id is reported.
  EXPECT_EQ(again->model_id, "tiny");
  EXPECT_THAT(again->notices, IsEmpty());
  EXPECT_EQ(loads_of("CPU"), 1);

  auto more = load_params("tiny");
  more.threads = 2;
  // A different thread count forces a fresh load, making two CPU loads in all.
  auto reloaded = handle_load(h, more, notice);
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error();
  EXPECT_EQ(reloaded->threads, 2u);
  EXPECT_EQ(loads_of("CPU"), 2);
  EXPECT_THAT(events, IsEmpty());

  // An unreadable model is answered before anything is probed, and no model is kept.
  auto missing = load_params();
  // This path does not exist, so handle_load must return an error naming the path.
  missing.model_path = tmp / "nope.bin";
  auto refused = handle_load(h, missing, notice);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error(), MatchesRegex("cannot read the model .*nope.bin: .+"));
}

TEST_F(Helper_, AGpuThatDoesNotStartHandsTheLoadToTheCpuAndIsMarkedBad) {
  devices.push_back(raw_gpu());
  FakeEnv env;
  // QM_STT_FAULT takes effect only with QM_STT_TEST=1, as the Settings table shows.
  env.vars = {{"QM_STT_TEST", "1"}, {"QM_STT_FAULT", "gpu-init"}};
  Helper h(settings(env));
  auto ready = handle_load(h, load_params(), notice);
  ASSERT_TRUE(ready.has_value()) << ready.error();
  // Pushed only after handle_load returns. The order checked below therefore proves the notice was
  // handed out before the ready answer.
  events.push_back("ready");

  const std::string expected =
      "Test GPU did not start (Test GPU: injected fault: the GPU backend refused to start); the CPU runs instead";
  EXPECT_THAT(events, ElementsAre("notice: " + expected, "ready"));
  EXPECT_EQ(ready->device.id, "CPU");
  EXPECT_EQ(ready->why, expected);
  EXPECT_THAT(ready->notices, ElementsAre(expected));
  // The failed GPU is saved in the probe cache's bad list, under the current discovery
  // fingerprint.
  auto cache = load_probe_cache(tmp / "data", h.loaded->probe.discovery.fingerprint);
  auto* loaded = std::get_if<cache_load::Loaded>(&cache);
  ASSERT_NE(loaded, nullptr);
  ASSERT_EQ(loaded->cache.bad.size(), 1u);
  EXPECT_EQ(loaded->cache.bad[0].device, "Vulkan0");
}

TEST_F(Helper_, AGpuLoadThatHangsIsGivenUpAtItsLimit) {
  devices.push_back(raw_gpu());
  FakeEnv env;
  // The load limit is set to 300 ms. The message below reports it as "within 1 s", and the load
  // must return in under a second plus slack.
  env.vars = {{"QM_STT_TEST", "1"}, {"QM_STT_FAULT", "gpu-load-hang"}, {"QM_STT_LOAD_WATCHDOG_MS", "300"}};
  Helper h(settings(env));
  auto started = Clock::now();
  auto ready = handle_load(h, load_params(), notice);
  ASSERT_TRUE(ready.has_value()) << ready.error();
  EXPECT_LT(Clock::now() - started, 1s + qm::testing::kLateness);
  EXPECT_EQ(ready->why, "Test GPU did not start (Test GPU did not start within 1 s); the CPU runs instead");
  EXPECT_EQ(ready->device.id, "CPU");
}

TEST_F(Helper_, AGpuPassThatHangsIsRunAgainOnTheCpuAndLaterPassesStayThere) {
  devices.push_back(raw_gpu());
  FakeEnv env;
  // The fault stalls the GPU pass, and QM_STT_WATCHDOG_MS sets its limit to 500 ms.
  env.vars = {{"QM_STT_TEST", "1"}, {"QM_STT_FAULT", "gpu-hang"}, {"QM_STT_WATCHDOG_MS", "500"}};
  Helper h(settings(env));
  auto ready = handle_load(h, load_params(), notice);
  ASSERT_TRUE(ready.has_value()) << ready.error();
  ASSERT_EQ(ready->device.id, "Vulkan0");

  auto started = Clock::now();
  std::optional<Clock::duration> noticed;
  // Records when the notice arrives, measured from the start of the transcription.
  NoticeSink timed = [&](const std::string& text) {
    noticed = Clock::now() - started;
    events.push_back(text);
  };
  auto result = handle_transcribe(h, {7, clip_wav, "en", "", false}, RunControl{}, {}, timed);
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(noticed.has_value());
  // The notice must come within the 500 ms limit plus slack, not after the CPU rerun has finished.
  EXPECT_LT(*noticed, 500ms + qm::testing::kLateness);
  EXPECT_THAT(events, ElementsAre("Test GPU failed (it ran past its time limit); the same recording was transcribed "
                                  "on the CPU"));
  EXPECT_EQ(result->id, 7u);
  EXPECT_EQ(result->cpu_rerun, "Test GPU: it ran past its time limit");
  EXPECT_EQ(result->device.id, "CPU");
  EXPECT_EQ(result->timings.audio_ms, 3000u);
  // The loaded model's reason is updated, so later requests go straight to the CPU.
  EXPECT_EQ(h.loaded->reason, "Test GPU: it ran past its time limit; the CPU runs instead");

  events.clear();
  auto later = handle_transcribe(h, {8, clip_wav, "en", "", false}, RunControl{}, {}, timed);
  ASSERT_TRUE(later.has_value()) << later.error();
  EXPECT_EQ(later->device.id, "CPU");
  EXPECT_EQ(later->cpu_rerun, std::nullopt);
  EXPECT_THAT(events, IsEmpty());
  // The CPU engine loaded for the rerun is kept: one CPU load for both requests.
  EXPECT_EQ(loads_of("CPU"), 1);
}

TEST_F(Helper_, ACancelDuringAGpuPassIsNotRunAgain) {
  devices.push_back(raw_gpu());
  // Each abort check waits 20 ms, so the pass is still running when the cancel fires at 150 ms.
  spy->check_delay = 20ms;
  Helper h(settings());
  ASSERT_TRUE(handle_load(h, load_params(), notice).has_value());
  RunControl control;
  // std::jthread joins when it leaves scope, so the canceller never outlives control.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(150ms);
    control.cancel->store(true);
  });
  auto result = handle_transcribe(h, {1, clip_wav, "en", "", false}, control, {}, notice);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "cancelled");
  EXPECT_THAT(events, IsEmpty());
  // A cancel is not treated as a GPU failure: the engine stays on Vulkan0 and the CPU is never
  // loaded.
  EXPECT_EQ(h.loaded->engine->device().id, "Vulkan0");
  EXPECT_EQ(loads_of("CPU"), 0);
}

TEST_F(Helper_, WithoutAModelATranscriptionIsRefused) {
  Helper h(settings());
  auto result = handle_transcribe(h, {1, clip_wav, "en", "", false}, RunControl{}, {}, notice);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "no model is loaded (send load first)");
}

TEST(HelperTables, GpuPassLimit) {
  constexpr std::size_t minute = 60 * kSampleRate;
  // A timing of 500 gives 9500 ms for a minute of audio, and a timing of 100 gives 7700 ms.
  EXPECT_EQ(gpu_pass_limit_ms(minute, 500), 9'500u);
  EXPECT_EQ(gpu_pass_limit_ms(minute, 100), 7'700u);
  // Without a timing, the cases fit 20 s for each started 25 s of audio, with a floor of 20 s. A
  // minute is three such spans, giving 60000, and one sample past 25 s makes two, giving 40000.
  EXPECT_EQ(gpu_pass_limit_ms(minute, std::nullopt), 60'000u);
  EXPECT_EQ(gpu_pass_limit_ms(0, std::nullopt), 20'000u);
  EXPECT_EQ(gpu_pass_limit_ms(25 * kSampleRate, std::nullopt), 20'000u);
  EXPECT_EQ(gpu_pass_limit_ms(25 * kSampleRate + 1, std::nullopt), 40'000u);
}

TEST(HelperTables, ChunkPrompt) {
  // Ten 'x', 399 'a' and one two-byte UTF-8 character make 410 characters in 411 bytes.
  const std::string long_text = std::string(10, 'x') + std::string(399, 'a') + "\xc3\xa9";  // 410 characters
  struct Case {
    std::string prompt, so_far, want;
  } cases[] = {
      {"  Names: Ada ", "", "  Names: Ada "},
      {"", " earlier words ", "earlier words"},
      {" Names: Ada ", "earlier words", "Names: Ada earlier words"},
      {"", long_text, std::string(399, 'a') + "\xc3\xa9"},
  };
  // A prompt alone is passed through untrimmed. Earlier text alone is trimmed. Both are trimmed
  // and joined with one space. Over-long earlier text keeps its last 400 characters, counting the
  // two-byte character as one.
  for (const auto& c : cases) EXPECT_EQ(chunk_prompt(c.prompt, c.so_far), c.want) << c.so_far;
}

TEST(HelperTables, Settings) {
  struct Case {
    std::map<std::string, std::string> vars;
    bool trim;
    std::optional<std::uint64_t> load_limit, pass_limit;
    Fault fault;
  } cases[] = {
      {{}, true, std::nullopt, std::nullopt, Fault::none},
      {{{"QM_STT_TRIM", "0"}}, false, std::nullopt, std::nullopt, Fault::none},
      {{{"QM_STT_TRIM", "no"}}, true, std::nullopt, std::nullopt, Fault::none},
      {{{"QM_STT_TRIM", ""}}, true, std::nullopt, std::nullopt, Fault::none},
      {{{"QM_STT_TRIM", " 0"}}, true, std::nullopt, std::nullopt, Fault::none},
      // Test limits and faults only in test mode.
      {{{"QM_STT_LOAD_WATCHDOG_MS", "300"}, {"QM_STT_FAULT", "gpu-hang"}}, true, std::nullopt, std::nullopt,
       Fault::none},
      {{{"QM_STT_TEST", "1"}, {"QM_STT_LOAD_WATCHDOG_MS", "+300"}, {"QM_STT_WATCHDOG_MS", "500"},
        {"QM_STT_FAULT", "gpu-hang"}},
       true, 300, 500, Fault::gpu_hang},
      {{{"QM_STT_TEST", "1"}, {"QM_STT_LOAD_WATCHDOG_MS", "1e3"}, {"QM_STT_WATCHDOG_MS", "18446744073709551616"}},
       true, std::nullopt, std::nullopt, Fault::none},
  };
  // In the cases, only an exact "0" turns trimming off; "no", "" and " 0" leave it on. Limits and
  // faults need QM_STT_TEST=1. "+300" parses, while "1e3" and 2^64, one past the uint64 range, are
  // rejected.
  for (const auto& c : cases) {
    FakeEnv env;
    env.vars = c.vars;
    HelperSettings s = read_helper_env(env);
    EXPECT_EQ(s.trim, c.trim);
    EXPECT_EQ(s.load_watchdog_ms, c.load_limit);
    EXPECT_EQ(s.watchdog_ms, c.pass_limit);
    EXPECT_EQ(s.fault, c.fault);
  }
  HelperSettings forced;
  // The device variable is trimmed, so " cpu " forces the CPU over the named GPU.
  forced.device_env = " cpu ";
  EXPECT_EQ(device_override(forced, DevicePreference::named("Vulkan0")), DevicePreference::cpu());
  // A value of only spaces leaves the requested preference alone.
  forced.device_env = "  ";
  EXPECT_EQ(device_override(forced, DevicePreference::named("Vulkan0")), DevicePreference::named("Vulkan0"));
}

// --- Long recordings -------------------------------------------------------------------------

class LongRecording_ : public Helper_ {
 protected:
  struct PartialSeen {
    std::uint32_t chunk, chunks;
    std::string text;
    std::int32_t pct;
  };
  std::vector<PartialSeen> partials;
  // Records each partial result: chunk number, chunk count, the chunk's text and the percent done.
  PartialSink partial = [this](std::uint32_t chunk, std::uint32_t chunks, const std::string& text, std::int32_t pct) {
    partials.push_back({chunk, chunks, text, pct});
  };
};

TEST_F(LongRecording_, OverNineHundredSecondsIsTranscribedInChunks) {
  const std::string wav = tmp / "long.wav";
  // 901 seconds of silence, one second over the 900 s that still fits one pass.
  testing::write_silence(wav, 901ull * kSampleRate);
  Helper h(settings());
  ASSERT_TRUE(handle_load(h, load_params(), notice).has_value());
  std::vector<std::int32_t> progress;
  RunControl control;
  control.progress = [&](std::int32_t pct) { progress.push_back(pct); };
  auto result = handle_transcribe(h, {3, wav, "en", " Names: Ada ", false}, control, partial, notice);
  ASSERT_TRUE(result.has_value()) << result.error();

  ASSERT_EQ(spy->passes.size(), 2u);
  // Silence cuts exactly at the target; never more than target and slack are held.
  EXPECT_EQ(spy->passes[0].samples, kChunkTarget);
  // The segment offsets checked below put the second chunk at 600000 ms, so kChunkTarget spans 600
  // s. The second pass gets the remaining 301 s.
  EXPECT_EQ(spy->passes[1].samples, 901ull * kSampleRate - kChunkTarget);
  ASSERT_EQ(partials.size(), 2u);
  EXPECT_EQ(partials[0].chunk, 1u);
  EXPECT_EQ(partials[0].chunks, 2u);
  // 600 of 901 seconds is about 66.6%, reported as 66.
  EXPECT_EQ(partials[0].pct, 66);
  EXPECT_EQ(partials[1].chunk, 2u);
  EXPECT_EQ(partials[1].chunks, 2u);
  EXPECT_EQ(partials[1].pct, 100);

  // The first pass gets the prompt trimmed. The second gets chunk_prompt of the prompt and the
  // first chunk's text.
  EXPECT_EQ(spy->passes[0].prompt, "Names: Ada");
  EXPECT_EQ(spy->passes[1].prompt, chunk_prompt(" Names: Ada ", partials[0].text));
  std::string joined = partials[0].text;
  // The result text joins the chunk texts with one space and skips an empty one.
  if (!partials[1].text.empty()) joined += (joined.empty() ? "" : " ") + partials[1].text;
  EXPECT_EQ(result->text, joined);

  auto first = build_run(spy->passes[0].raw).segments, second = build_run(spy->passes[1].raw).segments;
  ASSERT_FALSE(first.empty() && second.empty()) << "the random model wrote no segments to compare";
  ASSERT_EQ(result->segments.size(), first.size() + second.size());
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(result->segments[i].start_ms, first[i].start_ms);
  for (std::size_t i = 0; i < second.size(); ++i) {
    // Second-chunk segments are shifted by the first chunk's 600000 ms.
    EXPECT_EQ(result->segments[first.size() + i].start_ms, second[i].start_ms + 600'000);
    EXPECT_EQ(result->segments[first.size() + i].end_ms, second[i].end_ms + 600'000);
  }
  EXPECT_EQ(result->timings.audio_ms, 901'000u);
  ASSERT_FALSE(progress.empty());
  EXPECT_LE(*std::max_element(progress.begin(), progress.end()), 100);
  // The last progress value must reach at least the 66 of the first chunk.
  EXPECT_GE(progress.back(), 66);
}

TEST_F(LongRecording_, NineHundredSecondsIsOnePassAndACancelStopsBetweenChunks) {
  const std::string exact = tmp / "exact.wav";
  testing::write_silence(exact, 900ull * kSampleRate);
  Helper h(settings());
  ASSERT_TRUE(handle_load(h, load_params(), notice).has_value());
  auto whole = handle_transcribe(h, {1, exact, "en", "", false}, RunControl{}, partial, notice);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  // Exactly 900 s is one pass and sends no partial results.
  EXPECT_EQ(spy->passes.size(), 1u);
  EXPECT_THAT(partials, IsEmpty());
  EXPECT_EQ(whole->timings.audio_ms, 900'000u);

  const std::string long_wav = tmp / "long.wav";
  testing::write_silence(long_wav, 1300ull * kSampleRate);
  RunControl control;
  // Cancels from inside the first chunk's partial result.
  PartialSink cancel_after = [&](std::uint32_t, std::uint32_t, const std::string&, std::int32_t) {
    control.cancel->store(true);
  };
  auto cancelled = handle_transcribe(h, {2, long_wav, "en", "", false}, control, cancel_after, notice);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), "cancelled");
  // One pass from the 900 s file plus one chunk of the 1300 s file: the second chunk never starts.
  EXPECT_EQ(spy->passes.size(), 2u);
}

// --- Calibration -----------------------------------------------------------------------------

DeviceInfo gpu(std::string id, std::uint64_t free_mb) {
  // A GPU with the given free memory and 8192 total.
  return {id, "GPU " + id, "vulkan", DeviceKind::gpu, free_mb, 8192, 0};
}

TEST(Calibration, CandidatesAreTheCpuThenTheGpusThatPassTheChoiceTests) {
  ProbeOutcome probe;
  probe.cpu = {"CPU", "Test CPU", "cpu", DeviceKind::cpu, 0, 0, std::nullopt};
  // Per this comment, a 1000 MiB model needs 1800 MB.
  probe.model_size = 1000ull << 20;  // needs 1800 MB
  probe.gpus = {gpu("A", 0), gpu("B", 1799), gpu("C", 4000), gpu("D", 1800)};
  probe.cache.bad = {{"C", "GPU C", "crashed"}};
  std::vector<std::string> ids;
  for (const auto& d : calibration_candidates(probe)) ids.push_back(d.id);
  // The CPU comes first. A, with 0, is kept, as is D with exactly 1800. B, 1 MB short, and C,
  // listed in cache.bad, are left out.
  EXPECT_THAT(ids, ElementsAre("CPU", "A", "D"));
}

TEST_F(Helper_, CalibrationTimesEachDeviceAndGivesWayDuringAWarmUp) {
  devices.push_back(raw_gpu());
  Helper h(settings());
  ProbeOutcome probe = probe_devices(tmp / "data", "tiny", tmp / "root", QM_GGML_CACHED_DIR,
                                     DevicePreference::automatic(), 1000, h.settings.lister);
  ASSERT_EQ(probe.gpus.size(), 1u);
  std::atomic<bool> give_way{false};

  // With give_way never raised, each candidate gets one record, the CPU first, with no error.
  auto all = calibrate(probe, kEnglish, give_way, std::nullopt, h.settings.loader);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].device, "CPU");
  EXPECT_EQ(all[1].device, "Vulkan0");
  EXPECT_EQ(all[1].kind, DeviceKind::gpu);
  EXPECT_EQ(all[1].model_id, "tiny");
  EXPECT_EQ(all[1].error, std::nullopt);

  // The GPU's warm-up pass raises the flag as it starts: its record is never made.
  auto gpu_spy = std::make_shared<PassSpy>();
  // Only the GPU's engine gets this spy; the CPU engine is loaded without one.
  gpu_spy->raise_first = &give_way;
  EngineLoader loader = [&](const std::string& path, const std::string& id, const DeviceInfo& device,
                            std::int32_t /*threads*/, const std::optional<std::string>& vad, Fault fault) {
    return testing::engine_load_with(path, id, device, 1, vad, fault,
                                     {{"whisper_backend_init_gpu: using Vulkan0 backend"},
                                      device.kind == DeviceKind::cpu ? nullptr : gpu_spy});
  };
  auto some = calibrate(probe, kEnglish, give_way, std::nullopt, loader);
  ASSERT_EQ(some.size(), 1u);
  EXPECT_EQ(some[0].device, "CPU");
  // Calibration stops at the GPU's first pass: that pass ran, but no record was made for the GPU.
  EXPECT_EQ(gpu_spy->passes.size(), 1u);

  // A device that does not load gets a record with its error.
  give_way = false;
  // GPU loads fail here, while the CPU loads as before.
  EngineLoader broken = [&](const std::string& path, const std::string& id, const DeviceInfo& device,
                            std::int32_t threads, const std::optional<std::string>& vad, Fault fault) -> Result<EngineRef> {
    if (device.kind != DeviceKind::cpu) return base::fail("Test GPU: out of memory");
    return h.settings.loader(path, id, device, threads, vad, fault);
  };
  auto failed = calibrate(probe, kEnglish, give_way, std::nullopt, broken);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[1].error, "Test GPU: out of memory");
  // The failing device still gets a record, holding its error and 0 ms.
  EXPECT_EQ(failed[1].ms, 0u);
}

TEST_F(Helper_, RecordingACalibrationReplacesTheModelsVerdictAndTheReportTellsWhereItCameFrom) {
  devices.push_back(raw_gpu());
  HelperSettings s = settings();
  // A cache of another machine: the probe drops it and says why.
  Cache old = new_cache("0000000000000000", {"kernel:1.0"});
  // The saved cache carries a different fingerprint and kernel part, so the probe reports it as
  // stale.
  old.verdicts.push_back({"tiny", {}, {"Vulkan0", "old"}, 1});
  ASSERT_TRUE(save_probe_cache(tmp / "data", old).has_value());
  ProbeOutcome probe = probe_devices(tmp / "data", "tiny", s.system_root, s.plugin_dir, DevicePreference::automatic(),
                                     1000, s.lister);
  EXPECT_EQ(probe.cache_state, CacheState::stale);
  ProbeReport report = device_report(probe, std::string("time it"));
  EXPECT_FALSE(report.from_cache);
  EXPECT_EQ(report.pending, "time it");
  ASSERT_FALSE(report.fingerprint_parts.empty());
  EXPECT_THAT(report.fingerprint_parts.back(),
              MatchesRegex("note: the saved GPU verdict was dropped because .*gone kernel:1.0.*"));
  EXPECT_EQ(report.verdict.device, "Vulkan0");
  // The GPU is chosen but still waits for a timing.
  EXPECT_TRUE(probe.choice.pending);

  // There is now an older "tiny" verdict to replace and an "other" verdict to keep.
  probe.cache.verdicts.push_back({"tiny", {}, {"CPU", "stale one"}, 1});
  probe.cache.verdicts.push_back({"other", {}, {"CPU", "kept"}, 1});
  std::vector<Calibration> timings = {{"CPU", "Test CPU", DeviceKind::cpu, 800, 900, "tiny", std::nullopt},
                                      {"Vulkan0", "Test GPU", DeviceKind::gpu, 0, 0, "tiny", "it broke"}};
  Verdict verdict = record_calibration(probe, timings, tmp / "data");
  EXPECT_EQ(verdict.device, "CPU");
  // The old "tiny" verdict is removed, "other" stays, and the new "tiny" verdict is added after
  // it.
  ASSERT_EQ(probe.cache.verdicts.size(), 2u);
  EXPECT_EQ(probe.cache.verdicts[0].model_id, "other");
  EXPECT_EQ(probe.cache.verdicts[1].model_id, "tiny");
  EXPECT_EQ(probe.cache.verdicts[1].calibration, timings);
  // The GPU whose calibration failed joins the bad list with its error text.
  EXPECT_EQ(probe.cache.bad, (std::vector<BadDevice>{{"Vulkan0", "Test GPU", "it broke"}}));
  // The CPU record's 800 is the timing returned. A device whose record failed has none.
  EXPECT_EQ(cached_timing_ms(probe, "CPU"), 800u);
  EXPECT_EQ(cached_timing_ms(probe, "Vulkan0"), std::nullopt);

  auto saved = load_probe_cache(tmp / "data", probe.discovery.fingerprint);
  auto* loaded = std::get_if<cache_load::Loaded>(&saved);
  ASSERT_NE(loaded, nullptr);
  // The cache written to disk matches the one in memory.
  EXPECT_EQ(loaded->cache, probe.cache);
  EXPECT_EQ(loaded->cache.devices.size(), 2u);

  ProbeReport after = device_report(probe, std::nullopt);
  EXPECT_TRUE(after.from_cache);
  EXPECT_EQ(after.pending, std::nullopt);
  EXPECT_EQ(after.calibration, timings);
  // After recording, the report shows the discovery parts themselves, with no drop note.
  EXPECT_EQ(after.fingerprint_parts, probe.discovery.parts);

  // The next probe reads it back; the failed GPU stays out of the choice.
  ProbeOutcome next = probe_devices(tmp / "data", "tiny", s.system_root, s.plugin_dir, DevicePreference::automatic(),
                                    1000, s.lister);
  // The saved cache matches this machine now. The CPU is chosen because Vulkan0 is in the bad
  // list.
  EXPECT_EQ(next.cache_state, CacheState::loaded);
  EXPECT_EQ(next.choice.device.id, "CPU");
  EXPECT_TRUE(device_report(next, std::nullopt).from_cache);
}

TEST_F(Helper_, ProbingWithCalibration) {
  Helper h(settings());
  std::atomic<bool> give_way{false};
  ProbeParams p;
  p.data_dir = tmp / "data";
  p.calibrate = true;
  auto refused = handle_probe(h, p, give_way);
  ASSERT_FALSE(refused.has_value());
  // Calibration is refused without a model path.
  EXPECT_EQ(refused.error(), "calibrating needs a model (--model)");

  p.model_path = kEnglish;
  auto report = handle_probe(h, p, give_way);
  ASSERT_TRUE(report.has_value()) << report.error();
  ASSERT_EQ(report->calibration.size(), 1u);
  // With no model id given, the record is labelled "model".
  EXPECT_EQ(report->calibration[0].model_id, "model");
  EXPECT_EQ(report->verdict.device, "CPU");
  EXPECT_EQ(report->pending, std::nullopt);
  // Probing does not load a model into the helper.
  EXPECT_FALSE(h.loaded.has_value());

  // A give-way flag that is already raised makes the probe answer "interrupted".
  give_way = true;
  auto interrupted = handle_probe(h, p, give_way);
  ASSERT_FALSE(interrupted.has_value());
  EXPECT_EQ(interrupted.error(), "interrupted");
}

// --- Idle calibration ------------------------------------------------------------------------

class IdleCalibration : public Helper_ {
 protected:
  void SetUp() override {
    Helper_::SetUp();
    // With a GPU present, the loaded model's choice waits for a timing, which is what idle
    // calibration runs for.
    devices.push_back(raw_gpu());
    stand_in = tmp / "qm-stt";
    calls = tmp / "calls";
  }

  // A helper with a model loaded whose choice still waits for a timing; the stand-in runs `body`.
  Helper helper(const std::string& body) {
    qm::testing::write_stand_in(stand_in, calls, body);
    HelperSettings s = settings();
    s.program = stand_in;
    Helper h(std::move(s));
    auto ready = handle_load(h, load_params(), notice);
    EXPECT_TRUE(ready.has_value()) << (ready ? "" : ready.error());
    // The choice must still be pending, or idle calibration would have nothing to do.
    EXPECT_TRUE(h.loaded && h.loaded->probe.choice.pending);
    return h;
  }

  std::string pid_file() { return tmp / "pid"; }
  // Polls up to 2000 times, 10 ms apart, about 20 s in all. It returns -1 if no positive pid is
  // ever read.
  pid_t wait_for_pid() {
    for (int i = 0; i < 2000; ++i) {
      std::ifstream in(pid_file());
      pid_t pid = 0;
      if (in >> pid && pid > 0) return pid;
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  std::string stand_in, calls;
};

TEST_F(IdleCalibration, StartsTheProgramAtNiceTenAndGivesWayAtOnce) {
  // The niceness is written before the pid, so that it is there once the pid is.
  Helper h = helper("awk '{print $19}' /proc/$$/stat > '" + (tmp / "nice") + "'\necho $$ > '" + pid_file() +
                    "'\nsleep 30\n");
  std::atomic<bool> give_way{false};
  std::optional<Clock::time_point> raised;
  bool alive_after_other_thread = false;
  std::jthread watcher([&] {
    pid_t pid = wait_for_pid();
    // Another thread of the parent ending does not take the child with it.
    std::thread([] {}).join();
    std::this_thread::sleep_for(100ms);
    // Signal 0 only checks that the process exists. This runs 100 ms after the short-lived thread
    // ended.
    alive_after_other_thread = pid > 0 && ::kill(pid, 0) == 0;
    raised = Clock::now();
    give_way = true;
  });
  // Giving way yields no message.
  auto said = idle_calibration(h, give_way);
  auto ended = Clock::now();
  watcher.join();
  EXPECT_EQ(said, std::nullopt);
  ASSERT_TRUE(raised.has_value());
  // 25 ms polls and at most 0.5 s for the kill to show, with room for a busy machine: short of
  // the child's own 30 s.
  EXPECT_LT(ended - *raised, 500ms + qm::testing::kLateness);
  EXPECT_TRUE(alive_after_other_thread);
  pid_t pid = wait_for_pid();
  // Killed; when its end takes longer to show than the wait above, a reaper thread collects it.
  EXPECT_TRUE(qm::testing::wait_process_not_running(pid, qm::testing::kLateness));
  // Giving way does not count as a try, unlike the failed runs in
  // WhatTheTimingProcessLeavesBehind.
  EXPECT_FALSE(h.loaded->calibration_tried);

  EXPECT_EQ(qm::testing::read_file(calls), "probe --calibrate --device auto --model " + kEnglish +
                                               " --model-id tiny --data-dir " + (tmp / "data") + "\n");
  EXPECT_EQ(qm::testing::read_file(tmp / "nice"), "10\n");
}

TEST_F(IdleCalibration, TheChildDiesWithItsParent) {
  Helper h = helper("echo $$ > '" + pid_file() + "'\nsleep 30\n");
  // Flushes the stdio buffers first, so buffered output is not written twice by both processes.
  std::fflush(nullptr);
  pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    std::atomic<bool> never{false};
    // With a flag that is never raised, this only returns once the child ends. _exit then leaves
    // without running the copied test's destructors.
    idle_calibration(h, never);
    ::_exit(0);
  }
  pid_t child = wait_for_pid();
  ASSERT_GT(child, 0);
  ::kill(middle, SIGKILL);
  // reap_child reports a death by signal as 128 plus its number.
  EXPECT_EQ(qm::testing::reap_child(middle), 128 + SIGKILL);
  // Nothing kills the grandchild directly. It must stop once its parent is gone.
  EXPECT_TRUE(qm::testing::wait_process_not_running(child, qm::testing::kLateness));
}

TEST_F(IdleCalibration, WhatTheTimingProcessLeavesBehind) {
  std::atomic<bool> give_way{false};
  {
    Helper h = helper("exit 3\n");
    // A non-zero exit is reported with its status and counts as a try.
    EXPECT_EQ(idle_calibration(h, give_way), "calibration did not finish: the timing process ended with exit status: 3");
    EXPECT_TRUE(h.loaded->calibration_tried);
  }
  {
    Helper h = helper("exit 0\n");
    // A clean exit that leaves no verdict for this machine also counts as a try.
    EXPECT_EQ(idle_calibration(h, give_way), "calibration ended without a verdict for this machine");
    EXPECT_TRUE(h.loaded->calibration_tried);
  }
  {
    // The stand-in writes the verdict a real timing child would have written.
    Helper h = helper("cp '" + (tmp / "verdict.json") + "' '" + (tmp / "data") + "/gpu-probe.json'\n");
    Cache cache = h.loaded->probe.cache;
    cache.verdicts.push_back({"tiny", {}, {"CPU", "the CPU was faster"}, 1});
    qm::testing::write_file(tmp / "verdict.json", encode_probe_cache(cache), 0600);
    auto said = idle_calibration(h, give_way);
    ASSERT_TRUE(said.has_value());
    // The message gives the time with one decimal, then the device and the verdict's reason.
    EXPECT_THAT(*said, MatchesRegex("calibration took [0-9]+\\.[0-9] s: CPU \\(the CPU was faster\\)"));
    EXPECT_EQ(h.loaded->probe.choice.device.id, "CPU");
    EXPECT_FALSE(h.loaded->probe.choice.pending);
    // Success clears the tried flag and ends the pending choice.
    EXPECT_FALSE(h.loaded->calibration_tried);
    // The engine stays; the next load moves it.
    EXPECT_EQ(h.loaded->engine->device().id, "Vulkan0");
  }
}

}  // namespace
}  // namespace qm::stt
