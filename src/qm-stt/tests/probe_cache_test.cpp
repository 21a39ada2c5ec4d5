// The probe cache file: what loads, what counts as missing or stale, the exact bytes written, and
// the data directory that must be ours.
#include "qm-stt/probe_cache.hpp"

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "log_capture.hpp"
#include "test_support.hpp"

namespace qm::stt {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Fills every part of the cache: a CPU without a GPU ordinal, a GPU with ordinal 0, one ignored
// device, one verdict whose second calibration entry failed, and one bad device. kGolden is
// exactly what saving it writes, and loading that file must give an equal cache.
Cache sample_cache() {
  Cache c = new_cache("0123456789abcdef", {"app:0.1.0", "kernel:6.1"});
  c.devices = {{"CPU", "Test CPU", "cpu", DeviceKind::cpu, 0, 0, std::nullopt},
               {"Vulkan0", "Radeon", "vulkan", DeviceKind::gpu, 7000, 8192, 0}};
  c.ignored = {"Vulkan1 (llvmpipe) is a software renderer, the CPU in disguise"};
  c.verdicts = {{"base.en",
                 {{"CPU", "Test CPU", DeviceKind::cpu, 1000, 1200, "base.en", std::nullopt},
                  {"Vulkan0", "Radeon", DeviceKind::gpu, 0, 0, "base.en", "it broke"}},
                 {"CPU", "the CPU runs"},
                 1700000000}};
  c.bad = {{"Vulkan0", "Radeon", "it broke"}};
  return c;
}

// The byte-exact file has a two-space indent and keys in a fixed order, writes null for absent
// optionals, and has no newline after the last brace. Tests change single substrings of it to make
// bad or stale files.
const char* const kGolden = R"({
  "version": 1,
  "fingerprint": "0123456789abcdef",
  "parts": [
    "app:0.1.0",
    "kernel:6.1"
  ],
  "app": "0.1.0",
  "devices": [
    {
      "id": "CPU",
      "name": "Test CPU",
      "backend": "cpu",
      "kind": "cpu",
      "memory_free_mb": 0,
      "memory_total_mb": 0,
      "gpu_ordinal": null
    },
    {
      "id": "Vulkan0",
      "name": "Radeon",
      "backend": "vulkan",
      "kind": "gpu",
      "memory_free_mb": 7000,
      "memory_total_mb": 8192,
      "gpu_ordinal": 0
    }
  ],
  "ignored": [
    "Vulkan1 (llvmpipe) is a software renderer, the CPU in disguise"
  ],
  "verdicts": [
    {
      "model_id": "base.en",
      "calibration": [
        {
          "device": "CPU",
          "name": "Test CPU",
          "kind": "cpu",
          "ms": 1000,
          "warmup_ms": 1200,
          "model_id": "base.en",
          "error": null
        },
        {
          "device": "Vulkan0",
          "name": "Radeon",
          "kind": "gpu",
          "ms": 0,
          "warmup_ms": 0,
          "model_id": "base.en",
          "error": "it broke"
        }
      ],
      "verdict": {
        "device": "CPU",
        "why": "the CPU runs"
      },
      "at": 1700000000
    }
  ],
  "bad": [
    {
      "device": "Vulkan0",
      "name": "Radeon",
      "reason": "it broke"
    }
  ]
})";

// Each test gets its own temporary directory; data names a subdirectory that does not exist until
// plant or a save makes it.
class ProbeCache : public ::testing::Test {
 protected:
  ::qm::testing::TempDir tmp;
  std::string data = tmp / "data";
  std::string file() const { return data + "/gpu-probe.json"; }
  void plant(const std::string& text) {
    fs::create_directories(data);
    // replace sets the mode to exactly 0700 whatever the umask, so the directory passes the checks
    // that turn away directories not ours.
    fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
    ::qm::testing::write_file(file(), text, 0600);
  }
};

