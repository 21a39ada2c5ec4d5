/*
 * Parses the qm-stt command line and runs one of three commands against a Helper built from the
 * environment settings and the caller's hook. serve hands the helper to the socket server until it
 * leaves, probe asks for a device report, and transcribe loads a model once and transcribes WAV
 * files as many times as asked. Options are found by their exact word anywhere after the command,
 * not by position. Messages go to standard error one whole line at a time under one lock, and
 * results go to standard output. The exit status is 0 on success, 1 when a step fails and 2 for a
 * usage mistake.
 */
#include "qm-stt/cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "qm-base/ascii.hpp"
#include "qm-base/fd.hpp"
#include "qm-base/lock_order.hpp"
#include "qm-base/message_text.hpp"
#include "qm-base/utf8.hpp"
#include "qm-config/paths.hpp"
#include "qm-stt/ggml_runtime.hpp"
#include "qm-stt/helper.hpp"
#include "qm-stt/log.hpp"
#include "qm-stt/proc_facts.hpp"
#include "qm-stt/server.hpp"

namespace qm::stt {

// Printed on standard output for -h, --help or no arguments, and on standard error after an
// unknown command.
const std::string_view kUsage =
    "qm-stt: the speech helper of Quellmark\n"
    "\n"
    "USAGE\n"
    "    qm-stt serve --socket PATH [--idle-secs N]\n"
    "    qm-stt probe [--calibrate] [--model FILE] [--model-id ID] [--device auto|cpu|ID] [--data-dir DIR] [--json]\n"
    "    qm-stt transcribe --model FILE --wav FILE... [--model-id ID] [--runs N] [--device auto|cpu|ID] [--vad FILE]\n"
    "                      [--language L] [--threads N] [--data-dir DIR] [--json]\n"
    "    qm-stt --version\n"
    "\n"
    "ENVIRONMENT\n"
    "    QM_STT_DEVICE      overrides --device / stt.device (auto, cpu, a device id such as Vulkan0, or part of a GPU's name)\n"
    "    QM_GGML_DIR        the plug-in directory itself (the one that holds cpu/ and gpu/)\n"
    "    QM_STT_LOG=1       echo whisper.cpp's and ggml's log to stderr\n"
    "    QM_STT_TRIM=0      do not malloc_trim after each run;  QM_STT_AUTOCAL=0  no idle calibration\n"
    "    QM_STT_FLASH_ATTN=1|0   flash attention (default: on for the CPU, off for a GPU)\n"
    "    QM_STT_TEST=1 with QM_STT_FAULT=gpu-init|gpu-error|gpu-hang   inject a GPU failure (tests only)\n";

namespace {

using Args = std::vector<std::string>;

// Standard error is written a whole line at a time, from whichever thread.
base::OrderedMutex g_stderr_mu{base::LockRank::stt_stderr, "standard error"};

// The whole line, newline included, is built before the lock is taken, so the lock covers a single
// write and lines sent through here, log records among them, do not interleave. Write errors are
// ignored.
void err_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  base::OrderedLock lock(g_stderr_mu);
  (void)base::write_all(STDERR_FILENO, line);
}

// Unlike err_line, this takes no lock and adds no newline.
void out_text(std::string_view text) { (void)base::write_all(STDOUT_FILENO, text); }

// Returns the word right after the first occurrence of name, as is, even when that word looks like
// another option. A name that is missing or is the last word gives nullopt. Example: {"--socket",
// "/tmp/s"} gives "/tmp/s", and {"--socket"} gives nullopt.
std::optional<std::string> option(const Args& args, std::string_view name) {
  auto it = std::find(args.begin(), args.end(), name);
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  return *(it + 1);
}

bool flag(const Args& args, std::string_view name) { return std::find(args.begin(), args.end(), name) != args.end(); }

// Each occurrence that has a word after it adds that word, in order. "--wav a --wav b" gives {a,
// b}, a trailing "--wav" adds nothing, and "--wav a b" gives only a.
std::vector<std::string> all_values(const Args& args, std::string_view name) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) out.push_back(args[i + 1]);
  }
  return out;
}

// Gives nullopt when the option is absent or when base::parse_unsigned rejects its text against
// max, so callers fall back to their default through value_or.
std::optional<std::uint64_t> number(const Args& args, std::string_view name, std::uint64_t max) {
  auto text = option(args, name);
  return text ? base::parse_unsigned(*text, max) : std::nullopt;
}

