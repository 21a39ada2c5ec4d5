// The range table: one warning per corrected key, in table order, with the exact texts; values at
// the bounds pass untouched.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "qm-config/settings_file.hpp"

namespace qm::config {
namespace {

// Sets each validated key just past one of its bounds. Some keys take a default rather than the
// nearest bound: http_port 0 becomes 7423, hub.port 80 becomes 7425 and max_budget_usd 2500
// becomes 5. The mode trusted falls back to ask.
Settings every_key_out_of_range() {
  Settings s;
  s.terminal.font_size = 5.5f;
  s.terminal.line_height = 0.7f;
  s.terminal.scrollback = 200001;
  s.overlay.width_percent = 101;
  s.overlay.release_after_secs = 4000;
  s.overlay.height_percent = 29;
  s.dictation.keep_audio_count = 9;
  s.dictation.max_minutes = 721;
  s.dictation.preview_seconds = 1;
  s.dictation.preview_max_lines = 0;
  s.dictation.preview_font_px = 23;
  s.dictation.http_port = 0;
  s.stt.idle_secs = 1801;
  s.stt.threads = 257;
  s.agents.approval_timeout_secs = 9;
  s.agents.trusted_minutes = 0;
  s.agents.mode = AgentMode::trusted;
  // Both "ploverd" entries go, yet only one warning is given, and "core" and "git" keep their
  // order.
  s.agents.kelvane.toolsets = {"core", "ploverd", "git", "ploverd"};
  s.agents.kelvane.grant_days = 366;
  s.hub.port = 80;
  s.hub.limits.messages_per_minute = 601;
  s.hub.limits.pair_attempts_per_hour = 0;
  s.hub.limits.concurrent_conversations = 33;
  s.hub.limits.approval_expiry_secs = 29;
  s.hub.limits.max_attachment_mib = 101;
  s.hub.claude.max_turns = 0;
  s.hub.claude.max_budget_usd = 2500;
  s.hub.claude.idle_minutes = 241;
  s.orb.margin = 401;
  return s;
}

TEST(SettingsValidate, OneWarningPerCorrectedKeyInTableOrder) {
  Settings s = every_key_out_of_range();
  auto warnings = validate_settings(s);
  // The warnings follow the validator's table, which differs from the field order: in overlay it
  // gives width, then release_after_secs, then height.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "terminal.font_size 5.5 is out of range; using 6",
                          "terminal.line_height 0.7 is out of range; using 0.8",
                          "terminal.scrollback 200001 is out of range; using 200000",
                          "overlay.width_percent 101 is out of range; using 100",
                          "overlay.release_after_secs 4000 is out of range; using 3600",
                          "overlay.height_percent 29 is out of range; using 30",
                          "dictation.keep_audio_count 9 is out of range; using 10",
                          "dictation.max_minutes 721 is out of range; using 720",
                          "dictation.preview_seconds 1 is out of range; using 2",
                          "dictation.preview_max_lines 0 is out of range; using 1",
                          "dictation.preview_font_px 23 is out of range; using 22",
                          "dictation.http_port 0 is out of range; using 7423",
                          "stt.idle_secs 1801 is out of range; using 1800",
                          "stt.threads 257 is out of range; using 256",
                          "agents.approval_timeout_secs 9 is out of range; using 10",
                          "agents.trusted_minutes 0 is out of range; using 1",
                          "agents.mode trusted is out of range; using ask",
                          "agents.kelvane.toolsets includes ploverd is out of range; using without ploverd",
                          "agents.kelvane.grant_days 366 is out of range; using 365",
                          "hub.port 80 is out of range; using 7425",
                          "hub.limits.messages_per_minute 601 is out of range; using 600",
                          "hub.limits.pair_attempts_per_hour 0 is out of range; using 1",
                          "hub.limits.concurrent_conversations 33 is out of range; using 32",
                          "hub.limits.approval_expiry_secs 29 is out of range; using 30",
                          "hub.limits.max_attachment_mib 101 is out of range; using 100",
                          "hub.claude.max_turns 0 is out of range; using 1",
                          "hub.claude.max_budget_usd 2500 is out of range; using 5",
                          "hub.claude.idle_minutes 241 is out of range; using 240",
                          "orb.margin 401 is out of range; using 400",
                      }));
  EXPECT_EQ(s.terminal.font_size, 6.0f);
  EXPECT_EQ(s.terminal.line_height, 0.8f);
  EXPECT_EQ(s.dictation.http_port, 7423);
  EXPECT_EQ(s.agents.mode, AgentMode::ask);
  EXPECT_EQ(s.agents.kelvane.toolsets, (std::vector<std::string>{"core", "git"}));
  EXPECT_EQ(s.hub.port, 7425);
  EXPECT_EQ(s.hub.claude.max_budget_usd, 5.0);
  EXPECT_EQ(s.orb.margin, 400);

  // The corrected record is in range: a second pass changes nothing.
  Settings corrected = s;
  EXPECT_TRUE(validate_settings(s).empty());
  EXPECT_EQ(s, corrected);
}

