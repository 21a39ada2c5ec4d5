/*
 * Reads small /proc files whole and parses them with pure functions (the *_in ones), so the
 * parsing can be tested on plain text. Each read_ function pairs one file with one parser. A file
 * that cannot be opened or read gives 0, "unknown CPU" or nothing, and never an error.
 */
#include "qm-stt/proc_facts.hpp"

#include <fcntl.h>
#include <sched.h>

#include <set>
#include <thread>
#include <utility>

#include <functional>

#include "qm-base/ascii.hpp"
#include "qm-base/fd.hpp"
#include "qm-base/utf8.hpp"

namespace qm::stt {

namespace {

// Each /proc read is capped at 64 MiB.
constexpr std::size_t kProcFileLimit = 64u << 20;

std::optional<std::string> read_proc_file(const char* path) {
  base::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  auto got = base::read_all(fd.get(), kProcFileLimit);
  if (!got) return std::nullopt;
  return std::move(*got);
}

// Calls fn for each line (split at line feeds, one carriage return before the feed removed)
// until it answers true.
void for_each_line(std::string_view text, const std::function<bool(std::string_view)>& fn) {
  // A final line without a line feed is still passed to fn. A trailing line feed does not produce
  // an extra empty line. A carriage return is removed only before a feed, so the last unterminated
  // line keeps its own.
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    bool last = end == std::string_view::npos;
    std::string_view line = text.substr(at, last ? std::string_view::npos : end - at);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    if (fn(line)) return;
    if (last) return;
    at = end + 1;
  }
}

}  // namespace

// Only the first line starting with key counts, even if its number does not parse, in which case
// the result is 0. For example, "VmRSS:    1234 kB" trims to "1234" and gives 1234.
std::uint64_t status_kb_in(std::string_view text, std::string_view key) {
  std::uint64_t kb = 0;
  for_each_line(text, [&](std::string_view line) {
    if (!line.starts_with(key)) return false;
    std::string_view rest = base::trim_white_space(line.substr(key.size()));
    if (rest.ends_with("kB")) rest = base::trim_white_space(rest.substr(0, rest.size() - 2));
    kb = base::parse_unsigned(rest, UINT64_MAX).value_or(0);
    return true;
  });
  return kb;
}

std::string cpu_name_in(std::string_view cpuinfo) {
  std::string name = "unknown CPU";
  for_each_line(cpuinfo, [&](std::string_view line) {
    std::size_t colon = line.find(':');
    // Matching is by prefix, so "model name\t: X" gives "X". The first such line wins.
    if (!line.starts_with("model name") || colon == std::string_view::npos) return false;
    name = std::string(base::trim_white_space(line.substr(colon + 1)));
    return true;
  });
  return name;
}

std::optional<std::string> cpu_variant_in(std::string_view maps) {
  constexpr std::string_view prefix = "libggml-cpu-", suffix = ".so";
  std::optional<std::string> variant;
  for_each_line(maps, [&](std::string_view line) {
    // The file name is everything after the last slash. Lines with no slash, such as anonymous
    // mappings, are skipped.
    std::size_t slash = line.rfind('/');
    if (slash == std::string_view::npos) return false;
    std::string_view file = line.substr(slash + 1);
    // The size check keeps the prefix and suffix from overlapping. The suffix must be exactly
    // ".so", so "libggml-cpu-x.so.1" does not match, while ".../libggml-cpu-haswell.so" gives
    // "haswell".
    if (file.size() < prefix.size() + suffix.size() || !file.starts_with(prefix) || !file.ends_with(suffix))
      return false;
    variant = std::string(file.substr(prefix.size(), file.size() - prefix.size() - suffix.size()));
    return true;
  });
  return variant;
}

std::uint64_t read_status_kb(std::string_view key) {
  auto text = read_proc_file("/proc/self/status");
  return text ? status_kb_in(*text, key) : 0;
}

std::uint64_t read_vm_rss() { return read_status_kb("VmRSS:"); }

std::uint64_t read_vm_hwm() { return read_status_kb("VmHWM:"); }

std::uint64_t read_ram_mb() {
  auto text = read_proc_file("/proc/meminfo");
  // Converts kB to MiB, rounding down: 16303480 kB becomes 15921.
  return text ? status_kb_in(*text, "MemTotal:") >> 10 : 0;
}

std::string read_cpu_name() {
  auto text = read_proc_file("/proc/cpuinfo");
  return text ? cpu_name_in(*text) : "unknown CPU";
}

std::optional<std::string> loaded_cpu_variant() {
  auto text = read_proc_file("/proc/self/maps");
  return text ? cpu_variant_in(*text) : std::nullopt;
}

std::uint32_t physical_cores_in(std::string_view cpuinfo) {
  // Each processor block names its package ("physical id") and its core ("core id"); hyper-threads
  // share both.
  std::set<std::pair<std::string, std::string>> cores;
  std::string package, core;
  auto value = [](std::string_view line) {
    std::size_t colon = line.find(':');
    return std::string(base::trim_white_space(colon == std::string_view::npos ? "" : line.substr(colon + 1)));
  };
  // A processor block with no core id is not counted. A block without a physical id uses the empty
  // string as its package.
  auto flush = [&] {
    if (!core.empty()) cores.emplace(package, core);
    package.clear();
    core.clear();
  };
  for_each_line(cpuinfo, [&](std::string_view line) {
    // A blank line ends a block. Duplicate (package, core) pairs collapse, so two hyper-threads on
    // core 1 of package 0 count as one core.
    if (base::trim_white_space(line).empty()) flush();
    else if (line.starts_with("physical id")) package = value(line);
    else if (line.starts_with("core id")) core = value(line);
    return false;
  });
  flush();
  return static_cast<std::uint32_t>(cores.size());
}

std::uint32_t logical_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs in this process's affinity mask. If that fails, it uses hardware_concurrency,
  // and if that is 0, it uses 1.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::uint32_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

std::uint32_t physical_cores() {
  auto text = read_proc_file("/proc/cpuinfo");
  std::uint32_t n = text ? physical_cores_in(*text) : 0;
  // When cpuinfo names no core ids, the logical count stands in.
  if (n == 0) n = logical_cores();
  return n > 0 ? n : 1;
}

bool cpu_has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("avx2") != 0;
#else
  return false;
#endif
}

}  // namespace qm::stt
