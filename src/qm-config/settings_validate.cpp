// The range table: values their type allows but the application does not are corrected here, after
// reading, each with one warning. The order of the checks is the order of the warnings.

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "qm-config/settings_file.hpp"

#include "qm-base/message_text.hpp"

namespace qm::config {

// Appends a warning only when changed is true, so callers can pass a comparison result directly
// and in-range values stay silent. Example: overlay.width_percent 20 clamped to 30 gives
// "overlay.width_percent 20 is out of range; using 30".
void push_range_warning(std::vector<SettingsWarning>& warnings, std::string_view key, std::string_view found,
                        std::string_view used, bool changed) {
  if (changed) warnings.push_back(fmt::format("{} {} is out of range; using {}", key, found, used));
}

namespace {

// Floats and doubles go through plain_float_text. These exact-match overloads win over the
// template for them, and the template formats every other type with fmt's default.
std::string text_of(float x) { return base::plain_float_text(x); }
std::string text_of(double x) { return base::plain_float_text(x); }
template <class T>
std::string text_of(T n) {
  return fmt::format("{}", n);
}

// Collects warnings in call order while correcting fields in place; validate_settings moves them
// out at the end.
struct Checker {
  std::vector<SettingsWarning> warnings;

  template <class T>
  void set(std::string_view key, T& value, T corrected) {
    // Compares before overwriting so that a warning appears only for a real change; the assignment
    // runs either way.
    bool changed = !(value == corrected);
    push_range_warning(warnings, key, text_of(value), text_of(corrected), changed);
    value = corrected;
  }

  // std::clamp needs lo not above hi. Call sites give T explicitly so that literal bounds convert
  // to the field's type.
  template <class T>
  void clamp(std::string_view key, T& value, T lo, T hi) {
    set(key, value, std::clamp(value, lo, hi));
  }

  // A float out of range goes to the nearest bound; one that is not a number to `nan_value`.
  template <class F>
  void clamp_float(std::string_view key, F& value, F lo, F hi, F nan_value) {
    // Checked first because std::clamp leaves a NaN unchanged, since every comparison with it is
    // false; without this check the field would stay NaN.
    if (std::isnan(value)) {
      push_range_warning(warnings, key, "NaN", text_of(nan_value), true);
      value = nan_value;
      return;
    }
    clamp(key, value, lo, hi);
  }

  // A port of 1023 or below becomes the default port.
  void port(std::string_view key, std::uint16_t& value, std::uint16_t fallback) {
    // Every fallback passed here is above 1023, so a replaced port always warns. For example, 80
    // for dictation.http_port becomes 7423, while 1024 and up are kept.
    if (value <= 1023) set(key, value, fallback);
  }
};

}  // namespace

std::vector<SettingsWarning> validate_settings(Settings& s) {
  Checker c;
  c.clamp_float("terminal.font_size", s.terminal.font_size, 6.0f, 48.0f, 13.0f);
  c.clamp_float("terminal.line_height", s.terminal.line_height, 0.8f, 2.5f, 1.0f);
  c.clamp<std::uint64_t>("terminal.scrollback", s.terminal.scrollback, 0, 200000);
  c.clamp<std::uint32_t>("overlay.width_percent", s.overlay.width_percent, 30, 100);
  c.clamp<std::uint64_t>("overlay.release_after_secs", s.overlay.release_after_secs, 0, 3600);
  c.clamp<std::uint32_t>("overlay.height_percent", s.overlay.height_percent, 30, 100);
  c.clamp<std::uint32_t>("dictation.keep_audio_count", s.dictation.keep_audio_count, 10, 100);
  c.clamp<std::uint32_t>("dictation.max_minutes", s.dictation.max_minutes, 1, 720);
  c.clamp<std::uint32_t>("dictation.preview_seconds", s.dictation.preview_seconds, 2, 10);
  c.clamp<std::uint32_t>("dictation.preview_max_lines", s.dictation.preview_max_lines, 1, 10);
  c.clamp<std::uint32_t>("dictation.preview_font_px", s.dictation.preview_font_px, 10, 22);
  c.port("dictation.http_port", s.dictation.http_port, 7423);
  c.clamp<std::uint64_t>("stt.idle_secs", s.stt.idle_secs, 0, 1800);
  c.clamp<std::uint32_t>("stt.threads", s.stt.threads, 0, 256);
  c.clamp<std::uint64_t>("agents.approval_timeout_secs", s.agents.approval_timeout_secs, 10, 900);
  c.clamp<std::uint32_t>("agents.trusted_minutes", s.agents.trusted_minutes, 1, 120);
  // This mode never survives validation: it is switched to ask, with a warning, each time
  // validation runs.
  if (s.agents.mode == AgentMode::trusted) {
    push_range_warning(c.warnings, "agents.mode", "trusted", "ask", true);
    s.agents.mode = AgentMode::ask;
  }
  {
    auto& toolsets = s.agents.kelvane.toolsets;
    // std::erase removes every matching entry and returns how many it removed, so one warning
    // covers any number of duplicates.
    auto removed = std::erase(toolsets, std::string("ploverd"));
    push_range_warning(c.warnings, "agents.kelvane.toolsets", "includes ploverd", "without ploverd", removed > 0);
  }
  c.clamp<std::uint32_t>("agents.kelvane.grant_days", s.agents.kelvane.grant_days, 1, 365);
  c.port("hub.port", s.hub.port, 7425);
  c.clamp<std::uint32_t>("hub.limits.messages_per_minute", s.hub.limits.messages_per_minute, 1, 600);
  c.clamp<std::uint32_t>("hub.limits.pair_attempts_per_hour", s.hub.limits.pair_attempts_per_hour, 1, 60);
  c.clamp<std::uint32_t>("hub.limits.concurrent_conversations", s.hub.limits.concurrent_conversations, 1, 32);
  c.clamp<std::uint64_t>("hub.limits.approval_expiry_secs", s.hub.limits.approval_expiry_secs, 30, 3600);
  c.clamp<std::uint32_t>("hub.limits.max_attachment_mib", s.hub.limits.max_attachment_mib, 1, 100);
  c.clamp<std::uint32_t>("hub.claude.max_turns", s.hub.claude.max_turns, 1, 200);
  {
    double& budget = s.hub.claude.max_budget_usd;
    // Handled by hand because NaN, values below 0 and values above 1000 all fall back to 5.0
    // rather than to the nearest bound: 1500 becomes 5.0, not 1000.
    if (std::isnan(budget) || budget < 0 || budget > 1000) c.set("hub.claude.max_budget_usd", budget, 5.0);
  }
  c.clamp<std::uint32_t>("hub.claude.idle_minutes", s.hub.claude.idle_minutes, 1, 240);
  c.clamp<std::int32_t>("orb.margin", s.orb.margin, 0, 400);
  return std::move(c.warnings);
}

}  // namespace qm::config
