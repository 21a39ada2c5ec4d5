// Device classification, the preference text, the choice of a device and the verdict after
// timing, as tables; and the real ggml device list of this machine.
#include "qm-stt/devices.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qm-stt/ggml_runtime.hpp"

namespace qm::stt {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Binary mebibyte, 1,048,576 bytes: the helpers below take memory in MB, and `RawDevice` holds it
// in bytes.
constexpr std::uint64_t MiB = 1 << 20;

// Builds a `RawDevice` from memory given in MB, 8192 total and 4096 free unless told otherwise.
// The fourth field is always 0 here.
RawDevice raw(std::string name, std::string description, std::string backend, int type, std::uint64_t total_mb = 8192,
              std::uint64_t free_mb = 4096) {
  // The braced list puts free before total, the reverse of the parameter order, matching the field
  // order that `Conversion` shows.
  return {std::move(name), std::move(description), std::move(backend), 0, free_mb * MiB, total_mb * MiB, type};
}

// Device ids in list order, so a whole classification result can be matched with `ElementsAre`.
std::vector<std::string> ids(const std::vector<DeviceInfo>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d.id);
  return out;
}

// The CPU entry carries no memory figures and no GPU ordinal.
DeviceInfo cpu() { return {"CPU", "Ryzen", "cpu", DeviceKind::cpu, 0, 0, std::nullopt}; }
// A Vulkan device with 8192 MB total and ordinal 0. Only the free memory and the kind vary between
// tests, discrete by default.
DeviceInfo gpu(std::string id, std::string name, std::uint64_t free_mb = 4096, DeviceKind kind = DeviceKind::gpu) {
  return {std::move(id), std::move(name), "vulkan", kind, free_mb, 8192, 0};
}

