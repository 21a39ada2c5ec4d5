// GPU discovery over a fake system root: proc and sys files, PCI entries with driver links,
// Vulkan manifests and libraries, the loader and our plug-ins.
#include "qm-stt/gpu_discovery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <filesystem>
#include <map>

#include "test_support.hpp"

namespace qm::stt {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace fs = std::filesystem;

// An EnvSource backed by an in-memory map. The transparent comparator std::less<> lets find() take
// the string_view directly, with no temporary std::string.
class MapEnv : public EnvSource {
 public:
  std::map<std::string, std::string, std::less<>> vars;
  // An absent name gives nullopt, but a name set to "" gives an empty string. The tests rely on
  // that difference for VK_DRIVER_FILES, where empty and unset lead to different manifest lists.
  std::optional<std::string> var(std::string_view name) const override {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
};

// A system root in a temporary directory, with helpers to furnish it.
class Root {
 public:
  const std::string& path() const { return dir_.path(); }
  // Gives the full path of rel inside the root as a string, so it can be compared with the paths
  // that discovery returns.
  std::string operator/(const std::string& rel) const { return dir_ / rel; }

  // Writes root/rel (parents made) and pins its modification time.
  std::string file(const std::string& rel, const std::string& content, time_t mtime = 1700000000) {
    // The parent directories are made first, so a deeply nested path such as
    // proc/sys/kernel/osrelease can be written into an empty root.
    std::string p = dir_ / rel;
    fs::create_directories(fs::path(p).parent_path());
    ::qm::testing::write_file(p, content);
    // The default time of 1700000000 is the one the expected "icd", "plugin" and "vulkan-loader"
    // parts end with in ManifestsLibrariesLoaderAndPlugins. A part that carries the time would
    // differ between runs without it.
    set_mtime(p, mtime);
    return p;
  }
  static void set_mtime(const std::string& p, time_t mtime) {
    // Both the access and the modification time get mtime with zero nanoseconds. With flags 0,
    // utimensat follows a symlink to its target.
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    // ASSERT_EQ in a void helper returns only from set_mtime, not from the calling test, but the
    // failure still fails that test.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  void link(const std::string& rel, const std::string& target) {
    std::string p = dir_ / rel;
    fs::create_directories(fs::path(p).parent_path());
    // The target is stored as given. A relative target resolves against the link's own directory,
    // and it may point at nothing.
    fs::create_symlink(target, p);
  }
  // A PCI device: its directory under sys/devices, reached through a link in sys/bus/pci/devices
  // as on a real machine.
  void pci(const std::string& slot, const std::string& cls, const std::string& vendor, const std::string& device,
           std::optional<std::string> driver) {
    std::string real = "sys/devices/pci0000:00/" + slot;
    file(real + "/class", cls + "\n");
    file(real + "/vendor", vendor + "\n");
    file(real + "/device", device + "\n");
    // From sys/devices/pci0000:00/<slot>, three ".." steps reach sys, so the link points at
    // sys/bus/pci/drivers/<driver>. The target is never created; only the link's last component
    // names the driver.
    if (driver) link(real + "/driver", "../../../bus/pci/drivers/" + *driver);
    // From sys/bus/pci/devices, three ".." steps also reach sys, so the bus entry resolves to the
    // real device directory written above.
    link("sys/bus/pci/devices/" + slot, "../../../devices/pci0000:00/" + slot);
  }