// Infinity clamps to the upper bound (48) and -5 clamps to the lower bound (0). NaN takes a fixed
// value per key: 1 for line_height and 5 for max_budget_usd. Port 1023, one below 1024, takes the
// default 7423 rather than the bound.
TEST(SettingsValidate, NotANumberAndTheOtherSide) {
  Settings s;
  s.terminal.font_size = std::numeric_limits<float>::infinity();
  s.terminal.line_height = std::numeric_limits<float>::quiet_NaN();
  s.dictation.http_port = 1023;
  s.hub.claude.max_budget_usd = std::numeric_limits<double>::quiet_NaN();
  s.orb.margin = -5;
  EXPECT_EQ(validate_settings(s), (std::vector<std::string>{
                                      "terminal.font_size inf is out of range; using 48",
                                      "terminal.line_height NaN is out of range; using 1",
                                      "dictation.http_port 1023 is out of range; using 7423",
                                      "hub.claude.max_budget_usd NaN is out of range; using 5",
                                      "orb.margin -5 is out of range; using 0",
                                  }));
  EXPECT_EQ(s.terminal.line_height, 1.0f);
  EXPECT_EQ(s.hub.claude.max_budget_usd, 5.0);

  // For font_size, NaN gives 13 where infinity gave 48. A budget of -1 gives 5, not the lower
  // bound 0, which passes in the bounds test.
  Settings n;
  n.terminal.font_size = std::numeric_limits<float>::quiet_NaN();
  n.hub.claude.max_budget_usd = -1;
  n.terminal.line_height = 0.80000001f;  // the same float as 0.8
  EXPECT_EQ(validate_settings(n), (std::vector<std::string>{
                                      "terminal.font_size NaN is out of range; using 13",
                                      "hub.claude.max_budget_usd -1 is out of range; using 5",
                                  }));
}

TEST(SettingsValidate, ValuesAtTheBoundsPass) {
  Settings low;
  low.terminal.font_size = 6;
  low.terminal.line_height = 0.8f;
  low.terminal.scrollback = 0;
  low.overlay.width_percent = 30;
  low.overlay.release_after_secs = 0;
  low.overlay.height_percent = 30;
  low.dictation.keep_audio_count = 10;
  low.dictation.max_minutes = 1;
  low.dictation.preview_seconds = 2;
  low.dictation.preview_max_lines = 1;
  low.dictation.preview_font_px = 10;
  low.dictation.http_port = 1024;
  low.stt.idle_secs = 0;
  low.stt.threads = 0;
  low.agents.approval_timeout_secs = 10;
  low.agents.trusted_minutes = 1;
  low.agents.mode = AgentMode::watch;
  low.agents.kelvane.toolsets = {};
  low.agents.kelvane.grant_days = 1;
  low.hub.port = 1024;
  // In order: messages_per_minute, pair_attempts_per_hour, concurrent_conversations,
  // approval_expiry_secs, max_attachment_mib. 30 is the lower bound for approval expiry, which
  // matches the 29 to 30 warning above.
  low.hub.limits = {1, 1, 1, 30, 1};
  low.hub.claude.max_turns = 1;
  low.hub.claude.max_budget_usd = 0;
  low.hub.claude.idle_minutes = 1;
  low.orb.margin = 0;

  Settings high;
  high.terminal.font_size = 48;
  high.terminal.line_height = 2.5f;
  high.terminal.scrollback = 200000;
  high.overlay.width_percent = 100;
  high.overlay.release_after_secs = 3600;
  high.overlay.height_percent = 100;
  high.dictation.keep_audio_count = 100;
  high.dictation.max_minutes = 720;
  high.dictation.preview_seconds = 10;
  high.dictation.preview_max_lines = 10;
  high.dictation.preview_font_px = 22;
  high.dictation.http_port = 65535;
  high.stt.idle_secs = 1800;
  high.stt.threads = 256;
  high.agents.approval_timeout_secs = 900;
  high.agents.trusted_minutes = 120;
  high.agents.mode = AgentMode::ask;
  // Only exact "ploverd" entries are removed: case or whitespace variants and the duplicate "core"
  // are left in place without a warning.
  high.agents.kelvane.toolsets = {"Ploverd", " ploverd", "ploverd ", "core", "core"};  // only the exact entry goes
  high.agents.kelvane.grant_days = 365;
  high.hub.port = 65535;
  high.hub.limits = {600, 60, 32, 3600, 100};
  high.hub.claude.max_turns = 200;
  high.hub.claude.max_budget_usd = 1000;
  high.hub.claude.idle_minutes = 240;
  high.orb.margin = 400;

  // Each record is copied into s, so every pass validates its own copy and can be compared against
  // its own before.
  for (Settings s : {Settings{}, low, high}) {
    Settings before = s;
    EXPECT_TRUE(validate_settings(s).empty());
    EXPECT_EQ(s, before);
  }
}

// Appends a message in the form "<key> <old> is out of range; using <new>" only when the last
// argument says the value changed.
TEST(SettingsValidate, PushRangeWarningOnlyWhenChanged) {
  std::vector<SettingsWarning> w;
  push_range_warning(w, "a.b", "1", "2", false);
  EXPECT_TRUE(w.empty());
  push_range_warning(w, "a.b", "1", "2", true);
  EXPECT_EQ(w, std::vector<std::string>{"a.b 1 is out of range; using 2"});
}

}  // namespace
}  // namespace qm::config