// `needed_mb` works out as 300 + floor(3 × bytes / 2 MiB). For 1e9 bytes: 3e9 / 2,097,152 =
// 1430.5, which floors to 1430, plus 300 gives 1730. At `UINT64_MAX` the exact result, 3·2^43 − 1
// + 300, shows the product does not wrap.
TEST(Devices, NeededMemory) {
  EXPECT_EQ(needed_mb(0), 300u);
  EXPECT_EQ(needed_mb(1'000'000'000), 1730u);
  EXPECT_EQ(needed_mb(UINT64_MAX), 3 * (std::uint64_t{1} << 43) - 1 + 300);
}

// Memory bytes are floored to whole MB (5 MiB + 7 bytes gives 5), and the second argument becomes
// the GPU ordinal. Type 0 maps to the cpu kind and type 2 to igpu.
TEST(Devices, Conversion) {
  DeviceInfo d = device_from_raw({"Vulkan0", "Radeon", "vulkan", 0, (5u * MiB) + 7, 9u * MiB, 3}, 4);
  EXPECT_EQ(d, (DeviceInfo{"Vulkan0", "Radeon", "vulkan", DeviceKind::gpu, 5, 9, 4}));
  EXPECT_EQ(device_from_raw(raw("CPU", "c", "cpu", 0), std::nullopt).kind, DeviceKind::cpu);
  EXPECT_EQ(device_from_raw(raw("V", "i", "vulkan", 2), 0).kind, DeviceKind::igpu);
}

TEST(Devices, Classification) {
  {  // CUDA listed second replaces the entry of the same card.
    auto c = classify_gpu({raw("CPU", "Ryzen", "cpu", 0), raw("Vulkan0", "RTX 4090", "vulkan", 1),
                           raw("CUDA0", "RTX 4090", "cuda", 1)});
    EXPECT_THAT(ids(c.gpus), ElementsAre("CUDA0"));
    // The ordinal is 1 because the replaced Vulkan0 entry was counted as GPU 0 before it: ordinals
    // count GPU-type entries in list order, dropped ones included.
    EXPECT_EQ(c.gpus[0].gpu_ordinal, 1);
    EXPECT_THAT(c.ignored, ElementsAre("Vulkan0 (RTX 4090) is the same card as CUDA0"));
    ASSERT_TRUE(c.cpu);
    EXPECT_EQ(c.cpu->id, "CPU");
  }
  {  // CUDA first drops the second.
    auto c = classify_gpu({raw("CUDA0", "RTX 4090", "cuda", 1), raw("Vulkan0", "RTX 4090", "vulkan", 1)});
    EXPECT_THAT(ids(c.gpus), ElementsAre("CUDA0"));
    EXPECT_THAT(c.ignored, ElementsAre("Vulkan0 (RTX 4090) is the same card as CUDA0"));
    // A list without a CPU entry leaves `cpu` empty instead of failing.
    EXPECT_FALSE(c.cpu);
  }
  {  // Same name, other memory: two cards.
    auto c = classify_gpu({raw("Vulkan0", "RTX", "vulkan", 1, 8192), raw("Vulkan1", "RTX", "vulkan", 1, 12288)});
    EXPECT_THAT(ids(c.gpus), ElementsAre("Vulkan0", "Vulkan1"));
  }
  {  // llvmpipe is left out but counts for the ordinals; discrete before integrated; accelerators
     // and later CPUs left out.
    auto c = classify_gpu({raw("CPU", "Ryzen", "cpu", 0), raw("Vulkan0", "Intel Iris Xe", "vulkan", 2),
                           raw("Vulkan1", "llvmpipe (LLVM 15.0.7, 256 bits)", "vulkan", 1),
                           raw("BLAS", "OpenBLAS", "blas", 3), raw("NPU", "", "npu", 9),
                           raw("Vulkan2", "AMD Radeon RX 6800", "vulkan", 1), raw("CPU1", "other", "cpu", 0)});
    // Vulkan2 (type 1, discrete) sorts ahead of Vulkan0 (type 2, integrated) though it comes
    // later. Their ordinals, 2 and 0, come from counting Vulkan0, the llvmpipe Vulkan1 and Vulkan2
    // in order.
    EXPECT_THAT(ids(c.gpus), ElementsAre("Vulkan2", "Vulkan0"));
    EXPECT_EQ(c.gpus[0].gpu_ordinal, 2);
    EXPECT_EQ(c.gpus[1].gpu_ordinal, 0);
    // Reasons follow input order. The second CPU, CPU1, gets no line: only the first CPU is kept,
    // and later ones are dropped silently.
    EXPECT_THAT(c.ignored, ElementsAre("Vulkan1 (llvmpipe (LLVM 15.0.7, 256 bits)) is a software renderer, the CPU in disguise",
                                       "BLAS (OpenBLAS) is an accelerator that whisper.cpp does not use here",
                                       "NPU () is an accelerator that whisper.cpp does not use here"));
    EXPECT_EQ(c.cpu->id, "CPU");
  }
  // The names are checked in mixed and upper case ("LLVMPIPE", "Lavapipe"), so the match does not
  // depend on case for these.
  for (const char* soft : {"LLVMPIPE", "Lavapipe", "SwiftShader Device", "Software Rasterizer", "Microsoft Basic Render Driver", "softpipe"})
    EXPECT_TRUE(is_software_renderer(soft)) << soft;
  EXPECT_FALSE(is_software_renderer("AMD Radeon RX 6800"));
}

// Whitespace, the ideographic space U+3000 included, is trimmed before matching. "cpu" and "auto"
// are recognised in any case, empty text means automatic, and any other text becomes a name kept
// with its own case.
TEST(Devices, PreferenceText) {
  struct Case {
    const char* text;
    DevicePreference pref;
  } cases[] = {
      {" CPU ", DevicePreference::cpu()},        {"", DevicePreference::automatic()},
      {" \t\u3000", DevicePreference::automatic()}, {"AuTo", DevicePreference::automatic()},
      {" Vulkan0 ", DevicePreference::named("Vulkan0")}, {"radeon", DevicePreference::named("radeon")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_device_preference(c.text), c.pref) << c.text;
}

TEST(Devices, ChoiceByPreference) {
  const std::vector<DeviceInfo> gpus = {gpu("Vulkan0", "AMD Radeon RX 6800", 4096), gpu("Vulkan1", "NVIDIA RTX", 1000)};
  // A model of 1e9 bytes needs 1730 MB, so Vulkan0 (4096 free) fits and Vulkan1 (1000 free) does
  // not. The bad list starts empty and there is no saved verdict.
  auto ctx = [&](DevicePreference p) { return ChoiceContext{p, cpu(), gpus, {}, 1'000'000'000, std::nullopt}; };

  auto c = choose_device(ctx(DevicePreference::cpu()));
  EXPECT_EQ(c.device.id, "CPU");
  EXPECT_EQ(c.why, "stt.device is set to cpu");

  // "vulkan0" finds Vulkan0 despite the case. `why` quotes the preference as it was typed.
  c = choose_device(ctx(DevicePreference::named("vulkan0")));
  EXPECT_EQ(c.device.id, "Vulkan0");
  EXPECT_EQ(c.why, "AMD Radeon RX 6800 was asked for (stt.device = vulkan0)");
  EXPECT_FALSE(c.pending);

  // A word of the description, in another case, also finds the device.
  c = choose_device(ctx(DevicePreference::named("radeon")));
  EXPECT_EQ(c.device.id, "Vulkan0");

  // Too little free memory for the model (1730 MB needed).
  c = choose_device(ctx(DevicePreference::named("Vulkan1")));
  EXPECT_EQ(c.device.id, "CPU");
  EXPECT_EQ(c.why, "NVIDIA RTX has 1000 MB free and the model needs about 1730 MB; the CPU runs instead");
  EXPECT_THAT(c.notices, ElementsAre("NVIDIA RTX has too little free memory"));

  // Not there.
  c = choose_device(ctx(DevicePreference::named("Arc \"7\"")));
  EXPECT_EQ(c.device.id, "CPU");
  EXPECT_EQ(c.why,
            "the device \"Arc \\\"7\\\"\" was asked for but is not available (GPUs found: Vulkan0 (AMD Radeon RX 6800), "
            "Vulkan1 (NVIDIA RTX)); the CPU runs instead");
  EXPECT_THAT(c.notices, ElementsAre("the device \"Arc \\\"7\\\"\" is not available"));

  // No GPUs at all.
  c = choose_device({DevicePreference::named("Vulkan0"), cpu(), {}, {}, 0, std::nullopt});
  EXPECT_EQ(c.why, "the device \"Vulkan0\" was asked for but is not available (GPUs found: none); the CPU runs instead");

  // Asked for by name, a bad GPU is tried again, with a notice.
  ChoiceContext bad = ctx(DevicePreference::named("Vulkan0"));
  bad.bad = {{"Vulkan0", "Radeon", "it hung"}, {"Vulkan1", "RTX", "x"}};
  c = choose_device(bad);
  EXPECT_EQ(c.device.id, "Vulkan0");
  EXPECT_THAT(c.notices, ElementsAre("Radeon failed earlier (it hung); trying it again because it was asked for"));
}

TEST(Devices, AutomaticChoice) {
  auto auto_ctx = [](std::vector<DeviceInfo> gpus) {
    return ChoiceContext{DevicePreference::automatic(), cpu(), std::move(gpus), {}, 1'000'000'000, std::nullopt};
  };
  {  // 2000 MB free against 2350 MB needed.
    ChoiceContext c = auto_ctx({gpu("Vulkan0", "RX 6600", 2000)});
    // Worked value: (2050 × 2,097,152 + 2) / 3 = 1,433,053,867. Three times that is 4,299,161,601,
    // which divided by 2 MiB floors to 2050, and 2050 + 300 = 2350. The +2 keeps the floor from
    // landing on 2049.
    c.model_size = ((2350 - 300) * (2 * MiB) + 2) / 3;
    ASSERT_EQ(needed_mb(c.model_size), 2350u);
    auto choice = choose_device(c);
    EXPECT_EQ(choice.device.id, "CPU");
    // With one GPU turned away, its reason goes into `why` and `notices` stays empty.
    EXPECT_EQ(choice.why, "no usable GPU (RX 6600 is not used: 2000 MB free, the model needs about 2350 MB)");
    EXPECT_FALSE(choice.pending);
    EXPECT_THAT(choice.notices, IsEmpty());
  }
  {  // A saved verdict for a GPU now on the bad list is passed over; the rules choose.
    // The saved verdict names Vulkan1, which is also on the bad list, so it is ignored. Vulkan0
    // then wins by the rules and is left pending, to be timed.
    ChoiceContext c = auto_ctx({gpu("Vulkan0", "RX 6800"), gpu("Vulkan1", "RX 7900")});
    c.bad = {{"Vulkan1", "RX 7900", "it hung"}};
    c.saved = Verdict{"Vulkan1", "RX 7900 takes 0.4 s"};
    auto choice = choose_device(c);
    EXPECT_EQ(choice.device.id, "Vulkan0");
    EXPECT_TRUE(choice.pending);
    EXPECT_THAT(choice.notices,
                ElementsAre("RX 7900 is not used: it failed before (it hung) and the driver has not changed since"));
    // A usable saved verdict is taken as it is.
    c.saved = Verdict{"Vulkan0", "saved why"};
    choice = choose_device(c);
    EXPECT_EQ(choice.device.id, "Vulkan0");
    EXPECT_EQ(choice.why, "saved why");
    EXPECT_FALSE(choice.pending);
    EXPECT_THAT(choice.notices, IsEmpty());
    // A saved verdict for the CPU is taken as well.
    c.saved = Verdict{"CPU", "the CPU was faster"};
    EXPECT_EQ(choose_device(c).device.id, "CPU");
  }
  {  // Equal free memory: the later GPU.
    // Vulkan0 and Vulkan1 tie at 4096 MB, and the later one wins. C, at 1 MB, is dropped with a
    // notice, because a GPU was still chosen.
    auto choice = choose_device(auto_ctx({gpu("Vulkan0", "A", 4096), gpu("Vulkan1", "B", 4096), gpu("Vulkan2", "C", 1)}));
    EXPECT_EQ(choice.device.id, "Vulkan1");
    EXPECT_EQ(choice.why, "B is a discrete GPU; it is timed against the CPU when idle and used unless it is slower");
    EXPECT_THAT(choice.notices, ElementsAre("C is not used: 1 MB free, the model needs about 1730 MB"));
  }
  {  // Free memory reported as 0 never refuses.
    EXPECT_EQ(choose_device(auto_ctx({gpu("Vulkan0", "A", 0)})).device.id, "Vulkan0");
  }
  {  // An integrated GPU alone: the CPU, pending.
    auto choice = choose_device(auto_ctx({gpu("Vulkan0", "Iris Xe", 4096, DeviceKind::igpu)}));
    EXPECT_EQ(choice.device.id, "CPU");
    EXPECT_TRUE(choice.pending);
    EXPECT_EQ(choice.why,
              "no discrete GPU; Iris Xe is an integrated GPU and is used only if it is timed at least 20 % faster "
              "than the CPU (done when idle)");
    // A discrete GPU turned away for memory appears in brackets inside the integrated-GPU
    // explanation.
    ChoiceContext c = auto_ctx({gpu("Vulkan0", "RX", 10), gpu("Vulkan1", "Iris Xe", 4096, DeviceKind::igpu)});
    EXPECT_EQ(choose_device(c).why,
              "no discrete GPU [RX is not used: 10 MB free, the model needs about 1730 MB]; Iris Xe is an integrated "
              "GPU and is used only if it is timed at least 20 % faster than the CPU (done when idle)");
  }
  EXPECT_EQ(choose_device(auto_ctx({})).why, "no usable GPU was found");
}

// The same milliseconds fill both timing fields. The model name is fixed, and an error marks a
// failed run.
Calibration timing(std::string device, std::string name, DeviceKind kind, std::uint64_t ms,
                   std::optional<std::string> error = std::nullopt) {
  return {std::move(device), std::move(name), kind, ms, ms, "base.en", std::move(error)};
}

// Thresholds from the cases: a discrete GPU at 1.2 s against the CPU's 1.0 s is kept, but 1.3 s is
// not. An integrated GPU at 0.9 s is refused and 0.8 s is taken. A 0 ms CPU is treated as 1 ms, so
// a 1 ms GPU ties and is kept, while 2 ms is 2.0x slower.
TEST(Devices, CalibrationVerdicts) {
  const auto rx = gpu("Vulkan0", "RX 6800");
  const auto iris = gpu("Vulkan1", "Iris Xe", 4096, DeviceKind::igpu);
  struct Case {
    std::vector<Calibration> cals;
    std::vector<DeviceInfo> gpus;
    Verdict verdict;
  } cases[] = {
      {{timing("CPU", "Ryzen", DeviceKind::cpu, 1000), timing("Vulkan0", "RX 6800", DeviceKind::gpu, 1200)},
       {rx},
       {"Vulkan0", "RX 6800 takes 1.2 s for the test clip, the CPU 1.0 s"}},
      {{timing("CPU", "Ryzen", DeviceKind::cpu, 1000), timing("Vulkan0", "RX 6800", DeviceKind::gpu, 1300)},
       {rx},
       {"CPU", "RX 6800 is 1.3x slower than the CPU (1.3 s against 1.0 s); the CPU runs"}},
      {{timing("CPU", "Ryzen", DeviceKind::cpu, 1000), timing("Vulkan1", "Iris Xe", DeviceKind::igpu, 900)},
       {iris},
       {"CPU", "Iris Xe is only 10 % faster than the CPU (0.9 s against 1.0 s); an integrated GPU must be 20 % faster; "
               "the CPU runs"}},
      {{timing("CPU", "Ryzen", DeviceKind::cpu, 1000), timing("Vulkan1", "Iris Xe", DeviceKind::igpu, 800)},
       {iris},
       {"Vulkan1", "Iris Xe takes 0.8 s for the test clip, the CPU 1.0 s"}},
      // A CPU at 0 ms counts as 1 ms.
      {{timing("CPU", "Ryzen", DeviceKind::cpu, 0), timing("Vulkan0", "RX 6800", DeviceKind::gpu, 1)},
       {rx},
       {"Vulkan0", "RX 6800 takes 0.0 s for the test clip, the CPU 0.0 s"}},
      {{timing("CPU", "Ryzen", DeviceKind::cpu, 0), timing("Vulkan0", "RX 6800", DeviceKind::gpu, 2)},
       {rx},
       {"CPU", "RX 6800 is 2.0x slower than the CPU (0.0 s against 0.0 s); the CPU runs"}},
      // The CPU could not be timed.
      {{timing("CPU", "Ryzen", DeviceKind::cpu, 500, "it broke"), timing("Vulkan0", "RX 6800", DeviceKind::gpu, 100)},
       {rx},
       {"CPU", "the CPU could not be timed; using it"}},
      {{}, {rx}, {"CPU", "the CPU could not be timed; using it"}},
      // The faster of two, failures told, untimed GPUs skipped.
      {{timing("CPU", "Ryzen", DeviceKind::cpu, 1000), timing("Vulkan0", "RX 6800", DeviceKind::gpu, 700),
        timing("Vulkan2", "RX 7900", DeviceKind::gpu, 400), timing("Vulkan1", "Iris Xe", DeviceKind::igpu, 0, "hung")},
       {rx, gpu("Vulkan2", "RX 7900"), iris, gpu("Vulkan3", "untimed")},
       {"Vulkan2", "RX 7900 takes 0.4 s for the test clip, the CPU 1.0 s"}},
      {{timing("CPU", "Ryzen", DeviceKind::cpu, 1000), timing("Vulkan1", "Iris Xe", DeviceKind::igpu, 0, "hung")},
       {iris},
       {"CPU", "Iris Xe failed its test (hung); the CPU runs"}},
      {{timing("CPU", "Ryzen", DeviceKind::cpu, 1000)}, {}, {"CPU", "no GPU was found; the CPU runs"}},
  };
  // "CPU" is the CPU's id. GPUs with no timing at all, such as Vulkan3 in one case, are skipped.
  for (const auto& c : cases) EXPECT_EQ(explain_calibration(c.cals, "CPU", c.gpus), c.verdict) << c.verdict.why;
}

TEST(Devices, LookupAndLabels) {
  // With duplicate ids the first match is returned. The lookup is exact, so "vulkan0" finds
  // nothing.
  EXPECT_EQ(find_device_by_id({cpu(), gpu("Vulkan0", "A"), gpu("Vulkan0", "B")}, "Vulkan0")->name, "A");
  EXPECT_EQ(find_device_by_id({cpu()}, "vulkan0"), std::nullopt);
  // The label's backend part is capitalised: "cpu" becomes "CPU", "vulkan" becomes "Vulkan", and a
  // non-ASCII first letter is upper-cased too (é to É).
  EXPECT_EQ(device_label(cpu()), "CPU \u00b7 Ryzen");
  EXPECT_EQ(device_label(gpu("Vulkan0", "AMD Radeon RX 6800")), "Vulkan \u00b7 AMD Radeon RX 6800");
  DeviceInfo odd = gpu("X0", "card");
  odd.backend = "\u00e9tude";
  EXPECT_EQ(device_label(odd), "\u00c9tude \u00b7 card");
  odd.backend = "";
  // An empty backend leaves only the separator and the name.
  EXPECT_EQ(device_label(odd), " \u00b7 card");
}

TEST(Devices, ThisMachineRunsOnTheCpu) {
  install_log_hooks();
  // Only the CPU backend directory is loaded, so no GPU can appear whatever hardware this machine
  // has.
  auto load = load_plugins_once(std::string(QM_GGML_CACHED_DIR) + "/cpu");
  ASSERT_THAT(load.problems, IsEmpty());
  auto raw_devices = list_ggml_devices();
  ASSERT_FALSE(raw_devices.empty());
  auto classified = classify_gpu(raw_devices);
  ASSERT_TRUE(classified.cpu);
  EXPECT_EQ(classified.cpu->id, "CPU");
  EXPECT_EQ(classified.cpu->backend, "cpu");
  EXPECT_EQ(classified.cpu->gpu_ordinal, std::nullopt);
  EXPECT_THAT(classified.gpus, IsEmpty());
  // Model size 0 needs 300 MB. With no GPUs the CPU is chosen outright, not pending.
  auto choice = choose_device({DevicePreference::automatic(), *classified.cpu, classified.gpus, {}, 0, std::nullopt});
  EXPECT_EQ(choice.device, *classified.cpu);
  EXPECT_EQ(choice.why, "no usable GPU was found");
  EXPECT_FALSE(choice.pending);
}

}  // namespace
}  // namespace qm::stt