// Records whose level compares above info are dropped. The rest go to standard error with the
// program prefix.
void install_logger() {
  set_log_sink([](const LogRecord& r) {
    if (r.level > LogLevel::info) return;
    err_line(fmt::format("qm-stt: {}", r.message));
  });
}

// Width is counted with base::char_count rather than in bytes. Text already at or past the width
// is returned unchanged.
std::string padded(std::string_view text, std::size_t width) {
  std::string out(text);
  std::size_t n = base::char_count(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

// The environment is read first and the hook, when set, edits the result last, so the hook
// overrides the environment.
HelperSettings adjusted(const SettingsHook& adjust) {
  HelperSettings s = read_helper_env();
  if (adjust) adjust(s);
  return s;
}

// Without --socket this exits with 2. --idle-secs defaults to 120, and an unparsable value also
// falls back to 120. Example: 30 gives 30000 ms, and a huge value is capped at INT64_MAX / 1000
// seconds before it is multiplied. The Helper is moved into serve. A failure of serve itself exits
// with 1, and a normal return logs why it left.
int run_serve(const Args& args, const SettingsHook& adjust) {
  auto socket = option(args, "--socket");
  if (!socket) {
    err_line("qm-stt serve: --socket PATH is required");
    return 2;
  }
  const std::uint64_t idle = number(args, "--idle-secs", UINT64_MAX).value_or(120);
  install_logger();
  Helper helper(adjusted(adjust));
  // Seconds beyond what a duration in milliseconds holds are as good as for ever.
  auto idle_ms = std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(idle, INT64_MAX / 1000) * 1000));
  auto left = serve(*socket, idle_ms, std::move(helper));
  if (!left) {
    err_line(fmt::format("qm-stt: {}", left.error()));
    return 1;
  }
  log_record("qm_stt", "qm_stt", LogLevel::info, fmt::format("leaving: {}", leave_text(*left)));
  return 0;
}

// An explicit --model-id wins. Otherwise the id is derived from the file name given with --model,
// and with neither option the result is nullopt.
std::optional<std::string> model_id_of(const Args& args) {
  if (auto id = option(args, "--model-id")) return id;
  if (auto model = option(args, "--model")) return derive_model_id(*model);
  return std::nullopt;
}

// The give_way flag stays false, so nothing asks the probe to yield, and --calibrate asks for
// timings. An error goes to standard error with exit 1. Otherwise standard output gets either the
// pretty-printed JSON report or the text for a person.
int run_probe(const Args& args, const SettingsHook& adjust) {
  install_logger();
  Helper helper(adjusted(adjust));
  ProbeParams p;
  p.data_dir = resolve_data_dir(args);
  p.model_id = model_id_of(args);
  p.model_path = option(args, "--model");
  // A missing --device parses as blank, which means the automatic preference.
  p.device = parse_device_preference(option(args, "--device").value_or(""));
  p.calibrate = flag(args, "--calibrate");
  std::atomic<bool> give_way{false};
  auto report = handle_probe(helper, p, give_way);
  if (!report) {
    err_line(fmt::format("qm-stt probe: {}", report.error()));
    return 1;
  }
  if (flag(args, "--json")) out_text(pretty(*report) + "\n");
  else out_text(human_probe_report(*report, p.model_id));
  return 0;
}