 private:
  ::qm::testing::TempDir dir_;
};

// A plug-in directory that does not exist, so no "plugin" part enters the results of the tests
// that pass it.
std::string no_plugins() { return "/nonexistent-plugin-dir"; }

// With nothing in the root, the parts are only the app entry and a kernel entry with an empty
// release, and no PCI GPUs are found.
TEST(GpuDiscovery, EmptyRootHasTheAppAndKernelPartsAndAPinnedFingerprint) {
  Root root;
  MapEnv env;
  auto found = discover_gpus(root.path(), env, no_plugins());
  EXPECT_THAT(found.parts, ElementsAre("app:0.1.0", "kernel:"));
  // SHA-256 of "app:0.1.0\nkernel:\n", its first 8 bytes.
  EXPECT_EQ(found.fingerprint, "4ce46147c05282ec");
  EXPECT_THAT(found.pci_gpus, IsEmpty());

  // The trailing newline of osrelease is dropped from the part, and the fingerprint changes with
  // it.
  root.file("proc/sys/kernel/osrelease", "6.1.0-test\n");
  auto kernel = discover_gpus(root.path(), env, no_plugins());
  EXPECT_THAT(kernel.parts, ElementsAre("app:0.1.0", "kernel:6.1.0-test"));
  EXPECT_EQ(kernel.fingerprint, "b188a5fe20eec7ed");
}

// Runs against the real "/" and the real process environment, so only facts that hold on any Linux
// machine are checked.
TEST(GpuDiscovery, ThisMachinesKernelIsRead) {
  // /proc files report a size of 0: they must still be read to their end.
  utsname un{};
  ASSERT_EQ(::uname(&un), 0);
  auto found = discover_gpus("/", ProcessEnv(), no_plugins());
  // The release read from proc must match the one uname reports, which shows the zero-size proc
  // file was read to its end.
  EXPECT_TRUE(std::find(found.parts.begin(), found.parts.end(), std::string("kernel:") + un.release) !=
              found.parts.end());
  // Sixteen hex characters, consistent with the 8 bytes of SHA-256 that the empty-root test pins.
  EXPECT_EQ(found.fingerprint.size(), 16u);
}

// A variable set to an empty string must leave the parts and fingerprint exactly as when it is
// unset.
TEST(GpuDiscovery, VisibilityVariablesEnterOnlyWhenNotEmpty) {
  Root root;
  MapEnv env;
  const auto plain = discover_gpus(root.path(), env, no_plugins());
  env.vars["CUDA_VISIBLE_DEVICES"] = "";
  EXPECT_EQ(discover_gpus(root.path(), env, no_plugins()).fingerprint, plain.fingerprint);
  env.vars["CUDA_VISIBLE_DEVICES"] = "0";
  env.vars["GGML_VK_VISIBLE_DEVICES"] = "1";
  auto visible = discover_gpus(root.path(), env, no_plugins());
  // The expected parts are in sorted order: "app", the two "env" entries, then "kernel".
  EXPECT_THAT(visible.parts, ElementsAre("app:0.1.0", "env:CUDA_VISIBLE_DEVICES=0", "env:GGML_VK_VISIBLE_DEVICES=1",
                                         "kernel:"));
  EXPECT_NE(visible.fingerprint, plain.fingerprint);
}

TEST(GpuDiscovery, PciDisplayDevicesDriversAndNotices) {
  Root root;
  // Class 0x030000 with vendor 0x10de and no driver link: expected in the list with a nullopt
  // driver.
  root.pci("0000:01:00.0", "0x030000", "0x10de", "0x2504", std::nullopt);
  root.pci("0000:02:00.0", "0x030200", "0x1002", "0x73BF", "amdgpu");
  root.pci("0000:03:00.0", "0x030000", "0x10de", "0x1c82", "nouveau");
  // The USB controller's class 0x0c0330 keeps it out of the list even though a driver is bound.
  root.pci("0000:00:14.0", "0x0c0330", "0x8086", "0xa36d", "xhci_hcd");  // USB controller
  root.pci("0000:05:00.0", "0x030000", "0xzz", "0x1234", std::nullopt);   // unreadable vendor
  // Both this device and the one above are left out: a vendor that is not hex, and a class that is
  // not hex. Only three GPUs remain.
  root.pci("0000:06:00.0", "junk", "0x8086", "0x1234", std::nullopt);
  MapEnv env;

  // The result is ordered by slot, 01, 02 then 03. The upper-case device id 73BF is parsed into
  // the number 0x73bf.
  auto gpus = list_pci_gpus(root.path());
  ASSERT_EQ(gpus.size(), 3u);
  EXPECT_EQ(gpus[0], (PciGpu{"0000:01:00.0", std::nullopt, 0x10de, 0x2504}));
  EXPECT_EQ(gpus[1], (PciGpu{"0000:02:00.0", "amdgpu", 0x1002, 0x73bf}));
  EXPECT_EQ(gpus[2].driver, "nouveau");

  auto found = discover_gpus(root.path(), env, no_plugins());
  // Each PCI part is "pci:<vendor>:<device>:<driver>" in lower-case hex without 0x, with "none"
  // for an unbound device. In the sorted list, 1002 comes before 10de.
  EXPECT_THAT(found.parts, ElementsAre("app:0.1.0", "kernel:", "pci:1002:73bf:amdgpu", "pci:10de:1c82:nouveau",
                                       "pci:10de:2504:none"));
  EXPECT_EQ(found.pci_gpus, gpus);

  // The name is "<vendor label> GPU <vendor>:<device> (<slot>)". The label for 0x10de reads
  // "NVIDIA".
  EXPECT_EQ(pci_gpu_name(gpus[0]), "NVIDIA GPU 10de:2504 (0000:01:00.0)");
  EXPECT_EQ(pci_gpu_notice(gpus[0]),
            "NVIDIA GPU 10de:2504 (0000:01:00.0) is installed but no kernel driver is bound to it, so no program can "
            "use it");
  // A GPU with the amdgpu driver gets no notice.
  EXPECT_EQ(pci_gpu_notice(gpus[1]), std::nullopt);
  EXPECT_EQ(pci_gpu_notice(gpus[2]),
            "NVIDIA GPU 10de:1c82 (0000:03:00.0) runs on the open nouveau driver, which gives no program a Vulkan "
            "device to compute on");
  // Both the unbound GPU and the nouveau one count as undriven, in list order.
  EXPECT_THAT(undriven_gpu_names(gpus),
              ElementsAre("NVIDIA GPU 10de:2504 (0000:01:00.0)", "NVIDIA GPU 10de:1c82 (0000:03:00.0)"));
  // A vendor id without a label is named "unknown vendor", and the slot text is used as given.
  EXPECT_EQ(pci_gpu_name({"x", std::nullopt, 0x1234, 0x0001}), "unknown vendor GPU 1234:0001 (x)");
}

TEST(GpuDiscovery, HexIds) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> id;
  } cases[] = {{"0x10de", 0x10de}, {" 10DE\n", 0x10de}, {"+ffff", 0xffff}, {"0x+1", 1},     {"0x10000", std::nullopt},
               {"", std::nullopt}, {"0x", std::nullopt}, {"-1", std::nullopt}, {"0X10", std::nullopt}, {"1 2", std::nullopt}};
  // The cases accept an optional lower-case 0x, surrounding whitespace, and a '+' sign even after
  // the prefix. They reject values above 0xffff, empty text, a bare prefix, a minus sign, an
  // upper-case 0X and inner spaces.
  for (const auto& c : cases) EXPECT_EQ(parse_hex_id(c.text), c.id) << c.text;
}

