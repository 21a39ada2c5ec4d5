/*
 * Carries out the helper's requests against the one model kept in Helper::loaded. Loading picks a
 * device through the probe, reuses the loaded engine when nothing relevant changed, and falls back
 * to the CPU when a GPU load fails or times out. Transcription sends short recordings through
 * transcribe_with_fallback in one pass. Long ones go through it chunk by chunk, with each chunk's
 * prompt built from earlier text and its times and progress shifted by the audio already done. GPU
 * loads and passes run on threads of one shared task group, and the caller waits on a one-slot
 * channel with a deadline. Idle calibration runs this program as a niced child and reads the
 * child's verdict back from the probe cache.
 */
#include "qm-stt/helper.hpp"

#include <fmt/format.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>

#include "qm-base/ascii.hpp"
#include "qm-base/channel.hpp"
#include "qm-base/lock_order.hpp"
#include "qm-base/os_error.hpp"
#include "qm-base/task_group.hpp"
#include "qm-base/utf8.hpp"
#include "qm-stt/chunks.hpp"
#include "qm-stt/proc_facts.hpp"

namespace qm::stt {

using qm::base::Result;

namespace {

using namespace std::chrono_literals;

// A negative difference is clamped to 0 so the cast to unsigned cannot wrap into a huge number.
std::uint64_t ms_since(Clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// malloc_trim(0) hands freed heap pages back to the system after a load or pass; QM_STT_TRIM set
// to "0" turns this off.
void trim_memory(const Helper& helper) {
  if (helper.settings.trim) ::malloc_trim(0);
}

// A positive requested count is used, capped at INT32_MAX so the cast cannot wrap; a missing or
// zero count falls back to the physical core count, at least 1.
std::int32_t load_threads(const LoadParams& params) {
  if (params.threads && *params.threads > 0) return static_cast<std::int32_t>(std::min<std::uint32_t>(*params.threads, INT32_MAX));
  return static_cast<std::int32_t>(std::max<std::uint32_t>(physical_cores(), 1));
}

// NaN gives 0, values beyond the int32 range clamp to its limits, and the rest truncate toward
// zero, so 99.9 reports 99.
std::int32_t saturated_pct(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  if (v <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  return static_cast<std::int32_t>(v);
}

// The size from stat feeds the device probe; a missing or unreadable model fails here with the
// errno text, before any probing.
[[nodiscard]] Result<std::uint64_t> model_size(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0)
    return base::fail(fmt::format("cannot read the model {}: {}", path, base::os_error_text(errno)));
  return static_cast<std::uint64_t>(st.st_size);
}

// Every probe goes through the helper's system root, plugin directory and device lister, so tests
// that replace the lister affect all callers.
ProbeOutcome probe_for(const Helper& helper, const std::string& data_dir, const std::string& model_id,
                       const DevicePreference& preference, std::uint64_t size) {
  return probe_devices(data_dir, model_id, helper.settings.system_root, helper.settings.plugin_dir, preference, size,
                       helper.settings.lister);
}

// The threads a call may leave behind at its watchdog (a GPU that hangs, a killed child still to
// reap): bounded, and joined (for a while) at exit.
base::TaskGroup& gpu_tasks() {
  // A function-local static: created on first use and shared by GPU loads, GPU passes and child
  // reaping.
  static base::TaskGroup tasks("gpu work", base::TaskGroupOptions{8, 0, std::chrono::milliseconds(2000)});
  return tasks;
}

// Calls into a sink from a worker thread until the caller stops waiting; after close() no call
// is under way or will start, so the sink may go away with the caller. The sink runs under the
// gate's lock: it may write an event or log, nothing earlier.
class SinkGate {
 public:
  // The lock is held while f runs, so close() waits for a call already under way; an empty f is
  // skipped.
  template <class... A, class F>
  void call(const F& f, A&&... a) {
    base::OrderedLock lock(mu_);
    if (open_ && f) f(std::forward<A>(a)...);
  }
  void close() {
    base::OrderedLock lock(mu_);
    open_ = false;
  }

 private:
  base::OrderedMutex mu_{base::LockRank::stt_sink_gate, "sink gate"};
  // Only ever goes from true to false.
  bool open_ QM_GUARDED_BY(mu_) = true;
};

// CPU loads run on the calling thread with no limit; GPU loads run on a gpu_tasks thread while the
// caller waits up to load_watchdog_ms, 60000 ms by default.
[[nodiscard]] Result<EngineRef> load_with_watchdog(const Helper& helper, const std::string& model_path,
                                                   const std::string& model_id, const DeviceInfo& device,
                                                   std::int32_t threads, const std::optional<std::string>& vad_model,
                                                   Fault fault) {
  const auto& loader = helper.settings.loader;
  if (device.kind == DeviceKind::cpu) return loader(model_path, model_id, device, threads, vad_model, fault);

  // Both the thread and this caller hold the one-slot channel through the shared pointer, so it
  // lives until the later of the two lets go.
  auto slot = std::make_shared<base::Channel<Result<EngineRef>>>(1);
  int err = gpu_tasks().start("gpu-load", [=](std::stop_token) {
    // A result nobody waits for any more is dropped here, which frees the model.
    slot->try_send(loader(model_path, model_id, device, threads, vad_model, fault));
    slot->close();
  });
  // A nonzero code from start means no thread ran, so there is nothing to wait for.
  if (err != 0) return base::fail(fmt::format("cannot start the loading thread: {}", base::os_error_text(err)));
  const std::uint64_t limit_ms = helper.settings.load_watchdog_ms.value_or(60'000);
  auto got = slot->receive(base::Deadline::after(std::chrono::milliseconds(limit_ms)));
  // Closed on every path; after a timeout the loading thread keeps running inside gpu_tasks, and
  // its late try_send finds the channel closed.
  slot->close();
  // The limit is shown in whole seconds, at least 1: 60000 ms reads "60 s" and 400 ms reads "1 s".
  if (!got) return base::fail(fmt::format("{} did not start within {} s", device.name, std::max<std::uint64_t>(limit_ms / 1000, 1)));
  return std::move(*got);
}

std::string exit_text(const base::ExitStatus& st) {
  // A nonzero signal wins over the exit code.
  if (st.signal != 0) return fmt::format("signal: {}", st.signal);
  return fmt::format("exit status: {}", st.code);
}

}  // namespace

// --- Settings -------------------------------------------------------------------------------

std::optional<std::uint64_t> parse_test_limit(const std::optional<std::string>& text) {
  // No text means no limit; text that parse_unsigned rejects also yields none.
  if (!text) return std::nullopt;
  return base::parse_unsigned(*text, UINT64_MAX);
}

// Comparing with optional("0") treats an unset variable as "not 0": QM_STT_TRIM unset or "00"
// keeps trimming on, and only exactly "0" turns it off.
HelperSettings read_helper_env(const EnvSource& env) {
  HelperSettings s;
  s.plugin_dir = ggml_plugin_dir().string();
  s.trim = env.var("QM_STT_TRIM") != std::optional<std::string>("0");
  s.idle_calibration = env.var("QM_STT_AUTOCAL") != std::optional<std::string>("0");
  s.fault = fault_from_env(env);
  s.device_env = env.var("QM_STT_DEVICE");
  // Watchdog limits are read only in test mode; otherwise they stay empty and the computed
  // defaults apply.
  if (env.var("QM_STT_TEST") == std::optional<std::string>("1")) {
    s.load_watchdog_ms = parse_test_limit(env.var("QM_STT_LOAD_WATCHDOG_MS"));
    s.watchdog_ms = parse_test_limit(env.var("QM_STT_WATCHDOG_MS"));
  }
  return s;
}

HelperSettings read_helper_env() { return read_helper_env(ProcessEnv()); }

Helper::Helper(HelperSettings s) : settings(std::move(s)) { install_log_hooks(); }

// A value made only of white space counts as unset.
DevicePreference device_override(const HelperSettings& settings, const DevicePreference& requested) {
  if (settings.device_env && !base::trim_white_space(*settings.device_env).empty())
    return parse_device_preference(*settings.device_env);
  return requested;
}

// --- Loading --------------------------------------------------------------------------------

Result<Ready> handle_load(Helper& helper, const LoadParams& params, const NoticeSink& notice) {
  const auto started = Clock::now();
  // The size is read first, so a missing model fails before any device probing.
  auto size = model_size(params.model_path);
  if (!size) return base::fail(size.error());
  const DevicePreference preference = device_override(helper.settings, params.device);
  ProbeOutcome probe = probe_for(helper, params.data_dir, params.model_id, preference, *size);

  if (helper.loaded) {
    LoadedModel& m = *helper.loaded;
    // Reuse needs the same model path, VAD model and requested thread count, plus a fresh probe
    // that still picks the device the engine runs on.
    bool same = m.params.model_path == params.model_path && m.params.vad_model == params.vad_model &&
                m.params.threads == params.threads && m.engine && m.engine->device().id == probe.choice.device.id;
    if (same) {
      Ready ready;
      ready.model_id = m.params.model_id;
      ready.device = m.engine->device();
      ready.requested = device_preference_value(device_override(helper.settings, m.params.device));
      ready.why = m.reason;
      // Nothing was loaded, so the load time is 0.
      ready.load_ms = 0;
      if (ready.device.kind == DeviceKind::cpu) ready.cpu_variant = loaded_cpu_variant();
      ready.threads = static_cast<std::uint32_t>(m.engine->threads());
      ready.rss_kb = read_vm_rss();
      // On reuse the stored probe and parameters are still replaced, so later fallbacks and
      // calibration use this request's data directory and probe.
      m.probe = std::move(probe);
      m.params = params;
      return ready;
    }
  }
  // The old model is released before the new load, and helper.loaded is set again only on success,
  // so a failed load leaves no model loaded.
  helper.loaded.reset();

  const std::int32_t threads = load_threads(params);
  Ready ready;
  // Probe notices go both to the live notice sink and into the reply.
  for (const auto& text : probe.choice.notices) {
    ready.notices.push_back(text);
    if (notice) notice(text);
  }
  std::string reason = probe.choice.why;
  const DeviceInfo chosen = probe.choice.device;
  auto engine = load_with_watchdog(helper, params.model_path, params.model_id, chosen, threads, params.vad_model,
                                   helper.settings.fault);
  // A failed CPU load has nothing to fall back to.
  if (!engine && chosen.kind == DeviceKind::cpu) return base::fail(engine.error());
  // A GPU that fails or times out is recorded in the probe cache, the load is retried on
  // probe.cpu, and the fallback text becomes the reason.
  if (!engine) {
    std::string text = fmt::format("{} did not start ({}); the CPU runs instead", chosen.name, engine.error());
    if (notice) notice(text);
    ready.notices.push_back(text);
    reason = text;
    record_gpu_failure(probe, chosen, engine.error(), params.data_dir);
    engine = load_with_watchdog(helper, params.model_path, params.model_id, probe.cpu, threads, params.vad_model,
                                helper.settings.fault);
    if (!engine) return base::fail(engine.error());
  }

  LoadedModel m{params, std::move(probe), reason, *engine, false};
  ready.model_id = params.model_id;
  ready.device = m.engine->device();
  ready.requested = device_preference_value(preference);
  ready.why = reason;
  ready.load_ms = ms_since(started);
  if (ready.device.kind == DeviceKind::cpu) ready.cpu_variant = loaded_cpu_variant();
  ready.threads = static_cast<std::uint32_t>(m.engine->threads());
  ready.rss_kb = read_vm_rss();
  helper.loaded = std::move(m);
  trim_memory(helper);
  return ready;
}

// --- One pass -------------------------------------------------------------------------------

std::uint64_t gpu_pass_limit_ms(std::size_t samples, std::optional<std::uint64_t> saved_ms) {
  // Whole 25 s stretches of audio, a started one counting in full.
  constexpr std::uint64_t stretch = 25ull * kSampleRate;
  // Ceiling division with at least one stretch: 60 s at 16000 samples a second is 960000 samples,
  // and with stretches of 400000 that makes n = 3; zero samples still count as 1.
  std::uint64_t n = std::max<std::uint64_t>((static_cast<std::uint64_t>(samples) + stretch - 1) / stretch, 1);
  // With a saved time of 1000 ms the limit is 3 × 3 × 1000 + 5000 = 14000 ms. Saved times under
  // 300 ms count as 300. With no saved time, three stretches get 60000 ms.
  if (saved_ms) return n * 3 * std::max<std::uint64_t>(*saved_ms, 300) + 5000;
  return n * 20'000;
}

Result<PassOutcome> transcribe_with_fallback(Helper& helper, std::shared_ptr<const Samples> samples,
                                             std::string_view language, std::string_view prompt, bool vad,
                                             const RunControl& control, const NoticeSink& notice) {
  // A model must be loaded first; the engine is also empty after a failed CPU fallback.
  if (!helper.loaded || !helper.loaded->engine) return base::fail("no model is loaded (send load first)");
  LoadedModel& m = *helper.loaded;
  EngineRef engine = m.engine;
  // A fault injected for this request overrides the one from the settings.
  const Fault fault = control.fault != Fault::none ? control.fault : helper.settings.fault;

  // CPU passes run inline with no watchdog and never report a CPU rerun.
  if (engine->device().kind == DeviceKind::cpu) {
    auto run = engine_transcribe(*engine, *samples, language, prompt, vad, control);
    if (!run) return base::fail(run.error().message());
    return PassOutcome{std::move(*run), engine->device(), std::nullopt};
  }

  const DeviceInfo gpu = engine->device();
  const std::uint64_t limit_ms =
      helper.settings.watchdog_ms.value_or(gpu_pass_limit_ms(samples->size(), cached_timing_ms(m.probe, gpu.id)));
  // The progress wrapper reaches the caller's sink only through the gate, and the gate is closed
  // once this function stops waiting. A left-behind thread therefore cannot call a sink that is
  // gone.
  auto gate = std::make_shared<SinkGate>();
  RunControl watched;
  // The engine sees this deadline itself; the receive below waits 3 s longer, so an engine that
  // honours it can still report its own timeout.
  watched.deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  watched.cancel = control.cancel;
  watched.fault = fault;
  if (control.progress) {
    watched.progress = [gate, sink = control.progress](std::int32_t pct) { gate->call(sink, pct); };
  }
  using PassResult = base::expected<EngineRun, EngineError>;
  auto slot = std::make_shared<base::Channel<PassResult>>(1);
  int err = gpu_tasks().start(
      "gpu-transcribe",
      [engine, samples, slot, watched, lang = std::string(language), text = std::string(prompt), vad](std::stop_token) {
        slot->try_send(engine_transcribe(*engine, *samples, lang, text, vad, watched));
        slot->close();
      });
  if (err != 0) return base::fail(fmt::format("cannot start the transcription thread: {}", base::os_error_text(err)));
  auto got = slot->receive(base::Deadline::after(std::chrono::milliseconds(limit_ms) + 3s));
  slot->close();
  gate->close();
  // Getting no result in time is treated like an engine timeout and leads to the CPU fallback.
  PassResult result = got ? std::move(*got) : PassResult(base::unexpected(EngineError::timed_out()));
  if (result) return PassOutcome{std::move(*result), gpu, std::nullopt};
  // A cancel is passed on as it is; it is not a GPU failure and gets no CPU rerun.
  if (result.error().kind == EngineError::Kind::cancelled) return base::fail("cancelled");

  const std::string failure = result.error().message();
  if (notice) notice(fmt::format("{} failed ({}); the same recording was transcribed on the CPU", gpu.name, failure));
  record_gpu_failure(m.probe, gpu, failure, m.params.data_dir);
  // Both references to the GPU engine are dropped before the CPU load; if that load fails,
  // m.engine stays empty and later passes report that no model is loaded.
  m.engine.reset();
  engine.reset();
  // Loaded with Fault::none so an injected fault cannot break the fallback; the thread count comes
  // from the stored load parameters.
  auto cpu = helper.settings.loader(m.params.model_path, m.params.model_id, m.probe.cpu, load_threads(m.params),
                                    m.params.vad_model, Fault::none);
  if (!cpu) return base::fail(fmt::format("the GPU failed and the CPU could not load the model either: {}", cpu.error()));
  // The rerun has no deadline, and since it runs on this thread, progress goes straight to the
  // caller's sink without a gate.
  RunControl rerun;
  rerun.cancel = control.cancel;
  rerun.progress = control.progress;
  auto run = engine_transcribe(**cpu, *samples, language, prompt, vad, rerun);
  if (!run) return base::fail(fmt::format("the GPU failed and the CPU run failed too: {}", run.error().message()));
  const std::string note = fmt::format("{}: {}", gpu.name, failure);
  // Only after the CPU run succeeds does the model switch to the CPU engine for later passes. The
  // probe choice and reason switch with it, while the already loaded GPU model is not retried.
  m.engine = *cpu;
  m.probe.choice.device = m.probe.cpu;
  m.reason = fmt::format("{}; the CPU runs instead", note);
  return PassOutcome{std::move(*run), m.probe.cpu, note};
}

// --- Transcribing ---------------------------------------------------------------------------

std::string chunk_prompt(std::string_view prompt, std::string_view text_so_far) {
  // Counts characters rather than bytes, keeping the last kPromptTailChars: text of 1000
  // characters loses its first 600.
  std::size_t count = base::char_count(text_so_far);
  std::string_view tail = text_so_far;
  // first_chars measures the dropped prefix in characters, so the cut lands on a character
  // boundary.
  if (count > kPromptTailChars) tail.remove_prefix(base::first_chars(text_so_far, count - kPromptTailChars).size());
  // An empty tail returns the prompt untrimmed. Otherwise the trimmed prompt and the trimmed tail
  // are joined by one space, and an empty prompt yields the tail alone.
  if (tail.empty()) return std::string(prompt);
  std::string_view p = base::trim_white_space(prompt), t = base::trim_white_space(tail);
  if (p.empty()) return std::string(t);
  return fmt::format("{} {}", p, t);
}

Result<TranscribeResult> handle_transcribe(Helper& helper, const TranscribeParams& params, const RunControl& control,
                                           const PartialSink& partial, const NoticeSink& notice) {
  const auto started = Clock::now();
  // A cancel that came while the request still waited in the queue.
  if (control.cancel->load()) return base::fail("cancelled");
  // The result holds no chunk reader when the recording is no longer than kWholeRecordingSecs; in
  // that case it is read whole.
  auto opened = open_long_recording(params.wav, kWholeRecordingSecs);
  if (!opened) return base::fail(opened.error());
  TranscribeResult out;
  out.id = params.id;

  if (!*opened) {
    auto samples = read_wav_samples(params.wav);
    if (!samples) return base::fail(samples.error());
    auto shared = std::make_shared<const Samples>(std::move(*samples));
    auto pass = transcribe_with_fallback(helper, shared, params.language, params.prompt, params.vad, control, notice);
    if (!pass) return base::fail(pass.error());
    trim_memory(helper);
    out.text = std::move(pass->run.text);
    out.segments = std::move(pass->run.segments);
    out.timings.audio_ms =
        static_cast<std::uint64_t>(static_cast<double>(shared->size()) / kSampleRate * 1000.0);
    out.timings.vad_ms = pass->run.vad_ms;
    out.timings.decode_ms = pass->run.decode_ms;
    out.timings.total_ms = ms_since(started);
    out.device = std::move(pass->device);
    out.cpu_rerun = std::move(pass->cpu_rerun);
    out.vad_used = pass->run.vad_used;
    out.rss_kb = read_vm_rss();
    out.peak_rss_kb = read_vm_hwm();
    return out;
  }

  RecordingChunks& chunks = **opened;
  // At least 1, so the progress divisions below never divide by zero.
  const double total = static_cast<double>(std::max<std::uint64_t>(chunks.total, 1));
  std::uint64_t before = 0;
  std::uint32_t number = 0;
  bool any = false;
  while (true) {
    // Each step yields an error, nothing at the end, or the samples of one chunk of about
    // kChunkTarget give or take kChunkSlack.
    auto next = read_recording_chunks(chunks, kChunkTarget, kChunkSlack);
    if (!next) return base::fail(next.error());
    if (!*next) break;
    ++number;
    any = true;
    // A cancel between chunks drops the text gathered so far.
    if (control.cancel->load()) return base::fail("cancelled");
    auto samples = std::make_shared<const Samples>(std::move(**next));
    const std::size_t length = samples->size();
    RunControl pass_control = control;
    if (control.progress) {
      // Turns the chunk's percent into the recording's percent. With total 20000000, before
      // 9600000, length 9600000 and p = 50, done is 14400000, so the sink gets 72.
      pass_control.progress = [sink = control.progress, length, before, total](std::int32_t p) {
        double done = (static_cast<double>(p) * static_cast<double>(length) / 100.0 + static_cast<double>(before));
        sink(saturated_pct(done / total * 100.0));
      };
    }
    // The prompt is built from the text of earlier chunks only.
    std::string prompt = chunk_prompt(params.prompt, out.text);
    auto pass = transcribe_with_fallback(helper, samples, params.language, prompt, params.vad, pass_control, notice);
    if (!pass) return base::fail(pass.error());
    // The chunk's samples are released before the trim, so their memory can be returned.
    samples.reset();
    trim_memory(helper);
    // Segment times are shifted by the audio before this chunk: 9600000 samples at 16000 a second
    // add 600000 ms.
    const auto shift = static_cast<std::int64_t>(before * 1000 / kSampleRate);
    for (auto& seg : pass->run.segments) {
      seg.start_ms += shift;
      seg.end_ms += shift;
      out.segments.push_back(std::move(seg));
    }
    // Chunk texts are trimmed and joined by one space; an empty chunk adds nothing.
    std::string text(base::trim_white_space(pass->run.text));
    if (!text.empty()) {
      if (!out.text.empty()) out.text += ' ';
      out.text += text;
    }
    // The first CPU rerun note is kept, while the device reported is the one that ran the last
    // chunk.
    if (!out.cpu_rerun && pass->cpu_rerun) out.cpu_rerun = std::move(pass->cpu_rerun);
    out.vad_used = out.vad_used || pass->run.vad_used;
    out.device = std::move(pass->device);
    out.timings.vad_ms += pass->run.vad_ms;
    out.timings.decode_ms += pass->run.decode_ms;
    before += length;
    if (partial) {
      std::uint64_t left = chunks.total > before ? chunks.total - before : 0;
      // The estimate is the chunks done plus the samples left rounded up to kChunkTarget. After a
      // first chunk of 9600000 out of 20000000 samples, 10400000 are left, which gives 2 more and
      // an estimate of 3.
      auto estimate = static_cast<std::uint32_t>(number + (left + kChunkTarget - 1) / kChunkTarget);
      partial(number, estimate, text, saturated_pct(static_cast<double>(before) / total * 100.0));
    }
  }
  // A recording that yields no chunk fails rather than returning empty text.
  if (!any) return base::fail("the recording had no audio in it");
  out.timings.audio_ms = before * 1000 / kSampleRate;
  out.timings.total_ms = ms_since(started);
  out.rss_kb = read_vm_rss();
  out.peak_rss_kb = read_vm_hwm();
  return out;
}

// --- Probing --------------------------------------------------------------------------------

Result<ProbeReport> handle_probe(Helper& helper, const ProbeParams& params, const std::atomic<bool>& give_way) {
  // The id is the given one, else "model" when a path is given, else "none"; with no path the size
  // stays 0.
  std::string model_id = params.model_id ? *params.model_id : params.model_path ? "model" : "none";
  std::uint64_t size = 0;
  if (params.model_path) {
    auto got = model_size(*params.model_path);
    if (!got) return base::fail(got.error());
    size = *got;
  }
  const DevicePreference preference = device_override(helper.settings, params.device);
  ProbeOutcome probe = probe_for(helper, params.data_dir, model_id, preference, size);
  // Without calibration this only reports, adding a hint when the GPU has not yet been timed
  // against the CPU.
  if (!params.calibrate) {
    std::optional<std::string> note;
    if (probe.choice.pending)
      note = "time the GPU against the CPU (qm-stt probe --calibrate, or it happens when idle after a dictation)";
    return device_report(probe, note);
  }
  if (!params.model_path) return base::fail("calibrating needs a model (--model)");
  // When the probe found no GPU backend and the CPU is not forced, the GPU plugins are loaded and
  // the devices listed again. Any backend not named "CPU" counts, so calibration can time GPUs a
  // plain probe skipped.
  if (!probe.gpu_backend && preference.kind != DevicePreference::Kind::cpu) {
    PluginLoad gpu = load_plugins_once(std::filesystem::path(helper.settings.plugin_dir) / "gpu");
    if (std::any_of(gpu.backends.begin(), gpu.backends.end(), [](const std::string& b) { return b != "CPU"; }))
      probe.gpu_backend = true;
    ClassifiedDevices classified = classify_gpu(helper.settings.lister());
    probe.gpus = std::move(classified.gpus);
    probe.notes = std::move(classified.ignored);
  }
  auto calibrations = calibrate(probe, *params.model_path, give_way, std::nullopt, helper.settings.loader);
  // An interrupted calibration records nothing.
  if (give_way.load()) return base::fail("interrupted");
  Verdict verdict = record_calibration(probe, calibrations, params.data_dir);
  auto device = find_device_by_id(report_devices(probe), verdict.device);
  // A verdict naming a device no longer reported falls back to the CPU.
  probe.choice.device = device ? *device : probe.cpu;
  probe.choice.why = verdict.why;
  probe.choice.pending = false;
  return device_report(probe, std::nullopt);
}

// --- Idle calibration -----------------------------------------------------------------------

std::vector<std::string> timing_child_args(const LoadedModel& model) {
  // The child always calibrates with device "auto", whatever the loaded model's preference.
  return {"probe",   "--calibrate", "--device",           "auto",
          "--model", model.params.model_path, "--model-id", model.params.model_id,
          "--data-dir", model.params.data_dir};
}

void stop_timing_child(base::Subprocess child) {
  child.signal(SIGKILL);
  // If the child has not ended within 0.5 s, it is moved into a shared pointer so a "reap" thread
  // can wait for it without limit.
  if (child.wait(base::Deadline::after(500ms))) return;
  auto held = std::make_shared<base::Subprocess>(std::move(child));
  // Not started: the Subprocess ends and reaps it on the way out instead.
  (void)gpu_tasks().start("reap", [held](std::stop_token) { held->wait(base::Deadline::never()); });
}

// Returns nothing when no model is loaded or give_way stops it, and otherwise a text to log. Each
// failure sets calibration_tried on the loaded model.
std::optional<std::string> idle_calibration(Helper& helper, const std::atomic<bool>& give_way) {
  if (!helper.loaded) return std::nullopt;
  LoadedModel& m = *helper.loaded;
  const auto started = Clock::now();
  auto failed = [&](const std::string& reason) {
    m.calibration_tried = true;
    return fmt::format("calibration did not finish: {}", reason);
  };

  std::string program;
  // The settings' program, used by tests, wins over this program's own path from /proc/self/exe.
  if (helper.settings.program) {
    program = *helper.settings.program;
  } else {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return failed(fmt::format("cannot find myself: {}", ec.message()));
    program = self.string();
  }
  base::SpawnSpec plan;
  plan.argv.push_back(program);
  auto args = timing_child_args(m);
  plan.argv.insert(plan.argv.end(), args.begin(), args.end());
  // The child runs with no standard streams at niceness 10, and it receives SIGKILL if the helper
  // dies.
  plan.in = plan.out = plan.err = base::StdStream::null;
  plan.niceness = 10;
  plan.parent_death_signal = SIGKILL;
  auto child = base::Subprocess::spawn(plan);
  if (!child) return failed(fmt::format("cannot start the timing process: {}", child.error()));

  // The child gets 180 s in all; the 25 ms waits let give_way be noticed quickly and never run
  // past that limit.
  const auto limit = base::Deadline::after(180s);
  while (true) {
    if (give_way.load()) {
      stop_timing_child(std::move(*child));
      return std::nullopt;
    }
    if (limit.expired()) {
      stop_timing_child(std::move(*child));
      return failed("it did not finish within 180 s");
    }
    auto status = child->wait(base::Deadline::after(25ms).min(limit));
    // No status yet means the child is still running.
    if (!status) continue;
    if (!status->success()) return failed(fmt::format("the timing process ended with {}", exit_text(*status)));
    break;
  }

  // The child's result is read back from the probe cache stored under the loaded probe's
  // fingerprint; the first verdict for this model id is used.
  auto loaded = load_probe_cache(m.params.data_dir, m.probe.discovery.fingerprint);
  auto* hit = std::get_if<cache_load::Loaded>(&loaded);
  const ModelVerdict* saved = nullptr;
  if (hit != nullptr) {
    for (const auto& v : hit->cache.verdicts) {
      if (v.model_id == m.params.model_id) {
        saved = &v;
        break;
      }
    }
  }
  if (saved == nullptr) {
    m.calibration_tried = true;
    return "calibration ended without a verdict for this machine";
  }
  // The verdict is copied before the cache is moved, because saved points into hit->cache.
  const Verdict verdict = saved->verdict;
  m.probe.cache = std::move(hit->cache);
  m.probe.cache_state = CacheState::loaded;
  m.probe.changes.clear();
  // Only the probe's device choice is recomputed from the new verdict; the engine already loaded
  // stays where it is.
  m.probe.choice = choose_device({device_override(helper.settings, m.params.device), m.probe.cpu, m.probe.gpus,
                                  m.probe.cache.bad, m.probe.model_size, verdict});
  double secs = std::chrono::duration<double>(Clock::now() - started).count();
  return fmt::format("calibration took {:.1f} s: {} ({})", secs, verdict.device, verdict.why);
}

}  // namespace qm::stt