// Loads the model once, then runs that many passes, cycling through the WAV files. With two files
// and --runs 3 the passes use the first, the second and the first again. A failed load or pass
// exits with 1, and in JSON mode nothing reaches standard output in that case.
int run_transcribe(const Args& args, const SettingsHook& adjust) {
  install_logger();
  auto model = option(args, "--model");
  if (!model) {
    err_line("qm-stt transcribe: --model FILE and at least one --wav FILE are required");
    return 2;
  }
  auto wavs = all_values(args, "--wav");
  if (wavs.empty()) {
    err_line("qm-stt transcribe: --wav FILE is required");
    return 2;
  }
  const bool json = flag(args, "--json");
  Helper helper(adjusted(adjust));
  LoadParams load;
  // --model is required here, so a derived id is always available as the fallback.
  load.model_id = option(args, "--model-id").value_or(derive_model_id(*model));
  load.model_path = *model;
  load.data_dir = resolve_data_dir(args);
  load.vad_model = option(args, "--vad");
  load.device = parse_device_preference(option(args, "--device").value_or(""));
  // Threads keep LoadParams' default when the option is absent or above UINT32_MAX.
  if (auto threads = number(args, "--threads", UINT32_MAX)) load.threads = static_cast<std::uint32_t>(*threads);
  std::uint64_t runs = number(args, "--runs", UINT64_MAX).value_or(1);
  // --runs 0 is treated as a single run.
  if (runs == 0) runs = 1;

  NoticeSink notice = [](const std::string& text) { err_line(fmt::format("notice: {}", text)); };
  // Resident memory is read before loading so the report can show what the model added.
  const std::uint64_t before = read_vm_rss();
  auto ready = handle_load(helper, load, notice);
  if (!ready) {
    err_line(fmt::format("qm-stt transcribe: {}", ready.error()));
    return 1;
  }
  if (!json)
    out_text(fmt::format("loaded {} on {} in {} ms (why: {}); rss {} MB (before {} MB)\n", ready->model_id,
                         device_label(ready->device), ready->load_ms, ready->why, ready->rss_kb / 1024, before / 1024));
  TranscribeOutput output{*ready, {}};
  for (std::uint64_t run = 1; run <= runs; ++run) {
    TranscribeParams t;
    t.id = run;
    t.wav = wavs[(run - 1) % wavs.size()];
    t.language = option(args, "--language").value_or("auto");
    t.vad = load.vad_model.has_value();
    const auto started = std::chrono::steady_clock::now();
    // For each finished chunk this prints the seconds since this pass began, the share of the
    // audio done, the number of white-space-separated words in the chunk's text, and the current
    // and peak resident memory.
    PartialSink partial = [started](std::uint32_t chunk, std::uint32_t chunks, const std::string& text, std::int32_t pct) {
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      err_line(fmt::format("chunk {}/{} done at {:.1f} s ({}% of the audio): {} words; rss {} MB, peak {} MB", chunk,
                           chunks, secs, pct, base::split_white_space(text).size(), read_vm_rss() / 1024,
                           read_vm_hwm() / 1024));
    };
    auto result = handle_transcribe(helper, t, RunControl{}, partial, notice);
    if (!result) {
      err_line(fmt::format("qm-stt transcribe: run {}: {}", run, result.error()));
      return 1;
    }
    if (!json) {
      out_text(fmt::format("run {}/{}: {} ms total ({} decode, {} vad) \u00b7 {} \u00b7 rss {} MB, peak {} MB{}\n", run,
                           runs, result->timings.total_ms, result->timings.decode_ms, result->timings.vad_ms,
                           result->device.id, result->rss_kb / 1024, result->peak_rss_kb / 1024,
                           result->cpu_rerun ? fmt::format(" \u00b7 CPU rerun after: {}", *result->cpu_rerun) : ""));
      // Only the last run's text is printed; earlier runs show timings only.
      if (run == runs) out_text(fmt::format("text: {}\n", result->text));
    }
    // Every result is kept for the JSON output, which is written once after all runs succeed.
    output.runs.push_back(std::move(*result));
  }
  if (json) out_text(pretty(output) + "\n");
  return 0;
}

}  // namespace

std::string version_line() { return fmt::format("qm-stt {} (whisper.cpp {})", kVersion, whisper_build_version()); }

// --data-dir wins; otherwise the product data directory from config::Paths is used.
std::string resolve_data_dir(const std::vector<std::string>& args) {
  if (auto dir = option(args, "--data-dir")) return *dir;
  return config::Paths::resolve().product_data_dir();
}

// Takes the file name without its last extension, made valid UTF-8, then strips every leading
// "ggml-" and every trailing ".bin". Example: /m/ggml-base.en.bin has stem ggml-base.en and gives
// base.en. x.bin.bin has stem x.bin and gives x.
std::string derive_model_id(std::string_view model_path) {
  std::string stem = base::to_valid_utf8(std::filesystem::path(std::string(model_path)).stem().string());
  while (stem.starts_with("ggml-")) stem.erase(0, 5);
  while (stem.ends_with(".bin")) stem.erase(stem.size() - 4);
  return stem;
}

