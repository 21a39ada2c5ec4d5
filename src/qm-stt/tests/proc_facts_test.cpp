/*
 * Tests the text parsers on hand-made strings and the live readers on this process and machine,
 * checking the readers against sysinfo and against each other.
 */
#include "qm-stt/proc_facts.hpp"

#include <gtest/gtest.h>
#include <sys/sysinfo.h>

namespace qm::stt {
namespace {

TEST(ProcFacts, StatusNumbers) {
  // The number after the first line with the key. A leading +, a missing kB or an attached kB are
  // fine. A minus sign, another unit, a value over 18446744073709551615, no digits or no key all
  // give 0.
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"Name:\tx\nVmRSS:  123456 kB\n", 123456},
      {"VmRSS:\t    42 kB\r\nVmRSS: 7 kB\n", 42},  // the first line with the key
      {"VmRSS: +5 kB", 5},
      {"VmRSS: 5", 5},
      {"VmRSS: 5kB", 5},
      {"VmRSS: -5 kB", 0},
      {"VmRSS: 5 MB", 0},
      {"VmRSS: 18446744073709551615 kB", 18446744073709551615u},
      {"VmRSS: 18446744073709551616 kB", 0},
      {"VmRSS: kB", 0},
      {"VmHWM: 9 kB\n", 0},
      {"", 0},
  };
  for (const auto& [text, kb] : cases) EXPECT_EQ(status_kb_in(text, "VmRSS:"), kb) << text;
}

TEST(ProcFacts, CpuName) {
  // The first model name line with a colon wins, with trailing spaces trimmed.
  EXPECT_EQ(cpu_name_in("processor\t: 0\nmodel name\t: AMD EPYC 7B13  \nmodel name : other\n"), "AMD EPYC 7B13");
  EXPECT_EQ(cpu_name_in("model name without colon\nmodel name: Second\r\n"), "Second");
  EXPECT_EQ(cpu_name_in("processor : 0\n"), "unknown CPU");
  EXPECT_EQ(cpu_name_in(""), "unknown CPU");
}

TEST(ProcFacts, CpuVariantFromMaps) {
  const char* maps =
      "7f00-7f01 r-xp 00000000 08:01 1 /usr/lib/libggml-base.so.0\n"
      "7f01-7f02 r--p 00000000 08:01 2 /opt/q/ggml/cpu/libggml-cpu-skylakex.so (deleted)\n"
      "7f02-7f03 r-xp 00000000 08:01 3 /opt/q/ggml/cpu/libggml-cpu-haswell.so\n"
      "7f03-7f04 r-xp 00000000 08:01 4 /opt/q/ggml/cpu/libggml-cpu-zen4.so\n";
  // skylakex, mapped r--p and marked (deleted), is passed over, and haswell comes before zen4.
  EXPECT_EQ(cpu_variant_in(maps), "haswell");
  // A library without a variant suffix gives nullopt.
  EXPECT_EQ(cpu_variant_in("7f00-7f01 r-xp 0 0:0 1 /usr/lib/libggml-cpu.so\n[heap]\n"), std::nullopt);
  EXPECT_EQ(cpu_variant_in(""), std::nullopt);
}

TEST(ProcFacts, ThisProcessAndMachine) {
  std::uint64_t rss = read_vm_rss();
  std::uint64_t hwm = read_vm_hwm();
  EXPECT_GT(rss, 0u);
  EXPECT_GE(hwm, rss);

  struct sysinfo info {};
  ASSERT_EQ(::sysinfo(&info), 0);
  // totalram counts units of mem_unit bytes; shifting the byte count right by 20 gives whole MiB.
  std::uint64_t total_mib = (static_cast<std::uint64_t>(info.totalram) * info.mem_unit) >> 20;
  EXPECT_EQ(read_ram_mb(), total_mib);

  std::string name = read_cpu_name();
  EXPECT_FALSE(name.empty());
  // The name holds no NUL byte.
  EXPECT_EQ(name, std::string(name.c_str()));
}

}  // namespace
}  // namespace qm::stt