TEST(GpuDiscovery, NvidiaDriverVersions) {
  Root root;
  root.file("sys/module/nvidia/version", "550.54.14\n");
  root.file("proc/driver/nvidia/version",
            "NVRM version: NVIDIA UNIX x86_64 Kernel Module  550.54.14\r\nGCC version:  gcc 12\n");
  MapEnv env;
  auto found = discover_gpus(root.path(), env, no_plugins());
  // The module version loses its newline. Only the first line of the proc file is kept, without
  // its "\r\n".
  EXPECT_THAT(found.parts, ElementsAre("app:0.1.0", "kernel:", "nvidia-module:550.54.14",
                                       "nvidia-proc:NVRM version: NVIDIA UNIX x86_64 Kernel Module  550.54.14"));
}

TEST(GpuDiscovery, ManifestsLibrariesLoaderAndPlugins) {
  Root root;
  const std::string icd = "usr/share/vulkan/icd.d/";
  // A bare library name is searched for in the library directories, not next to the manifest.
  std::string radeon = root.file(icd + "radeon_icd.x86_64.json", R"({"ICD": {"library_path": "libvulkan_radeon.so"}})");
  // An absolute library path is taken as written, even when no file is there.
  std::string absolute = root.file(icd + "abs.json", R"({"ICD": {"library_path": "/nonexistent/libabs.so"}})");
  // A relative path that contains a directory resolves against the manifest's own directory, here
  // icd.d/lib/librel.so.
  std::string relative = root.file(icd + "rel.json", R"({"file_format_version": "1.0.0", "ICD": {"library_path": "lib/librel.so"}})");
  std::string nowhere = root.file(icd + "nowhere.json", R"({"ICD": {"library_path": "libnowhere.so"}})");
  // Truncated JSON is still listed as a manifest and contributes an "icd" part, but no library.
  std::string broken = root.file(icd + "broken.json", R"({"ICD": )");
  // Files not ending in .json are not manifests.
  root.file(icd + "notes.txt", "not a manifest");
  // A library_path that is not a string yields no library.
  std::string etc = root.file("etc/vulkan/icd.d/intel.json", R"({"ICD": {"library_path": 7}})");
  // The bare name is found in the first library directory that has it.
  std::string lib64 = root.file("usr/lib64/libvulkan_radeon.so", "x");
  // Both copies hold 1 byte, so only the path tells them apart. The expected lib64 result shows
  // usr/lib64 is searched before usr/lib.
  root.file("usr/lib/libvulkan_radeon.so", "y");
  std::string rel_lib = root.file(icd + "lib/librel.so", "zz");
  // The loader, reached through its link.
  std::string loader = root.file("usr/lib/x86_64-linux-gnu/libvulkan.so.1.3.239", "loader");
  // The relative link resolves to the versioned file beside it. The "vulkan-loader" part carries
  // the real file's path, size and time, not the link's.
  root.link("usr/lib/x86_64-linux-gnu/libvulkan.so.1", "libvulkan.so.1.3.239");
  std::string plugin = root.file("plugins/gpu/libggml-vulkan.so", "plugin");
  // A manifest in the user's own directory.
  std::string home_icd = root.file("home/.local/share/vulkan/icd.d/user.json", R"({"ICD": {"library_path": "/u.so"}})");

  MapEnv env;
  // HOME points inside the root, so the user's manifest directory is read from the fake tree.
  env.vars["HOME"] = root / "home";
  // The expected order is etc/vulkan first, then usr/share/vulkan sorted by file name, then the
  // user's directory last.
  EXPECT_THAT(icd_manifests(root.path(), env), ElementsAre(etc, absolute, broken, nowhere, radeon, relative, home_icd));
  EXPECT_EQ(icd_library(root.path(), radeon), lib64);
  EXPECT_EQ(icd_library(root.path(), absolute), "/nonexistent/libabs.so");
  EXPECT_EQ(icd_library(root.path(), relative), rel_lib);
  EXPECT_EQ(icd_library(root.path(), nowhere), std::nullopt);
  EXPECT_EQ(icd_library(root.path(), broken), std::nullopt);
  EXPECT_EQ(icd_library(root.path(), etc), std::nullopt);
  // A manifest that cannot be read gives no library.
  EXPECT_EQ(icd_library(root.path(), "bare.json"), std::nullopt);

  auto found = discover_gpus(root.path(), env, root / "plugins");
  // Builds the expected "<kind>:<path>:<size>:<mtime>" entry, taking the size from the file itself
  // and the time pinned by Root::file.
  auto part = [](const std::string& kind, const std::string& path) {
    return kind + ":" + path + ":" + std::to_string(fs::file_size(path)) + ":1700000000";
  };
  // A manifest whose library path names no file gets an "icd-lib:<path>:missing" entry. Manifests
  // with no usable library path get no icd-lib entry at all.
  std::vector<std::string> expected = {
      "app:0.1.0",
      part("icd", etc),
      part("icd", absolute),
      "icd-lib:/nonexistent/libabs.so:missing",
      part("icd", broken),
      part("icd", nowhere),
      part("icd", radeon),
      part("icd-lib", lib64),
      part("icd", relative),
      part("icd-lib", rel_lib),
      part("icd", home_icd),
      "icd-lib:/u.so:missing",
      "kernel:",
      part("plugin", plugin),
      part("vulkan-loader", loader),
  };
  // Sorted to match the order discover_gpus returns its parts in.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found.parts, expected);
}

