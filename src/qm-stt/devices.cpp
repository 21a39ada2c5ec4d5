/*
 * Turns ggml's device list into DeviceInfo records and decides which device runs a model.
 * list_ggml_devices reads each ggml device with its memory, names and type. classify_gpu keeps the
 * first CPU and drops other accelerators, software renderers and duplicate cards, putting discrete
 * GPUs ahead of integrated ones. choose_device applies the preference, devices known to be bad,
 * the model's memory need and any saved verdict, and marks the choice pending when a GPU still has
 * to be timed. explain_calibration later turns those timings into a verdict, and each result
 * carries an English sentence saying why.
 */
#include "qm-stt/log.hpp"
#include "qm-stt/devices.hpp"

#include <fmt/format.h>
#include <ggml-backend.h>

#include <algorithm>

#include "qm-unicode/unicode_text.hpp"
#include "qm-base/ascii.hpp"
#include "qm-base/message_text.hpp"
#include "qm-base/utf8.hpp"

namespace qm::stt {

namespace {

// A null C string from ggml becomes empty; any other string is made valid UTF-8.
std::string text_of(const char* s) { return s != nullptr ? base::to_valid_utf8(s) : std::string(); }

// "1.2 s" from milliseconds.
std::string seconds(std::uint64_t ms) { return fmt::format("{:.1f} s", static_cast<double>(ms) / 1000.0); }

// Returns the device's first successful timing. Failed timings are skipped, and a device without a
// successful one gives nullptr.
const Calibration* first_timing(const std::vector<Calibration>& calibrations, std::string_view id) {
  for (const auto& c : calibrations) {
    if (!c.error && c.device == id) return &c;
  }
  return nullptr;
}

}  // namespace

// Example: a 150 MiB model is 157286400 bytes. Times 3 is 471859200, and shifted right by 21 bits
// (divided by 2 MiB) that is 225, plus 300 gives 525 MB. The 128-bit product keeps sizes near the
// 64-bit limit from wrapping.
std::uint64_t needed_mb(std::uint64_t model_size) {
  // The product may not fit in 64 bits; the quotient always does.
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(model_size) * 3) >> 21) + 300;
}

// Devices are listed in ggml's index order. Free and total memory stay 0 when ggml fills in
// nothing, and a device without a registry gets an empty backend.
std::vector<RawDevice> list_ggml_devices() {
  std::vector<RawDevice> devices;
  std::size_t count = ggml_backend_dev_count();
  for (std::size_t i = 0; i < count; ++i) {
    ggml_backend_dev_t dev = ggml_backend_dev_get(i);
    RawDevice raw;
    raw.index = i;
    std::size_t free = 0, total = 0;
    ggml_backend_dev_memory(dev, &free, &total);
    raw.free = free;
    raw.total = total;
    raw.name = text_of(ggml_backend_dev_name(dev));
    raw.description = text_of(ggml_backend_dev_description(dev));
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
    raw.backend = reg != nullptr ? unicode::lower_case(text_of(ggml_backend_reg_name(reg))) : std::string();
    raw.type = static_cast<int>(ggml_backend_dev_type(dev));
    devices.push_back(std::move(raw));
  }
  return devices;
}

DeviceInfo device_from_raw(const RawDevice& raw, std::optional<std::int32_t> gpu_ordinal) {
  // Type 0 is the CPU, 2 an integrated GPU, and any other value a discrete GPU; classify_gpu
  // filters types other than 0, 1 and 2 out before it calls this. Bytes become MiB through a
  // 20-bit shift, rounding down.
  DeviceKind kind = raw.type == 0 ? DeviceKind::cpu : raw.type == 2 ? DeviceKind::igpu : DeviceKind::gpu;
  return {raw.name, raw.description, raw.backend, kind, raw.free >> 20, raw.total >> 20, gpu_ordinal};
}

