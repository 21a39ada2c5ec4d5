/*
 * Gathers, beneath a root directory, short text findings about the machine's compute set-up and
 * hashes them into a fingerprint. discover_gpus reads the kernel release, the program version, the
 * display-class PCI devices, NVIDIA driver versions, Vulkan driver manifests with their libraries,
 * the Vulkan loader, the GPU plug-ins and a few GPU-selecting variables. It keeps them in a set,
 * so the parts come out sorted and without duplicates. describe_part_changes compares a saved list
 * with a fresh one, and the pci_gpu_* helpers name devices and explain why some cannot compute.
 */
#include "qm-stt/gpu_discovery.hpp"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>

#include "qm-base/files.hpp"
#include "qm-base/utf8.hpp"
#include "qm-proto/json_reader.hpp"
#include "qm-stt/protocol.hpp"

namespace qm::stt {

namespace {

// The size limit passed to every file read here: 1 << 20 bytes, that is 1 MiB.
constexpr std::size_t kSmallFile = 1 << 20;  // system files and manifests are far smaller

// The library directories searched for a bare driver library name.
constexpr const char* kLibDirs[] = {"usr/lib/x86_64-linux-gnu", "usr/lib64", "usr/lib", "lib/x86_64-linux-gnu",
                                    "usr/lib/aarch64-linux-gnu"};
// Where the Vulkan loader is looked for.
constexpr const char* kLoaderDirs[] = {"usr/lib/x86_64-linux-gnu", "usr/lib64", "usr/lib",
                                       "usr/lib/aarch64-linux-gnu"};

std::string under(const std::string& root, std::string_view rel) { return base::join_path(root, rel); }

// stat follows symbolic links, so a dangling link counts as absent.
bool exists_following(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The names in a directory, without "." and ".."; none when it cannot be listed.
std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> names;
  // The unique_ptr closes the directory on every return path; readdir's order is unspecified, so
  // callers sort what they get.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return names;
  while (const dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

// Digits accumulate in 64 bits and are checked against T's maximum after each one; for T =
// uint16_t, "10000" reaches 0x10000 = 65536 on its fifth digit and is refused. There is no "0x"
// handling here, so callers strip it.
template <class T>
std::optional<T> parse_hex(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return std::nullopt;
    value = value * 16 + static_cast<std::uint64_t>(digit);
    if (value > std::numeric_limits<T>::max()) return std::nullopt;
  }
  return static_cast<T>(value);
}

std::string_view vendor_name(std::uint16_t vendor) {
  switch (vendor) {
    case 0x1002: return "AMD";
    case 0x10de: return "NVIDIA";
    case 0x15ad: return "VMware";
    case 0x1af4: return "virtio";
    case 0x8086: return "Intel";
    default: return "unknown vendor";
  }
}

// A part's key: its first two ":" fields, or the whole part.
std::string_view part_key(std::string_view part) {
  // For example "pci:10de:2504:nvidia" gives "pci:10de", while "kernel:6.1", which has one colon,
  // stays whole.
  auto first = part.find(':');
  if (first == std::string_view::npos) return part;
  auto second = part.find(':', first + 1);
  return second == std::string_view::npos ? part : part.substr(0, second);
}

}  // namespace

std::optional<std::string> read_trimmed(const std::string& path) {
  auto content = base::read_regular_file(path, kSmallFile, /*no_follow=*/false);
  // Bytes that are not valid UTF-8 make the file read as absent; they are not repaired.
  if (!content || !base::valid_utf8(content->bytes)) return std::nullopt;
  return std::string(base::trim_white_space(content->bytes));
}

std::optional<std::uint16_t> parse_hex_id(std::string_view text) {
  text = base::trim_white_space(text);
  // Only a lower-case "0x" is stripped. For example " 0x10de\n" trims to "0x10de", then becomes
  // "10de" = 0x10de, whereas "0X10de" fails on the X.
  if (text.starts_with("0x")) text.remove_prefix(2);
  return parse_hex<std::uint16_t>(text);
}

std::string file_part(std::string_view kind, const std::string& path) {
  std::string shown = base::to_valid_utf8(path);
  struct stat st {};
  // The shown path is repaired to valid UTF-8, but stat uses the raw path. Only size and
  // whole-second mtime enter the part, and a negative mtime becomes 0.
  if (::stat(path.c_str(), &st) != 0) return fmt::format("{}:{}:missing", kind, shown);
  long long mtime = st.st_mtim.tv_sec > 0 ? static_cast<long long>(st.st_mtim.tv_sec) : 0;
  return fmt::format("{}:{}:{}:{}", kind, shown, static_cast<long long>(st.st_size), mtime);
}

std::vector<std::string> list_json_files(const std::string& dir) {
  std::vector<std::string> files;
  for (const auto& name : entries_of(dir)) {
    // The extension as a path has it: after the last dot, a leading dot (".json") not counting.
    auto dot = name.rfind('.');
    // The match is case-sensitive, so "a.JSON" is skipped, as is ".json" itself.
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
    files.push_back(base::join_path(dir, name));
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> icd_manifests(const std::string& root, const EnvSource& env) {
  std::vector<std::string> manifests;
  // VK_DRIVER_FILES wins, and VK_ICD_FILENAMES is read only when it is unset. A variable set to an
  // empty string still counts as chosen, giving no manifests and no search of the default
  // directories.
  auto chosen = env.var("VK_DRIVER_FILES");
  if (!chosen) chosen = env.var("VK_ICD_FILENAMES");
  if (chosen) {
    // Paths from the variable are the user's own, taken as written (not under the root).
    std::string_view rest = *chosen;
    while (!rest.empty()) {
      auto colon = rest.find(':');
      std::string piece(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      // Empty pieces from "::" or a trailing colon are skipped; for example "a.json::d" yields
      // "a.json" and then "d".
      if (piece.empty()) continue;
      if (is_directory(piece)) {
        auto files = list_json_files(piece);
        manifests.insert(manifests.end(), files.begin(), files.end());
      } else {
        manifests.push_back(std::move(piece));
      }
    }
    return manifests;
  }
  // The default directories are read under the root, but the HOME directory below is not.
  for (const char* dir : {"etc/vulkan/icd.d", "usr/local/share/vulkan/icd.d", "usr/share/vulkan/icd.d"}) {
    auto files = list_json_files(under(root, dir));
    manifests.insert(manifests.end(), files.begin(), files.end());
  }
  if (auto home = env.var("HOME")) {
    auto files = list_json_files(base::join_path(*home, ".local/share/vulkan/icd.d"));
    manifests.insert(manifests.end(), files.begin(), files.end());
  }
  return manifests;
}

std::optional<std::string> icd_library(const std::string& root, const std::string& manifest) {
  auto content = base::read_regular_file(manifest, kSmallFile, /*no_follow=*/false);
  if (!content) return std::nullopt;
  auto doc = proto::json_value_from_bytes(content->bytes);
  if (!doc) return std::nullopt;
  const proto::Value* icd = doc->find("ICD");
  const proto::Value* lib = icd != nullptr ? icd->find("library_path") : nullptr;
  if (lib == nullptr || !lib->is_string()) return std::nullopt;
  const std::string& path = lib->as_string();
  // An absolute library path is returned as written, not placed under the root.
  if (path.starts_with('/')) return path;
  if (path.find('/') != std::string::npos) {
    auto slash = manifest.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    // A path with a slash is taken relative to the manifest's directory:
    // "/etc/vulkan/icd.d/x.json" with "../lib/y.so" gives "/etc/vulkan/icd.d/../lib/y.so". A
    // manifest path without any slash gives nothing.
    return manifest.substr(0, slash + 1) + path;
  }
  // A bare library name becomes the first existing match in kLibDirs under the root.
  for (const char* dir : kLibDirs) {
    std::string candidate = base::join_path(under(root, dir), path);
    if (exists_following(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<PciGpu> read_pci_gpu(const std::string& entry) {
  auto class_text = read_trimmed(entry + "/class");
  if (!class_text) return std::nullopt;
  std::string_view digits = *class_text;
  if (digits.starts_with("0x")) digits.remove_prefix(2);
  auto device_class = parse_hex<std::uint32_t>(digits);
  // Bits 16 and up hold the PCI base class; "0x030000" and "0x030200" both give 3 and are kept.
  if (!device_class || (*device_class >> 16) != 3) return std::nullopt;

  PciGpu gpu;
  char target[PATH_MAX];
  // The driver link's last component is the bound driver's name; without the link, driver stays
  // empty.
  ssize_t n = ::readlink((entry + "/driver").c_str(), target, sizeof(target));
  if (n > 0) {
    std::string_view link(target, static_cast<std::size_t>(n));
    while (link.size() > 1 && link.ends_with('/')) link.remove_suffix(1);
    auto name = link.substr(link.rfind('/') == std::string_view::npos ? 0 : link.rfind('/') + 1);
    if (!name.empty() && base::valid_utf8(name)) gpu.driver = std::string(name);
  }
  gpu.slot = base::to_valid_utf8(base::file_name_of(entry));
  auto vendor = read_trimmed(entry + "/vendor");
  auto device = read_trimmed(entry + "/device");
  auto vendor_id = vendor ? parse_hex_id(*vendor) : std::nullopt;
  auto device_id = device ? parse_hex_id(*device) : std::nullopt;
  // A device whose class matched but whose vendor or device id cannot be read is left out
  // entirely.
  if (!vendor_id || !device_id) return std::nullopt;
  gpu.vendor = *vendor_id;
  gpu.device = *device_id;
  return gpu;
}

std::vector<PciGpu> list_pci_gpus(const std::string& root) {
  std::string dir = under(root, "sys/bus/pci/devices");
  std::vector<PciGpu> gpus;
  for (const auto& name : entries_of(dir)) {
    if (auto gpu = read_pci_gpu(base::join_path(dir, name))) gpus.push_back(std::move(*gpu));
  }
  // Sorting by slot gives a fixed order in place of readdir's.
  std::sort(gpus.begin(), gpus.end(), [](const PciGpu& a, const PciGpu& b) { return a.slot < b.slot; });
  return gpus;
}

std::string fingerprint_of(const std::vector<std::string>& sorted_parts) {
  std::string text;
  for (const auto& part : sorted_parts) {
    text += part;
    text += '\n';
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A digest failure, or fewer than 8 bytes, aborts the process instead of returning a text.
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length < 8) std::abort();
  std::string hex;
  // Eight bytes give 16 lower-case hexadecimal digits.
  for (int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

GpuDiscovery discover_gpus(const std::string& root, const EnvSource& env, const std::string& plugin_dir) {
  std::set<std::string> parts;
  // An unreadable release still adds "kernel:" with an empty value.
  parts.insert("kernel:" + read_trimmed(under(root, "proc/sys/kernel/osrelease")).value_or(""));
  // The program version is a part, so a new build changes the fingerprint.
  parts.insert(fmt::format("app:{}", kVersion));
  std::vector<PciGpu> pci = list_pci_gpus(root);
  for (const auto& gpu : pci)
    parts.insert(fmt::format("pci:{:04x}:{:04x}:{}", gpu.vendor, gpu.device, gpu.driver.value_or("none")));
  if (auto module = read_trimmed(under(root, "sys/module/nvidia/version")))
    parts.insert("nvidia-module:" + *module);
  if (auto proc = read_trimmed(under(root, "proc/driver/nvidia/version")); proc && !proc->empty()) {
    // Only the first line counts, with a trailing carriage return removed.
    std::string_view first = std::string_view(*proc).substr(0, proc->find('\n'));
    if (first.ends_with('\r')) first.remove_suffix(1);
    parts.insert(fmt::format("nvidia-proc:{}", first));
  }
  for (const auto& manifest : icd_manifests(root, env)) {
    parts.insert(file_part("icd", manifest));
    if (auto lib = icd_library(root, manifest)) parts.insert(file_part("icd-lib", *lib));
  }
  // Only the first loader directory holding libvulkan.so.1 counts.
  for (const char* dir : kLoaderDirs) {
    std::string loader = base::join_path(under(root, dir), "libvulkan.so.1");
    if (!exists_following(loader)) continue;
    // realpath resolves links so the part names the real file; if it fails, the unresolved path is
    // used.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(loader.c_str(), nullptr), &std::free);
    parts.insert(file_part("vulkan-loader", real ? std::string(real.get()) : loader));
    break;
  }
  for (const char* plugin : {"libggml-vulkan.so", "libggml-cuda.so"}) {
    // Plug-ins are looked for under plugin_dir/gpu, not under the root; absent ones add no part.
    std::string path = base::join_path(base::join_path(plugin_dir, "gpu"), plugin);
    if (exists_following(path)) parts.insert(file_part("plugin", path));
  }
  for (const char* name :
       {"VK_DRIVER_FILES", "VK_ICD_FILENAMES", "GGML_VK_VISIBLE_DEVICES", "MESA_VK_DEVICE_SELECT", "CUDA_VISIBLE_DEVICES"}) {
    auto value = env.var(name);
    // Empty values are skipped, so a variable set to "" gives the same fingerprint as an unset
    // one.
    if (value && !value->empty()) parts.insert(fmt::format("env:{}={}", name, *value));
  }
  GpuDiscovery found;
  // Copying from the set makes the parts sorted and unique, the order fingerprint_of expects.
  found.parts.assign(parts.begin(), parts.end());
  found.fingerprint = fingerprint_of(found.parts);
  found.pci_gpus = std::move(pci);
  return found;
}

std::vector<std::string> describe_part_changes(const std::vector<std::string>& saved,
                                               const std::vector<std::string>& current) {
  std::set<std::string> s(saved.begin(), saved.end());
  std::set<std::string> n(current.begin(), current.end());
  // The string_views point into n, which lives until the function returns.
  std::set<std::string_view> now_keys;
  for (const auto& part : n) now_keys.insert(part_key(part));
  std::vector<std::string> texts;
  for (const auto& part : n) {
    if (!s.contains(part)) texts.push_back("now " + part);
  }
  for (const auto& part : s) {
    // A saved part is reported gone only when no current part shares its key. So
    // "pci:10de:2504:nouveau" replaced by "pci:10de:2504:nvidia", whose keys are both "pci:10de",
    // yields only "now pci:10de:2504:nvidia".
    if (!n.contains(part) && !now_keys.contains(part_key(part))) texts.push_back("gone " + part);
  }
  // The cut comes after all "now" texts were added, so they take priority over "gone".
  if (texts.size() > 4) texts.resize(4);
  return texts;
}

std::string pci_gpu_name(const PciGpu& gpu) {
  return fmt::format("{} GPU {:04x}:{:04x} ({})", vendor_name(gpu.vendor), gpu.vendor, gpu.device, gpu.slot);
}

std::optional<std::string> pci_gpu_notice(const PciGpu& gpu) {
  if (!gpu.driver)
    return fmt::format("{} is installed but no kernel driver is bound to it, so no program can use it",
                       pci_gpu_name(gpu));
  if (*gpu.driver == "nouveau")
    return fmt::format("{} runs on the open nouveau driver, which gives no program a Vulkan device to compute on",
                       pci_gpu_name(gpu));
  return std::nullopt;
}

std::vector<std::string> undriven_gpu_names(const std::vector<PciGpu>& gpus) {
  std::vector<std::string> names;
  for (const auto& gpu : gpus) {
    // These are the same two cases for which pci_gpu_notice gives a text.
    if (!gpu.driver || *gpu.driver == "nouveau") names.push_back(pci_gpu_name(gpu));
  }
  return names;
}

}  // namespace qm::stt