TEST(GpuDiscovery, DriverFilesVariableChoosesTheManifests) {
  Root root;
  std::string listed = root.file("mine/a.json", "{}");
  root.file("mine/b.txt", "{}");
  root.file("usr/share/vulkan/icd.d/system.json", "{}");
  MapEnv env;
  // The list is split on ':' and its empty item is skipped. The directory expands to its .json
  // files only, so b.txt is left out. The missing file is kept in the list.
  env.vars["VK_DRIVER_FILES"] = root / "mine" + "::" + root / "gone.json";
  // VK_ICD_FILENAMES is ignored while VK_DRIVER_FILES is set, so the system directory is not read.
  env.vars["VK_ICD_FILENAMES"] = root / "usr/share/vulkan/icd.d";  // the newer name wins
  EXPECT_THAT(icd_manifests(root.path(), env), ElementsAre(listed, root / "gone.json"));
  auto found = discover_gpus(root.path(), env, no_plugins());
  // A listed manifest that does not exist enters the parts as "icd:<path>:missing".
  EXPECT_TRUE(std::find(found.parts.begin(), found.parts.end(), "icd:" + (root / "gone.json") + ":missing") !=
              found.parts.end());

  // Set but empty, the variable yields no manifests at all rather than the default directories.
  env.vars["VK_DRIVER_FILES"] = "";
  EXPECT_THAT(icd_manifests(root.path(), env), IsEmpty());
  env.vars.erase("VK_DRIVER_FILES");
  // Once the variable is removed, the default directories are used again.
  EXPECT_THAT(icd_manifests(root.path(), env), ElementsAre(root / "usr/share/vulkan/icd.d/system.json"));
}