TEST_F(ProbeCache, WritesTheGoldenBytesAndReadsThemBack) {
  Cache c = sample_cache();
  c.version = 7;  // always written as 1
  ASSERT_TRUE(save_probe_cache(data, c).has_value());
  EXPECT_EQ(::qm::testing::read_file(file()), kGolden);
  // The save also creates data, which did not exist before, and makes it private.
  EXPECT_EQ(::qm::testing::file_mode(data), 0700);

  // An empty cache still writes every list key, each as [] on its own line.
  auto empty = encode_probe_cache(new_cache("f", {}));
  EXPECT_THAT(empty, HasSubstr("\"parts\": [],\n"));
  EXPECT_THAT(empty, HasSubstr("\"bad\": []\n}"));
  EXPECT_FALSE(empty.ends_with("\n"));

  auto loaded = load_probe_cache(data, "0123456789abcdef");
  ASSERT_TRUE(std::holds_alternative<cache_load::Loaded>(loaded));
  // Compared with a fresh sample_cache rather than with c, whose version is 7 while the file says
  // 1.
  EXPECT_EQ(std::get<cache_load::Loaded>(loaded).cache, sample_cache());
}

TEST_F(ProbeCache, WhatLoadsAndWhatDoesNot) {
  const std::string golden = kGolden;
  // Swaps only the first occurrence. from must occur in the golden text, or find returns npos and
  // replace throws. The first 0123456789abcdef is the fingerprint.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = golden;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // The order must match the alternatives of load_probe_cache's result (Missing, Stale, Loaded),
  // because the loop compares index() with these values.
  enum Outcome { missing, stale, loaded };
  struct Case {
    const char* what;
    std::string text;
    Outcome outcome;
  } cases[] = {
      {"as written", golden, loaded},
      {"version 2", replaced("\"version\": 1", "\"version\": 2"), missing},
      {"no devices or ignored", R"({"version": 1, "fingerprint": "0123456789abcdef", "parts": [], "app": "0.1.0",
          "verdicts": [], "bad": []})", loaded},
      {"an extra key", replaced("\"app\": \"0.1.0\",", "\"app\": \"0.1.0\", \"later\": {\"x\": [1]},"), loaded},
      {"a repeated key", replaced("\"app\": \"0.1.0\",", "\"app\": \"0.1.0\", \"app\": \"0.1.0\","), missing},
      {"a repeated key inside", replaced("\"reason\": \"it broke\"", "\"reason\": \"a\", \"reason\": \"b\""), missing},
      {"a wrong type", replaced("\"version\": 1", "\"version\": \"1\""), missing},
      {"a wrong kind", replaced("\"kind\": \"cpu\"", "\"kind\": \"tpu\""), missing},
      {"no verdicts", replaced("\"verdicts\"", "\"verdict_list\""), missing},
      {"no at", replaced("\"at\": 1700000000", "\"when\": 1"), missing},
      {"not JSON", "{", missing},
      {"not UTF-8", replaced("Test CPU", "Test \xff CPU"), missing},
      {"another fingerprint", replaced("0123456789abcdef", "fedcba9876543210"), stale},
  };
  // Every case overwrites the same file. A version other than 1, a repeated key at any depth, a
  // wrong type or kind, a missing required key, or text that is not JSON or not UTF-8 reads as
  // Missing. Unknown keys and absent devices and ignored lists still load, and only another
  // fingerprint reads as Stale.
  for (const auto& c : cases) {
    plant(c.text);
    auto got = load_probe_cache(data, "0123456789abcdef");
    EXPECT_EQ(static_cast<int>(got.index()), static_cast<int>(c.outcome)) << c.what;
  }

  // A stale file hands on its parts.
  plant(replaced("0123456789abcdef", "fedcba9876543210"));
  auto stale_load = load_probe_cache(data, "0123456789abcdef");
  ASSERT_TRUE(std::holds_alternative<cache_load::Stale>(stale_load));
  // Stale carries the parts stored in the file, app:0.1.0 and kernel:6.1.
  EXPECT_EQ(std::get<cache_load::Stale>(stale_load).parts, (std::vector<std::string>{"app:0.1.0", "kernel:6.1"}));

  // An extra key is not written back.
  plant(replaced("\"app\": \"0.1.0\",", "\"app\": \"0.1.0\", \"later\": true,"));
  auto extra = load_probe_cache(data, "0123456789abcdef");
  ASSERT_TRUE(std::holds_alternative<cache_load::Loaded>(extra));
  ASSERT_TRUE(save_probe_cache(data, std::get<cache_load::Loaded>(extra).cache).has_value());
  // The unknown later key is dropped on load, so writing the cache back gives the golden bytes
  // exactly.
  EXPECT_EQ(::qm::testing::read_file(file()), kGolden);

  // Optional members may be absent.
  plant(R"({"version": 1, "fingerprint": "f", "parts": [], "app": "0.1.0", "devices": [{"id": "CPU", "name": "c",
      "backend": "cpu", "kind": "cpu", "memory_free_mb": 0, "memory_total_mb": 0}], "verdicts": [{"model_id": "m",
      "calibration": [{"device": "CPU", "name": "c", "kind": "cpu", "ms": 1, "warmup_ms": 1, "model_id": "m"}],
      "verdict": {"device": "CPU", "why": "w"}, "at": 0}], "bad": []})");
  auto lenient = load_probe_cache(data, "f");
  ASSERT_TRUE(std::holds_alternative<cache_load::Loaded>(lenient));
  // gpu_ordinal and a calibration entry's error may be left out; the ordinal then reads as
  // nullopt.
  EXPECT_EQ(std::get<cache_load::Loaded>(lenient).cache.devices[0].gpu_ordinal, std::nullopt);

  // A version-2 file is replaced by a version-1 one at the next save.
  plant(replaced("\"version\": 1", "\"version\": 2"));
  // A newer version counts as Missing, not Stale, and the next save overwrites it with version 1.
  ASSERT_TRUE(std::holds_alternative<cache_load::Missing>(load_probe_cache(data, "0123456789abcdef")));
  ASSERT_TRUE(save_probe_cache(data, sample_cache()).has_value());
  EXPECT_EQ(::qm::testing::read_file(file()), kGolden);
}

