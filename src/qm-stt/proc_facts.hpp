#pragma once
// The process and machine facts the speech helper reports, read from /proc. Unreadable files
// give 0, "unknown CPU" or nothing; none of this ever fails a request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::stt {

// The number on the first /proc/self/status line that starts with `key` ("VmRSS:"), in kB.
std::uint64_t read_status_kb(std::string_view key);
std::uint64_t read_vm_rss();
std::uint64_t read_vm_hwm();
// Installed memory in MiB.
std::uint64_t read_ram_mb();
// The CPU's model name.
std::string read_cpu_name();
// The CPU plug-in variant this process has mapped ("haswell" for libggml-cpu-haswell.so).
std::optional<std::string> loaded_cpu_variant();

// Physical cores (distinct core ids per package), at least 1; the logical processors this
// process may run on, at least 1; whether the processor has AVX2.
std::uint32_t physical_cores();
std::uint32_t logical_cores();
bool cpu_has_avx2();

// The same readings over a file's text.
std::uint64_t status_kb_in(std::string_view text, std::string_view key);
std::string cpu_name_in(std::string_view cpuinfo);
std::optional<std::string> cpu_variant_in(std::string_view maps);
// 0 when the text names no core ids.
std::uint32_t physical_cores_in(std::string_view cpuinfo);

}  // namespace qm::stt