// The lines come in a fixed order: versions, CPU, GPUs (or one "none usable" line), ignored
// devices, plug-ins, the calibration table, devices marked bad, the verdict, and the machine
// fingerprint followed only by its "note:" parts. A pending line comes last when set.
std::string human_probe_report(const ProbeReport& r, const std::optional<std::string>& model_id) {
  std::string out;
  auto line = [&](const std::string& text) { out += text + "\n"; };
  line(fmt::format("qm-stt {} \u00b7 whisper.cpp {} \u00b7 plug-ins in {}", kVersion, whisper_build_version(), r.plugin_dir));
  line(fmt::format("CPU      {} \u00b7 {} cores ({} threads) \u00b7 {:.0f} GB RAM \u00b7 plug-in {}{}", r.cpu.name,
                   r.cpu.physical_cores, r.cpu.logical_cores, static_cast<double>(r.cpu.ram_mb) / 1024.0,
                   r.cpu.variant.value_or("?"), r.cpu.avx2 ? " (AVX2)" : ""));
  // Any non-CPU device counts here, integrated ones included, and the loop below labels each one.
  bool any_gpu = std::any_of(r.devices.begin(), r.devices.end(), [](const DeviceInfo& d) { return d.kind != DeviceKind::cpu; });
  if (!any_gpu) line("GPUs     none usable");
  for (const auto& d : r.devices) {
    if (d.kind == DeviceKind::cpu) continue;
    line(fmt::format("GPU      {} \u00b7 {} {} \u00b7 {} MB free of {} MB (ggml id {}, ordinal {})", d.name, d.backend,
                     d.kind == DeviceKind::gpu ? "discrete" : "integrated", d.memory_free_mb, d.memory_total_mb, d.id,
                     d.gpu_ordinal ? std::to_string(*d.gpu_ordinal) : ""));
  }
  for (const auto& text : r.ignored) line(fmt::format("not used {}", text));
  line(fmt::format("plug-ins loaded: {}{}", joined(r.plugins_loaded, ", "),
                   r.vulkan_loader ? "" : "   (no Vulkan loader on this machine)"));
  for (const auto& text : r.plugins_failed) line(fmt::format("plug-in problem: {}", text));
  if (!r.calibration.empty())
    line(fmt::format("timings of the 3 s test clip{}:", model_id ? fmt::format(" with {}", *model_id) : ""));
  for (const auto& c : r.calibration) {
    if (c.error)
      line(fmt::format("  {} {} FAILED: {}", padded(c.device, 9), padded(c.name, 40), *c.error));
    else
      line(fmt::format("  {} {} {:.2f} s   (first run {:.2f} s)", padded(c.device, 9), padded(c.name, 40),
                       static_cast<double>(c.ms) / 1000.0, static_cast<double>(c.warmup_ms) / 1000.0));
  }
  for (const auto& b : r.bad) line(fmt::format("marked bad: {} ({}): {}", b.device, b.name, b.reason));
  line(fmt::format("verdict  {} \u2014 {}", r.verdict.device, r.verdict.why));
  line(fmt::format("machine  {} ({})", r.fingerprint, r.from_cache ? "verdict from gpu-probe.json" : "not cached yet"));
  for (const auto& part : r.fingerprint_parts) {
    if (part.starts_with("note:")) line(fmt::format("         {}", part));
  }
  if (r.pending) line(fmt::format("pending  {}", *r.pending));
  return out;
}

// Only the first word is checked for help and version, and the remaining words go to the command
// unchanged. An unknown command prints the usage on standard error and exits with 2.
int stt_main(const std::vector<std::string>& args, const SettingsHook& adjust) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    out_text(kUsage);
    return 0;
  }
  const std::string& word = args[0];
  if (word == "-V" || word == "--version") {
    out_text(version_line() + "\n");
    return 0;
  }
  Args rest(args.begin() + 1, args.end());
  if (word == "serve") return run_serve(rest, adjust);
  if (word == "probe") return run_probe(rest, adjust);
  if (word == "transcribe") return run_transcribe(rest, adjust);
  err_line(fmt::format("qm-stt: unknown command {}\n\n{}", base::quote_for_message(word), kUsage));
  return 2;
}

}  // namespace qm::stt