// The markers are matched anywhere in the lower-cased description, so the case of the driver's
// text does not matter.
bool is_software_renderer(std::string_view description) {
  std::string lower = unicode::lower_case(description);
  for (std::string_view marker : {"llvmpipe", "lavapipe", "softpipe", "swiftshader", "software rasterizer",
                                  "microsoft basic render"}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

// Each raw device goes one way. The first CPU is kept and later CPUs are dropped silently. Other
// accelerators and software renderers are ignored with a sentence. A device with the same card
// name and total memory as one already kept is a duplicate: a CUDA one replaces a non-CUDA one,
// and otherwise the newcomer is ignored. Example: Vulkan0 then CUDA0 for one card leaves CUDA0 in
// gpus and a sentence about Vulkan0.
ClassifiedDevices classify_gpu(const std::vector<RawDevice>& raw) {
  ClassifiedDevices out;
  std::int32_t ordinal = 0;
  for (const auto& dev : raw) {
    // Every GPU counts for the ordinals of those after it, also one that is left out below.
    std::optional<std::int32_t> own;
    // The ordinal counts discrete and integrated GPUs in ggml's order. The engine passes it to
    // whisper.cpp as gpu_device.
    if (dev.type == 1 || dev.type == 2) own = ordinal++;

    if (dev.type == 0) {
      if (!out.cpu) out.cpu = device_from_raw(dev, std::nullopt);
      continue;
    }
    if (!own) {
      out.ignored.push_back(
          fmt::format("{} ({}) is an accelerator that whisper.cpp does not use here", dev.name, dev.description));
      continue;
    }
    DeviceInfo info = device_from_raw(dev, own);
    if (is_software_renderer(dev.description)) {
      out.ignored.push_back(fmt::format("{} ({}) is a software renderer, the CPU in disguise", dev.name, dev.description));
      continue;
    }
    auto same = std::find_if(out.gpus.begin(), out.gpus.end(), [&](const DeviceInfo& g) {
      return g.name == info.name && g.memory_total_mb == info.memory_total_mb;
    });
    if (same == out.gpus.end()) {
      out.gpus.push_back(std::move(info));
    } else if (info.backend == "cuda" && same->backend != "cuda") {
      out.ignored.push_back(fmt::format("{} ({}) is the same card as {}", same->id, same->name, info.id));
      *same = std::move(info);
    } else {
      out.ignored.push_back(fmt::format("{} ({}) is the same card as {}", info.id, info.name, same->id));
    }
  }
  // Discrete GPUs move ahead of integrated ones while each group keeps its found order, which
  // decides which GPU a named preference matches first.
  std::stable_partition(out.gpus.begin(), out.gpus.end(),
                        [](const DeviceInfo& g) { return g.kind == DeviceKind::gpu; });
  return out;
}

// Surrounding white space is ignored. Blank, or auto in any ASCII case, is automatic, and cpu in
// any case is the CPU. Anything else is kept, case and all, as a device id or part of a name.
DevicePreference parse_device_preference(std::string_view text) {
  std::string_view trimmed = base::trim_white_space(text);
  if (trimmed.empty() || base::ascii_iequals(trimmed, "auto")) return DevicePreference::automatic();
  if (base::ascii_iequals(trimmed, "cpu")) return DevicePreference::cpu();
  return DevicePreference::named(std::string(trimmed));
}

// A cpu preference always wins. A named device falls back to the CPU when no GPU matches or its
// free memory is too small. It is used even if it failed before, with a notice. In automatic mode,
// failed and too-small GPUs are filtered out first, then a saved verdict is followed when it names
// the CPU or a remaining candidate.
DeviceChoice choose_device(const ChoiceContext& ctx) {
  const std::uint64_t needed = needed_mb(ctx.model_size);
  switch (ctx.preference.kind) {
    case DevicePreference::Kind::cpu: return {ctx.cpu, "stt.device is set to cpu", {}, false};

    case DevicePreference::Kind::device: {
      const std::string& asked = ctx.preference.device;
      std::string lower = unicode::lower_case(asked);
      const DeviceInfo* match = nullptr;
      // A match is either the exact id ignoring case or a piece of the card's name, and the first
      // hit wins. "vulkan1" matches Vulkan1, and "rtx" matches the first GPU whose name contains
      // it.
      for (const auto& gpu : ctx.gpus) {
        if (unicode::lower_case(gpu.id) == lower || unicode::lower_case(gpu.name).find(lower) != std::string::npos) {
          match = &gpu;
          break;
        }
      }
      if (match == nullptr) {
        std::vector<std::string> found;
        for (const auto& gpu : ctx.gpus) found.push_back(fmt::format("{} ({})", gpu.id, gpu.name));
        std::string quoted = base::quote_for_message(asked);
        return {ctx.cpu,
                fmt::format("the device {} was asked for but is not available (GPUs found: {}); the CPU runs instead",
                            quoted, found.empty() ? "none" : joined(found, ", ")),
                {fmt::format("the device {} is not available", quoted)},
                false};
      }
      // Free memory of 0 means ggml reported none and is not held against the device. Example: 400
      // MB free against a need of 525 MB falls back to the CPU.
      if (match->memory_free_mb != 0 && match->memory_free_mb < needed)
        return {ctx.cpu,
                fmt::format("{} has {} MB free and the model needs about {} MB; the CPU runs instead", match->name,
                            match->memory_free_mb, needed),
                {fmt::format("{} has too little free memory", match->name)},
                false};
      DeviceChoice choice{*match, fmt::format("{} was asked for (stt.device = {})", match->name, asked), {}, false};
      for (const auto& bad : ctx.bad) {
        if (bad.device == match->id)
          choice.notices.push_back(
              fmt::format("{} failed earlier ({}); trying it again because it was asked for", bad.name, bad.reason));
      }
      return choice;
    }

    case DevicePreference::Kind::automatic: break;
  }

  std::vector<const DeviceInfo*> candidates;
  std::vector<std::string> notes;
  for (const auto& gpu : ctx.gpus) {
    auto bad = std::find_if(ctx.bad.begin(), ctx.bad.end(), [&](const BadDevice& b) { return b.device == gpu.id; });
    if (bad != ctx.bad.end()) {
      notes.push_back(fmt::format("{} is not used: it failed before ({}) and the driver has not changed since",
                                  gpu.name, bad->reason));
      continue;
    }
    if (gpu.memory_free_mb != 0 && gpu.memory_free_mb < needed) {
      notes.push_back(fmt::format("{} is not used: {} MB free, the model needs about {} MB", gpu.name,
                                  gpu.memory_free_mb, needed));
      continue;
    }
    candidates.push_back(&gpu);
  }
  // A saved verdict naming a GPU that is no longer a candidate is passed over, and the choice is
  // made afresh.
  if (ctx.saved) {
    if (ctx.saved->device == ctx.cpu.id) return {ctx.cpu, ctx.saved->why, {}, false};
    for (const DeviceInfo* c : candidates) {
      if (c->id == ctx.saved->device) return {*c, ctx.saved->why, {}, false};
    }
  }
  // Of the discrete candidates, the one with the most free memory is taken. It is marked pending
  // so the idle timing can still replace it with the CPU.
  const DeviceInfo* discrete = nullptr;
  for (const DeviceInfo* c : candidates) {
    // On equal free memory the later GPU wins.
    if (c->kind == DeviceKind::gpu && (discrete == nullptr || c->memory_free_mb >= discrete->memory_free_mb))
      discrete = c;
  }
  if (discrete != nullptr)
    return {*discrete,
            fmt::format("{} is a discrete GPU; it is timed against the CPU when idle and used unless it is slower",
                        discrete->name),
            notes, true};
  // With only integrated candidates the CPU runs for now, pending the timing. The notes about
  // skipped GPUs go into why rather than into notices.
  auto integrated = std::find_if(candidates.begin(), candidates.end(),
                                 [](const DeviceInfo* c) { return c->kind == DeviceKind::igpu; });
  if (integrated != candidates.end())
    return {ctx.cpu,
            fmt::format("no discrete GPU{}; {} is an integrated GPU and is used only if it is timed at least 20 % "
                        "faster than the CPU (done when idle)",
                        notes.empty() ? std::string() : " [" + joined(notes, "; ") + "]", (*integrated)->name),
            {},
            true};
  // Not pending, since no GPU is left to time.
  return {ctx.cpu, notes.empty() ? "no usable GPU was found" : fmt::format("no usable GPU ({})", joined(notes, "; ")),
          {}, false};
}

// The CPU's first successful time is the yardstick, raised to at least 1 ms so the ratio never
// divides by zero. A discrete GPU passes at up to 1.25 times the CPU's time, an integrated one
// only at 0.8 or less, and the fastest passing GPU wins. Example: a CPU at 2000 ms and an
// integrated GPU at 1800 ms give 0.9, so the GPU is rejected with a note that it is only 10 %
// faster. Notes appear only when no GPU wins.
Verdict explain_calibration(const std::vector<Calibration>& calibrations, std::string_view cpu_id,
                            const std::vector<DeviceInfo>& gpus) {
  const Calibration* cpu = first_timing(calibrations, cpu_id);
  // Without a CPU timing there is nothing to compare against, so the CPU is kept.
  if (cpu == nullptr) return {std::string(cpu_id), "the CPU could not be timed; using it"};
  const std::uint64_t c_ms = std::max<std::uint64_t>(cpu->ms, 1);

  const DeviceInfo* best = nullptr;
  std::uint64_t best_ms = 0;
  std::vector<std::string> notes;
  for (const auto& gpu : gpus) {
    const Calibration* timing = first_timing(calibrations, gpu.id);
    if (timing == nullptr) continue;
    const std::uint64_t g_ms = timing->ms;
    const double r = static_cast<double>(g_ms) / static_cast<double>(c_ms);
    const bool acceptable = gpu.kind == DeviceKind::gpu ? r <= 1.25 : r <= 0.8;
    if (acceptable) {
      if (best == nullptr || g_ms < best_ms) {
        best = &gpu;
        best_ms = g_ms;
      }
    } else if (r >= 1) {
      notes.push_back(fmt::format("{} is {:.1f}x slower than the CPU ({} against {})", gpu.name, r, seconds(g_ms),
                                  seconds(c_ms)));
    } else {
      notes.push_back(fmt::format("{} is only {:.0f} % faster than the CPU ({} against {}); an integrated GPU must be "
                                  "20 % faster",
                                  gpu.name, (1 - r) * 100, seconds(g_ms), seconds(c_ms)));
    }
  }
  for (const auto& c : calibrations) {
    if (c.error) notes.push_back(fmt::format("{} failed its test ({})", c.name, *c.error));
  }
  if (best != nullptr)
    return {best->id, fmt::format("{} takes {} for the test clip, the CPU {}", best->name, seconds(best_ms),
                                  seconds(c_ms))};
  if (!notes.empty()) return {std::string(cpu_id), joined(notes, "; ") + "; the CPU runs"};
  return {std::string(cpu_id), "no GPU was found; the CPU runs"};
}

// The list is taken by value so the first device with that id can be moved out.
std::optional<DeviceInfo> find_device_by_id(std::vector<DeviceInfo> devices, std::string_view id) {
  for (auto& d : devices) {
    if (d.id == id) return std::move(d);
  }
  return std::nullopt;
}

// The first code point of the backend is upper-cased through the UTF-8 decoder, so vulkan gives
// Vulkan. An empty backend gives a label that starts with the separator.
std::string device_label(const DeviceInfo& device) {
  if (device.kind == DeviceKind::cpu) return fmt::format("CPU \u00b7 {}", device.name);
  std::string backend = device.backend;
  if (!backend.empty()) {
    auto first = base::decode_next(backend, 0);
    std::size_t len = first.len;
    backend = unicode::upper_case(backend.substr(0, len)) + backend.substr(len);
  }
  return fmt::format("{} \u00b7 {}", backend, device.name);
}

}  // namespace qm::stt