TEST_F(ProbeCache, AMissingDataDirectoryIsCreated) {
  // Neither a nor b exists yet.
  std::string deep = tmp / "a/b/quellmark";
  EXPECT_TRUE(std::holds_alternative<cache_load::Missing>(load_probe_cache(deep, "f")));
  ASSERT_TRUE(save_probe_cache(deep, new_cache("f", {})).has_value());
  EXPECT_EQ(::qm::testing::file_mode(deep), 0700);
  // Every directory the save creates is 0700, not only the last one.
  EXPECT_EQ(::qm::testing::file_mode(tmp / "a"), 0700);
  EXPECT_EQ(::qm::testing::file_mode(deep + "/gpu-probe.json"), 0600);
  EXPECT_TRUE(std::holds_alternative<cache_load::Loaded>(load_probe_cache(deep, "f")));
}

// Marking a device bad removes each verdict that chose it and records the device once. Here
// verdicts a and c chose Vulkan0, so only b survives. The second call keeps the reason first but
// still drops the new verdict d, and a new id, CUDA0, adds a second entry.
TEST(ProbeCacheTable, MarkBadKeepsTheFirstReasonAndDropsVerdicts) {
  Cache c = new_cache("f", {});
  c.verdicts = {{"a", {}, {"Vulkan0", "fast"}, 1}, {"b", {}, {"CPU", "cpu"}, 2}, {"c", {}, {"Vulkan0", "x"}, 3}};
  mark_bad(c, "Vulkan0", "Radeon", "first");
  ASSERT_EQ(c.verdicts.size(), 1u);
  EXPECT_EQ(c.verdicts[0].model_id, "b");
  c.verdicts.push_back({"d", {}, {"Vulkan0", "again"}, 4});
  mark_bad(c, "Vulkan0", "Radeon", "second");
  EXPECT_EQ(c.bad, (std::vector<BadDevice>{{"Vulkan0", "Radeon", "first"}}));
  ASSERT_EQ(c.verdicts.size(), 1u);
  mark_bad(c, "CUDA0", "RTX", "third");
  EXPECT_EQ(c.bad.size(), 2u);
}

