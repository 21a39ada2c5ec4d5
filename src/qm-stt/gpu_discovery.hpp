#pragma once
// What the machine's compute set-up looks like without asking ggml: the kernel, the NVIDIA
// driver, the Vulkan driver manifests and their libraries, the Vulkan loader, our GPU plug-ins,
// the display-class PCI devices and the variables that hide or pick GPUs. Each finding is one
// text (a part); the fingerprint is a short hash of the sorted parts. Every system path is read
// under a root directory ("/" in the program, a fixture tree in tests).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm-stt/ggml_runtime.hpp"

namespace qm::stt {

struct PciGpu {
  std::string slot;                   // the PCI address, such as 0000:01:00.0
  std::optional<std::string> driver;  // the bound kernel driver's name
  std::uint16_t vendor = 0;
  std::uint16_t device = 0;
  friend bool operator==(const PciGpu&, const PciGpu&) = default;
};

struct GpuDiscovery {
  std::string fingerprint;          // 16 lower-case hexadecimal digits
  std::vector<std::string> parts;   // sorted, without duplicates
  std::vector<PciGpu> pci_gpus;     // sorted by slot
};

// Never fails: what cannot be read is left out, or shows as "missing" or an empty kernel.
GpuDiscovery discover_gpus(const std::string& root, const EnvSource& env, const std::string& plugin_dir);

// The first 8 bytes of the SHA-256 of the parts, each followed by a line feed, in hex.
std::string fingerprint_of(const std::vector<std::string>& sorted_parts);

std::vector<PciGpu> list_pci_gpus(const std::string& root);
// One entry of the PCI devices directory; nothing unless it is a display controller with
// readable vendor and device ids.
std::optional<PciGpu> read_pci_gpu(const std::string& entry);
// "0x10de", " 10DE\n", "+10de": a 16-bit hexadecimal id.
std::optional<std::uint16_t> parse_hex_id(std::string_view text);
// The file's text without surrounding white space; nothing when it cannot be read as UTF-8.
std::optional<std::string> read_trimmed(const std::string& path);
// "{kind}:{path}:{size}:{mtime}", or "{kind}:{path}:missing".
std::string file_part(std::string_view kind, const std::string& path);
// The ".json" entries of a directory, as full paths, sorted.
std::vector<std::string> list_json_files(const std::string& dir);
std::vector<std::string> icd_manifests(const std::string& root, const EnvSource& env);
std::optional<std::string> icd_library(const std::string& root, const std::string& manifest);

// Up to four texts telling what changed: "now {part}" first, then "gone {part}".
std::vector<std::string> describe_part_changes(const std::vector<std::string>& saved,
                                               const std::vector<std::string>& current);
// "NVIDIA GPU 10de:2504 (0000:01:00.0)".
std::string pci_gpu_name(const PciGpu& gpu);
// Why no program can use this GPU, or nothing.
std::optional<std::string> pci_gpu_notice(const PciGpu& gpu);
std::vector<std::string> undriven_gpu_names(const std::vector<PciGpu>& gpus);

}  // namespace qm::stt
