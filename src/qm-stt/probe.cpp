/*
 * Builds a ProbeOutcome for one model and then keeps it current. probe_devices runs GPU discovery,
 * loads the probe cache for the discovery fingerprint, loads the CPU and possibly GPU plug-ins,
 * classifies the listed devices and picks one. calibrate times the CPU and each acceptable GPU on
 * the built-in clip. record_calibration and record_gpu_failure write the results into the
 * outcome's in-memory cache and save it. device_report and cached_timing_ms only read the outcome,
 * so the expected order is probe_devices, optionally calibrate then record_calibration, then the
 * readers.
 */
#include "qm-stt/probe.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "qm-stt/log.hpp"
#include "qm-stt/proc_facts.hpp"
#include "qm-stt/test_clip.hpp"
#include "qm-stt/wav.hpp"

namespace qm::stt {

namespace {

constexpr std::string_view kTarget = "qm_stt::probe";

constexpr LogSite log_at{kTarget, kTarget};

// Linear search that returns the first verdict for the model id. The pointer points into
// cache.verdicts, so any push_back or erase_if on that vector invalidates it.
const ModelVerdict* verdict_for(const Cache& cache, const std::string& model_id) {
  for (const auto& v : cache.verdicts) {
    if (v.model_id == model_id) return &v;
  }
  return nullptr;
}

// A save failure is only logged. The in-memory cache keeps the change, so the rest of this run
// still sees it.
void save_or_warn(const ProbeOutcome& probe, const std::string& data_dir) {
  auto saved = save_probe_cache(data_dir, probe.cache);
  if (!saved) {
    auto path = (std::filesystem::path(data_dir) / kProbeCacheFile).string();
    log_at(LogLevel::warn, fmt::format("cannot write {}: {}", path, saved.error()));
  }
}

// The device list and ignored texts the cache keeps from the latest probe.
void refresh_cache_devices(ProbeOutcome& probe) {
  probe.cache.devices = report_devices(probe);
  probe.cache.ignored = probe.notes;
}

// A clock set before the epoch gives 0 instead of wrapping a negative count into a huge unsigned
// value.
std::uint64_t unix_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

}  // namespace

// Wraps engine_load in a lambda so it can serve as the default EngineLoader argument.
EngineLoader default_engine_loader() {
  return [](const std::string& model_path, const std::string& model_id, const DeviceInfo& device,
            std::int32_t threads, const std::optional<std::string>& vad_model, Fault fault) {
    return engine_load(model_path, model_id, device, threads, vad_model, fault);
  };
}

DeviceInfo cpu_device() { return {"CPU", read_cpu_name(), "cpu", DeviceKind::cpu, 0, 0, std::nullopt}; }

ProbeOutcome probe_devices(const std::string& data_dir, const std::string& model_id, const std::string& system_root,
                           const std::string& plugin_dir, const DevicePreference& preference,
                           std::uint64_t model_size, const DeviceLister& lister) {
  ProbeOutcome out;
  out.model_id = model_id;
  out.model_size = model_size;
  out.plugin_dir = plugin_dir;
  // The discovery fingerprint is the key that decides whether the saved cache applies to this
  // machine.
  out.discovery = discover_gpus(system_root, ProcessEnv(), plugin_dir);

  // Loaded uses the file as it is. Stale starts a fresh cache and records what changed, for the
  // report. Missing also starts fresh but leaves cache_state at missing.
  auto loaded = load_probe_cache(data_dir, out.discovery.fingerprint);
  if (auto* hit = std::get_if<cache_load::Loaded>(&loaded)) {
    out.cache = std::move(hit->cache);
    out.cache_state = CacheState::loaded;
  } else {
    out.cache = new_cache(out.discovery.fingerprint, out.discovery.parts);
    if (auto* stale = std::get_if<cache_load::Stale>(&loaded)) {
      out.cache_state = CacheState::stale;
      out.changes = describe_part_changes(stale->parts, out.discovery.parts);
    }
  }
  // A cached verdict is trusted only from a cache loaded for this fingerprint that holds an entry
  // for this model.
  std::optional<Verdict> cached;
  if (out.cache_state == CacheState::loaded) {
    if (const auto* v = verdict_for(out.cache, model_id)) cached = v->verdict;
  }

  const std::filesystem::path dir(plugin_dir);
  PluginLoad cpu_load = load_plugins_once(dir / "cpu");
  // GPU plug-ins load when the preference names a device, or when it is automatic and no cached
  // verdict chose "CPU". A cpu preference never loads them, and neither does automatic with a
  // cached "CPU" verdict.
  bool load_gpu = preference.kind == DevicePreference::Kind::device ||
                  (preference.kind == DevicePreference::Kind::automatic && !(cached && cached->device == "CPU"));
  if (load_gpu) {
    PluginLoad gpu_load = load_plugins_once(dir / "gpu");
    out.plugins_loaded = gpu_load.backends;
    // Failures from both loads are kept. The loaded list takes only the GPU load's backends.
    out.plugins_failed = cpu_load.problems;
    out.plugins_failed.insert(out.plugins_failed.end(), gpu_load.problems.begin(), gpu_load.problems.end());
    out.gpu_backend = std::any_of(gpu_load.backends.begin(), gpu_load.backends.end(),
                                  [](const std::string& b) { return b != "CPU"; });
    // The Vulkan loader note is added only when no GPU backend loaded, no failure text already
    // names libvulkan, and the loader is absent, so the same problem is not reported twice.
    bool loader_named = std::any_of(out.plugins_failed.begin(), out.plugins_failed.end(),
                                    [](const std::string& p) { return p.find("libvulkan") != std::string::npos; });
    if (!out.gpu_backend && !loader_named && !vulkan_loader_present())
      out.plugins_failed.emplace_back(
          "the Vulkan loader (libvulkan.so.1) is not installed, so the Vulkan plug-in cannot load");
  } else {
    out.plugins_loaded = cpu_load.backends;
    out.plugins_failed = cpu_load.problems;
  }

  ClassifiedDevices classified = classify_gpu(lister());
  out.gpus = std::move(classified.gpus);
  out.notes = std::move(classified.ignored);
  // If classification reports no CPU, the CPU comes from /proc/cpuinfo instead.
  out.cpu = classified.cpu ? *classified.cpu : cpu_device();
  for (const auto& gpu : out.discovery.pci_gpus) {
    if (auto notice = pci_gpu_notice(gpu)) out.notes.push_back(std::move(*notice));
  }

  out.choice = choose_device({preference, out.cpu, out.gpus, out.cache.bad, model_size, cached});
  return out;
}

std::vector<DeviceInfo> calibration_candidates(const ProbeOutcome& probe) {
  std::vector<DeviceInfo> out{probe.cpu};
  // A GPU passes if it is not on the bad list and either reports 0 free MiB or has at least the
  // needed amount. The CPU is always first in the list.
  const std::uint64_t need = needed_mb(probe.model_size);
  for (const auto& gpu : probe.gpus) {
    bool bad = std::any_of(probe.cache.bad.begin(), probe.cache.bad.end(),
                           [&](const BadDevice& b) { return b.device == gpu.id; });
    if (!bad && (gpu.memory_free_mb == 0 || gpu.memory_free_mb >= need)) out.push_back(gpu);
  }
  return out;
}

std::vector<Calibration> calibrate(const ProbeOutcome& probe, const std::string& model_path,
                                   const std::atomic<bool>& give_way, const std::optional<std::string>& vad_model,
                                   const EngineLoader& loader) {
  std::vector<Calibration> records;
  auto bytes = builtin_test_clip();
  auto clip = read_wav_bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // An unreadable clip yields no records at all, not a record per device.
  if (!clip) {
    // The clip is part of the program; this cannot happen in a sound build.
    log_at(LogLevel::error, fmt::format("the built-in test clip does not read: {}", clip.error()));
    return records;
  }
  // One thread per physical core, with a minimum of 1.
  const auto threads = static_cast<std::int32_t>(std::max<std::uint32_t>(physical_cores(), 1));
  // The passes watch the give-way flag as their cancel flag; they never write it.
  std::shared_ptr<std::atomic<bool>> cancel(std::shared_ptr<void>(), const_cast<std::atomic<bool>*>(&give_way));

  for (const auto& device : calibration_candidates(probe)) {
    // Checked before each device, so a device already being timed finishes its current pass first.
    if (give_way.load()) break;
    Calibration rec{device.id, device.name, device.kind, 0, 0, probe.model_id, std::nullopt};
    auto engine = loader(model_path, probe.model_id, device, threads, vad_model, Fault::none);
    if (!engine) {
      rec.error = engine.error();
      records.push_back(std::move(rec));
      continue;
    }
    RunControl control;
    // The deadline is an absolute time set once, so 90 seconds covers the warm-up and the timed
    // pass together.
    control.deadline = Clock::now() + std::chrono::seconds(90);
    control.cancel = cancel;
    auto warm = engine_transcribe(**engine, *clip, "en", "", false, control);
    // Cancellation ends the whole run and drops this device's record. Any other error is recorded
    // and the next device is tried.
    if (!warm && warm.error().kind == EngineError::Kind::cancelled) break;
    if (!warm) {
      rec.error = warm.error().message();
      records.push_back(std::move(rec));
      continue;
    }
    auto timed = engine_transcribe(**engine, *clip, "en", "", false, control);
    if (!timed && timed.error().kind == EngineError::Kind::cancelled) break;
    rec.warmup_ms = warm->decode_ms;
    // A failed timed pass still keeps the warm-up time next to its error.
    if (timed) rec.ms = timed->decode_ms;
    else rec.error = timed.error().message();
    records.push_back(std::move(rec));
  }
  return records;
}

Verdict record_calibration(ProbeOutcome& probe, const std::vector<Calibration>& calibrations,
                           const std::string& data_dir) {
  // The verdict is worked out before any device is marked bad, so it sees every calibration.
  Verdict verdict = explain_calibration(calibrations, probe.cpu.id, probe.gpus);
  for (const auto& c : calibrations) {
    // A CPU error never marks the CPU bad. mark_bad also drops every saved verdict that chose the
    // failed device.
    if (c.error && c.kind != DeviceKind::cpu) mark_bad(probe.cache, c.device, c.name, *c.error);
  }
  refresh_cache_devices(probe);
  // Removing the old entry first keeps at most one verdict per model id.
  std::erase_if(probe.cache.verdicts, [&](const ModelVerdict& v) { return v.model_id == probe.model_id; });
  probe.cache.verdicts.push_back({probe.model_id, calibrations, verdict, unix_seconds()});
  save_or_warn(probe, data_dir);
  // The state becomes loaded even if the save failed. Clearing changes stops device_report from
  // adding the stale-cache note.
  probe.cache_state = CacheState::loaded;
  probe.changes.clear();
  return verdict;
}

void record_gpu_failure(ProbeOutcome& probe, const DeviceInfo& device, const std::string& reason,
                        const std::string& data_dir) {
  // Dropping the verdicts that chose this device means the next probe cannot reuse a cached choice
  // of it.
  mark_bad(probe.cache, device.id, device.name, reason);
  refresh_cache_devices(probe);
  save_or_warn(probe, data_dir);
}

// Returns the first error-free calibration of the device. The result is empty when the model has
// no verdict or the device only has failed calibrations.
std::optional<std::uint64_t> cached_timing_ms(const ProbeOutcome& probe, const std::string& device_id) {
  const auto* v = verdict_for(probe.cache, probe.model_id);
  if (v == nullptr) return std::nullopt;
  for (const auto& c : v->calibration) {
    if (c.device == device_id && !c.error) return c.ms;
  }
  return std::nullopt;
}

std::vector<DeviceInfo> report_devices(const ProbeOutcome& probe) {
  std::vector<DeviceInfo> out{probe.cpu};
  // When classification found no GPUs, the device list saved by the last probe stands in for them.
  const auto& more = probe.gpus.empty() ? probe.cache.devices : probe.gpus;
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

ProbeReport device_report(const ProbeOutcome& probe, std::optional<std::string> pending) {
  ProbeReport r;
  r.fingerprint = probe.discovery.fingerprint;
  r.fingerprint_parts = probe.discovery.parts;
  // The reason a stale verdict was dropped travels as one more fingerprint part.
  if (probe.cache_state == CacheState::stale)
    r.fingerprint_parts.push_back(
        fmt::format("note: the saved GPU verdict was dropped because {}", joined(probe.changes, "; ")));
  r.devices = report_devices(probe);
  r.ignored = probe.notes;
  // Ignored texts from the cache are added only if they are not already among this probe's notes.
  for (const auto& text : probe.cache.ignored) {
    if (std::find(probe.notes.begin(), probe.notes.end(), text) == probe.notes.end()) r.ignored.push_back(text);
  }
  r.undriven_gpus = undriven_gpu_names(probe.discovery.pci_gpus);
  r.cpu = {probe.cpu.name, physical_cores(), logical_cores(), read_ram_mb(), loaded_cpu_variant(), cpu_has_avx2()};
  r.plugin_dir = probe.plugin_dir;
  r.plugins_loaded = probe.plugins_loaded;
  r.plugins_failed = probe.plugins_failed;
  r.vulkan_loader = vulkan_loader_present();
  const auto* v = verdict_for(probe.cache, probe.model_id);
  if (v != nullptr) r.calibration = v->calibration;
  r.bad = probe.cache.bad;
  r.verdict = {probe.choice.device.id, probe.choice.why};
  // The report counts as from the cache only when the cache is loaded and holds a verdict for this
  // model. That is also true right after record_calibration.
  r.from_cache = probe.cache_state == CacheState::loaded && v != nullptr;
  r.pending = std::move(pending);
  return r;
}

}  // namespace qm::stt