// There are three ways a saved directory stops being ours: another owner, write access for all, or
// a symlink in its place. Each must make loads Missing and saves fail, with one warning per
// directory.
TEST_F(ProbeCache, ADirectoryThatIsNotOursIsNotUsed) {
  LogCapture log;
  struct Case {
    const char* what;
    std::function<void(const std::string&)> spoil;
  } cases[] = {
      {"owned by nobody", [](const std::string& d) { ASSERT_EQ(::chown(d.c_str(), ::qm::testing::kNobody, 0), 0); }},
      {"open to all", [](const std::string& d) { ASSERT_EQ(::chmod(d.c_str(), 0777), 0); }},
      {"a link", [](const std::string& d) {
         // The real directory moves aside with its contents, minus the cache file, and a symlink
         // to it takes the old path.
         fs::remove(d + "/gpu-probe.json");
         fs::rename(d, d + ".real");
         fs::create_directory_symlink(d + ".real", d);
       }},
  };
  // Each case gets a fresh directory, so each gets its own warning.
  int n = 0;
  for (const auto& c : cases) {
    std::string dir = tmp / ("dir" + std::to_string(n++));
    // The directory starts valid, with a saved file, so only the spoil step can explain what
    // follows.
    ASSERT_TRUE(save_probe_cache(dir, new_cache("f", {})).has_value());
    c.spoil(dir);
    EXPECT_TRUE(std::holds_alternative<cache_load::Missing>(load_probe_cache(dir, "f"))) << c.what;
    // There are two loads and a save per directory, yet the check below expects only three
    // warnings in all.
    EXPECT_TRUE(std::holds_alternative<cache_load::Missing>(load_probe_cache(dir, "f"))) << c.what;
    EXPECT_FALSE(save_probe_cache(dir, new_cache("f", {})).has_value()) << c.what;
  }
  // Said once per directory, at warn level.
  auto said = log.messages(LogLevel::warn);
  ASSERT_EQ(said.size(), 3u);
  for (const auto& line : said) {
    EXPECT_TRUE(line.starts_with("not using the probe cache: ")) << line;
    EXPECT_TRUE(line.ends_with("; running without it")) << line;
  }
}

// A data directory another program made readable to others (0755), or open to all behind the
// sticky bit, is ours: it is made private and the verdicts are kept, with nothing to warn about.
TEST_F(ProbeCache, AnOwnDirectoryWithALooseModeIsTightened) {
  LogCapture log;
  for (mode_t loose : {0755, 0750, 01777}) {
    std::string dir = tmp / fmt::format("loose{:o}", loose);
    fs::create_directories(dir);
    // chmod sets the mode exactly, which create_directories under the umask would not.
    ASSERT_EQ(::chmod(dir.c_str(), loose), 0);
    ASSERT_TRUE(save_probe_cache(dir, new_cache("f", {})).has_value()) << std::oct << loose;
    EXPECT_EQ(::qm::testing::file_mode(dir), 0700) << std::oct << loose;
    // Loosened again so that the load, and not only the save, is shown to tighten it.
    ASSERT_EQ(::chmod(dir.c_str(), loose), 0);
    EXPECT_TRUE(std::holds_alternative<cache_load::Loaded>(load_probe_cache(dir, "f"))) << std::oct << loose;
    EXPECT_EQ(::qm::testing::file_mode(dir), 0700) << std::oct << loose;
  }
  EXPECT_TRUE(log.messages(LogLevel::warn).empty());
}

TEST_F(ProbeCache, TheFileIsNeverReadThroughALinkAndSavesUseAFreshTemporary) {
  ::qm::testing::write_file(tmp / "elsewhere.json", kGolden);
  // The directory itself is valid; only the file path is a link, to a good golden file elsewhere.
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_symlink(tmp / "elsewhere.json", file());
  EXPECT_TRUE(std::holds_alternative<cache_load::Missing>(load_probe_cache(data, "0123456789abcdef")));

  // A file waiting at the predictable temporary name is neither followed nor touched.
  std::string planted = data + "/.gpu-probe.json." + std::to_string(::getpid()) + ".tmp";
  ::qm::testing::write_file(planted, "planted", 0600);
  // The save must pick a temporary name other than the planted pid-based one, and must leave that
  // file's content alone.
  ASSERT_TRUE(save_probe_cache(data, sample_cache()).has_value());
  EXPECT_EQ(::qm::testing::read_file(planted), "planted");
  // The link is replaced, not written through, so elsewhere.json keeps its bytes.
  EXPECT_FALSE(fs::is_symlink(file()));
  EXPECT_EQ(::qm::testing::read_file(file()), kGolden);
  EXPECT_EQ(::qm::testing::read_file(tmp / "elsewhere.json"), kGolden);
  // Nothing else is left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(data)) ++entries;
  // Two entries, the planted file and the new cache, so no temporary is left behind.
  EXPECT_EQ(entries, 2);
}

}  // namespace
}  // namespace qm::stt
