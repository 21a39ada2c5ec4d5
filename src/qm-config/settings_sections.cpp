// The key lists of the application sections and of the top level, and their readers and writers.

#include <vector>

#include "qm-config/settings_io.hpp"
#include "qm-config/settings_record.hpp"

namespace qm::config {

namespace {

template <class R>
using Rules = std::vector<FieldRule<R>>;

const Rules<General>& general_rules() {
  static const Rules<General> rules{
      field("log_level", &General::log_level),
      field("debug_control", &General::debug_control),
      field("gpu_mode", &General::gpu_mode),
  };
  return rules;
}

const Rules<Appearance>& appearance_rules() {
  static const Rules<Appearance> rules{field("theme", &Appearance::theme)};
  return rules;
}

const Rules<Shortcuts>& shortcuts_rules() {
  static const Rules<Shortcuts> rules{
      field("dictate", &Shortcuts::dictate),
      field("overlay", &Shortcuts::overlay),
      field("dictate_to_terminal", &Shortcuts::dictate_to_terminal),
      field("dictate_and_send", &Shortcuts::dictate_and_send),
      field("agent_stop", &Shortcuts::agent_stop),
  };
  return rules;
}

const Rules<Overlay>& overlay_rules() {
  static const Rules<Overlay> rules{
      field("backend", &Overlay::backend),
      field("always_on_top", &Overlay::always_on_top),
      field("width_percent", &Overlay::width_percent),
      field("height_percent", &Overlay::height_percent),
      field("esc_hides", &Overlay::esc_hides),
      field("release_after_secs", &Overlay::release_after_secs),
  };
  return rules;
}

const Rules<TerminalSettings>& terminal_rules() {
  static const Rules<TerminalSettings> rules{
      field("font_family", &TerminalSettings::font_family),
      field("palette", &TerminalSettings::palette),
      field("font_size", &TerminalSettings::font_size),
      field("line_height", &TerminalSettings::line_height),
      usize_field("scrollback", &TerminalSettings::scrollback),
      field("shell", &TerminalSettings::shell),
      field("osc52", &TerminalSettings::osc52),
      field("cursor_shape", &TerminalSettings::cursor_shape),
      field("cursor_blink", &TerminalSettings::cursor_blink),
      field("kitty_keyboard", &TerminalSettings::kitty_keyboard),
  };
  return rules;
}

const Rules<Memory>& memory_rules() {
  static const Rules<Memory> rules{field("trim_after_close", &Memory::trim_after_close)};
  return rules;
}

const Rules<Dictation>& dictation_rules() {
  static const Rules<Dictation> rules{
      field("model", &Dictation::model),
      field("language", &Dictation::language),
      field("vocabulary", &Dictation::vocabulary),
      field("vad", &Dictation::vad),
      field("cleanup", &Dictation::cleanup),
      field("auto_paste", &Dictation::auto_paste),
      field("paste_method", &Dictation::paste_method),
      field("paste_combo", &Dictation::paste_combo),
      field("restore_clipboard", &Dictation::restore_clipboard),
      field("sound_cues", &Dictation::sound_cues),
      field("input_device_id", &Dictation::input_device_id),
      field("input_device_label", &Dictation::input_device_label),
      field("keep_audio_count", &Dictation::keep_audio_count),
      field("max_minutes", &Dictation::max_minutes),
      field("preview_enabled", &Dictation::preview_enabled),
      field("preview_seconds", &Dictation::preview_seconds),
      field("preview_max_lines", &Dictation::preview_max_lines),
      field("preview_font_px", &Dictation::preview_font_px),
      field("http_mirror", &Dictation::http_mirror),
      field("http_port", &Dictation::http_port),
  };
  return rules;
}

const Rules<Stt>& stt_rules() {
  static const Rules<Stt> rules{
      field("device", &Stt::device),
      field("idle_secs", &Stt::idle_secs),
      field("threads", &Stt::threads),
      field("notify_cpu_fallback", &Stt::notify_cpu_fallback),
  };
  return rules;
}

const Rules<Models>& models_rules() {
  static const Rules<Models> rules{field("extra_dirs", &Models::extra_dirs)};
  return rules;
}

const Rules<Orb>& orb_rules() {
  static const Rules<Orb> rules{
      field("visible", &Orb::visible),
      field("corner", &Orb::corner),
      field("margin", &Orb::margin),
      field("x", &Orb::x),
      field("y", &Orb::y),
  };
  return rules;
}

// The rule for a top-level key that has no reader and writer yet: the key is known (it keeps its
// position in the key list) but its value is skipped on reading and nothing is written for it.
template <class S>
FieldRule<Settings> pending_field(std::string_view key, S Settings::*) {
  return FieldRule<Settings>{key, nullptr, nullptr};
}

const Rules<Settings>& settings_rules() {
  static const Rules<Settings> rules{
      field("version", &Settings::version),
      record_field("general", &Settings::general, &deserialize_general, &serialize_general),
      record_field("appearance", &Settings::appearance, &deserialize_appearance, &serialize_appearance),
      record_field("shortcuts", &Settings::shortcuts, &deserialize_shortcuts, &serialize_shortcuts),
      record_field("overlay", &Settings::overlay, &deserialize_overlay, &serialize_overlay),
      record_field("terminal", &Settings::terminal, &deserialize_terminal_settings, &serialize_terminal_settings),
      record_field("memory", &Settings::memory, &deserialize_memory, &serialize_memory),
      record_field("dictation", &Settings::dictation, &deserialize_dictation, &serialize_dictation),
      record_field("stt", &Settings::stt, &deserialize_stt, &serialize_stt),
      record_field("models", &Settings::models, &deserialize_models, &serialize_models),
      record_field("orb", &Settings::orb, &deserialize_orb, &serialize_orb),
      pending_field("agents", &Settings::agents),
      pending_field("hub", &Settings::hub),
      pending_field("profiles", &Settings::profiles),
  };
  return rules;
}

template <class R>
std::span<const FieldRule<R>> span_of(const Rules<R>& rules) {
  return {rules.data(), rules.size()};
}

}  // namespace

ReadResult<General> deserialize_general(const TomlValue& v) {
  return read_record(v, "General", span_of(general_rules()));
}
ReadResult<Appearance> deserialize_appearance(const TomlValue& v) {
  return read_record(v, "Appearance", span_of(appearance_rules()));
}
ReadResult<Shortcuts> deserialize_shortcuts(const TomlValue& v) {
  return read_record(v, "Shortcuts", span_of(shortcuts_rules()));
}
ReadResult<Overlay> deserialize_overlay(const TomlValue& v) {
  return read_record(v, "Overlay", span_of(overlay_rules()));
}
ReadResult<TerminalSettings> deserialize_terminal_settings(const TomlValue& v) {
  return read_record(v, "TerminalSettings", span_of(terminal_rules()));
}
ReadResult<Memory> deserialize_memory(const TomlValue& v) { return read_record(v, "Memory", span_of(memory_rules())); }
ReadResult<Dictation> deserialize_dictation(const TomlValue& v) {
  return read_record(v, "Dictation", span_of(dictation_rules()));
}
ReadResult<Stt> deserialize_stt(const TomlValue& v) { return read_record(v, "Stt", span_of(stt_rules())); }
ReadResult<Models> deserialize_models(const TomlValue& v) { return read_record(v, "Models", span_of(models_rules())); }
ReadResult<Orb> deserialize_orb(const TomlValue& v) { return read_record(v, "Orb", span_of(orb_rules())); }

ReadResult<Settings> deserialize_settings(const TomlValue& root) {
  return read_record(root, "Settings", span_of(settings_rules()));
}

std::expected<TomlValue, std::string> serialize_general(const General& r) {
  return write_record(r, span_of(general_rules()));
}
std::expected<TomlValue, std::string> serialize_appearance(const Appearance& r) {
  return write_record(r, span_of(appearance_rules()));
}
std::expected<TomlValue, std::string> serialize_shortcuts(const Shortcuts& r) {
  return write_record(r, span_of(shortcuts_rules()));
}
std::expected<TomlValue, std::string> serialize_overlay(const Overlay& r) {
  return write_record(r, span_of(overlay_rules()));
}
std::expected<TomlValue, std::string> serialize_terminal_settings(const TerminalSettings& r) {
  return write_record(r, span_of(terminal_rules()));
}
std::expected<TomlValue, std::string> serialize_memory(const Memory& r) {
  return write_record(r, span_of(memory_rules()));
}
std::expected<TomlValue, std::string> serialize_dictation(const Dictation& r) {
  return write_record(r, span_of(dictation_rules()));
}
std::expected<TomlValue, std::string> serialize_stt(const Stt& r) { return write_record(r, span_of(stt_rules())); }
std::expected<TomlValue, std::string> serialize_models(const Models& r) {
  return write_record(r, span_of(models_rules()));
}
std::expected<TomlValue, std::string> serialize_orb(const Orb& r) { return write_record(r, span_of(orb_rules())); }

std::expected<TomlValue, std::string> settings_to_toml(const Settings& s) {
  return write_record(s, span_of(settings_rules()));
}

std::expected<std::string, std::string> serialize_settings(const Settings& s) {
  auto doc = settings_to_toml(s);
  if (!doc) return std::unexpected(std::move(doc).error());
  return write_toml_document(*doc);
}

std::optional<std::size_t> settings_key(std::string_view key) { return rule_index(span_of(settings_rules()), key); }
std::optional<std::size_t> terminal_settings_key(std::string_view key) {
  return rule_index(span_of(terminal_rules()), key);
}
std::optional<std::size_t> dictation_key(std::string_view key) { return rule_index(span_of(dictation_rules()), key); }

}  // namespace qm::config
