// Floats in warnings, reading errors and the written file are shown by their shortest digits in plain
// notation, also where those digits need zeros after them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qm-config/settings_file.hpp"
#include "settings_test_util.hpp"

namespace qm::config {
namespace {

using testing::read_error;
using testing::value;

TEST(SettingsFloatText, LargeValuesShowTheirShortestDigitsNotTheirExactValue) {
  // 3e10 as a 32-bit float is exactly 30000001024, 1e23 as a double 99999999999999991611392.
  Settings s;
  s.terminal.font_size = 3e10f;
  s.terminal.line_height = -1e20f;
  s.hub.claude.max_budget_usd = 1e23;
  EXPECT_EQ(validate_settings(s), (std::vector<std::string>{
                                      "terminal.font_size 30000000000 is out of range; using 48",
                                      "terminal.line_height -100000000000000000000 is out of range; using 0.8",
                                      "hub.claude.max_budget_usd 100000000000000000000000 is out of range; using 5",
                                  }));

  EXPECT_EQ(read_error("[overlay]\nwidth_percent = 1e23"),
            "invalid type: floating point `100000000000000000000000.0`, expected u32");
  EXPECT_EQ(read_error("[stt]\nthreads = 3.5e-9"), "invalid type: floating point `0.0000000035`, expected u32");

  // Written: the double's shortest digits; an f32 is widened first, so its exact value is those digits.
  EXPECT_EQ(toml_float_text(1e23), "100000000000000000000000.0");
  EXPECT_EQ(toml_float_text(-4.5e15), "-4500000000000000.0");
  EXPECT_EQ(toml_float_text(static_cast<double>(3e10f)), "30000001024.0");
  for (double x : {1e23, 1e22, 3e25, -4.5e15, 0.000123, 123.456}) {
    EXPECT_EQ(value(toml_float_text(x)).as_float(), x) << toml_float_text(x);
  }
}

}  // namespace
}  // namespace qm::config