TEST(GpuDiscovery, TouchingAManifestIsOneChange) {
  Root root;
  std::string manifest = root.file("usr/share/vulkan/icd.d/radeon.json", "{}");
  MapEnv env;
  auto before = discover_gpus(root.path(), env, no_plugins());
  Root::set_mtime(manifest, 1700000100);
  auto after = discover_gpus(root.path(), env, no_plugins());
  EXPECT_NE(before.fingerprint, after.fingerprint);
  // The manifest's new time gives one "now" entry for the changed part and no "gone" entry for the
  // old one. The 2 is the manifest's size, the two bytes "{}".
  EXPECT_THAT(describe_part_changes(before.parts, after.parts), ElementsAre("now icd:" + manifest + ":2:1700000100"));
}

// The cases inside cover several things. A changed driver gives only "now". A kernel change gives
// "now" and "gone". A removal gives only "gone". Five changes are cut to four with "now" entries
// first: three "now" and the first "gone".
TEST(GpuDiscovery, ChangeTexts) {
  // A driver that went from nvidia to none: only the new part.
  EXPECT_THAT(describe_part_changes({"app:0.1.0", "pci:10de:2504:nvidia"}, {"app:0.1.0", "pci:10de:2504:none"}),
              ElementsAre("now pci:10de:2504:none"));
  // A kernel update: both.
  EXPECT_THAT(describe_part_changes({"kernel:6.1"}, {"kernel:6.2"}), ElementsAre("now kernel:6.2", "gone kernel:6.1"));
  // A removed manifest.
  EXPECT_THAT(describe_part_changes({"app:0.1.0", "icd:/a.json:2:5"}, {"app:0.1.0"}), ElementsAre("gone icd:/a.json:2:5"));
  // More than four: four, "now" first.
  EXPECT_THAT(describe_part_changes({"gone-a", "gone-b"}, {"env:A=1", "env:B=1", "env:C=1"}),
              ElementsAre("now env:A=1", "now env:B=1", "now env:C=1", "gone gone-a"));
  // Equal part lists describe no changes.
  EXPECT_THAT(describe_part_changes({"x"}, {"x"}), IsEmpty());
}

}  // namespace
}  // namespace qm::stt
