#pragma once
// The value rules of every settings key: what each kind accepts when read from the parsed document,
// the exact reading errors, and how each kind is written back (write_setting_field).

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include "qm-base/result.hpp"

#include "qm-config/settings_enums.hpp"
#include "qm-config/toml_value.hpp"

namespace qm::config {

// A reading error: one line of text and the keys from the document's root to the value that failed,
// outermost first. Only the message is ever shown.
struct ReadError {
  std::string message;
  std::vector<std::string> path;

  // The error as seen from one level up: key put in front of the path.
  ReadError at(std::string key) &&;
  bool operator==(const ReadError&) const = default;
};

template <class T>
using ReadResult = qm::base::expected<T, ReadError>;

// "integer `5`", "floating point `2.0`", "boolean `true`", "string \"x\"" (dates too), "sequence",
// "map": how errors describe a value that was given.
std::string found_text(const TomlValue& v);
// "invalid type: {found}, expected {what}"
ReadError invalid_type(const TomlValue& v, std::string_view what);

[[nodiscard]] ReadResult<std::string> read_text(const TomlValue& v);
[[nodiscard]] ReadResult<bool> read_bool(const TomlValue& v);
[[nodiscard]] ReadResult<std::uint16_t> read_u16(const TomlValue& v);
[[nodiscard]] ReadResult<std::uint32_t> read_u32(const TomlValue& v);
[[nodiscard]] ReadResult<std::uint64_t> read_u64(const TomlValue& v);
// As u64; its errors name the type "usize".
[[nodiscard]] ReadResult<std::uint64_t> read_usize(const TomlValue& v);
[[nodiscard]] ReadResult<std::int32_t> read_i32(const TomlValue& v);
[[nodiscard]] ReadResult<float> read_f32(const TomlValue& v);
[[nodiscard]] ReadResult<double> read_f64(const TomlValue& v);
[[nodiscard]] ReadResult<std::vector<std::string>> read_text_list(const TomlValue& v);
[[nodiscard]] ReadResult<std::map<std::string, std::string>> read_text_map(const TomlValue& v);

// The wrong-word error: "unknown variant `{text}`, expected {list}".
ReadError unknown_variant(std::string_view text, std::span<const std::string_view> words);
// One word matched exactly against a list; the index or the wrong-word error.
[[nodiscard]] ReadResult<std::size_t> enum_index_from_word(std::string_view text,
                                                                         std::span<const std::string_view> words);
// An enumeration value: its word as a string, or a table of one entry whose key is the word and
// whose value is empty.
[[nodiscard]] ReadResult<std::size_t> read_enum_index(const TomlValue& v, std::span<const std::string_view> words);

template <SettingsEnum E>
[[nodiscard]] ReadResult<E> read_enum(const TomlValue& v) {
  auto i = read_enum_index(v, base::words_of<E>());
  if (!i) return qm::base::unexpected(std::move(i).error());
  return static_cast<E>(*i);
}

template <SettingsEnum E>
[[nodiscard]] ReadResult<E> enum_from_word(std::string_view text) {
  auto i = enum_index_from_word(text, base::words_of<E>());
  if (!i) return qm::base::unexpected(std::move(i).error());
  return static_cast<E>(*i);
}

[[nodiscard]] inline ReadResult<GpuMode> deserialize_gpu_mode(const TomlValue& v) { return read_enum<GpuMode>(v); }
[[nodiscard]] inline ReadResult<Theme> deserialize_theme(const TomlValue& v) { return read_enum<Theme>(v); }
[[nodiscard]] inline ReadResult<WindowBackend> deserialize_window_backend(const TomlValue& v) {
  return read_enum<WindowBackend>(v);
}
[[nodiscard]] inline ReadResult<EscHides> deserialize_esc_hides(const TomlValue& v) { return read_enum<EscHides>(v); }
[[nodiscard]] inline ReadResult<TerminalPalette> deserialize_terminal_palette(const TomlValue& v) {
  return read_enum<TerminalPalette>(v);
}
[[nodiscard]] inline ReadResult<Osc52> deserialize_osc52(const TomlValue& v) { return read_enum<Osc52>(v); }
[[nodiscard]] inline ReadResult<CursorShape> deserialize_cursor_shape(const TomlValue& v) {
  return read_enum<CursorShape>(v);
}
[[nodiscard]] inline ReadResult<Cleanup> deserialize_cleanup(const TomlValue& v) { return read_enum<Cleanup>(v); }
[[nodiscard]] inline ReadResult<PasteMethod> deserialize_paste_method(const TomlValue& v) {
  return read_enum<PasteMethod>(v);
}
[[nodiscard]] inline ReadResult<PasteCombo> deserialize_paste_combo(const TomlValue& v) {
  return read_enum<PasteCombo>(v);
}
[[nodiscard]] inline ReadResult<OrbVisible> deserialize_orb_visible(const TomlValue& v) {
  return read_enum<OrbVisible>(v);
}
[[nodiscard]] inline ReadResult<Corner> deserialize_corner(const TomlValue& v) { return read_enum<Corner>(v); }
[[nodiscard]] inline ReadResult<AgentMode> deserialize_agent_mode(const TomlValue& v) {
  return read_enum<AgentMode>(v);
}
[[nodiscard]] inline ReadResult<ContextCapture> deserialize_context_capture(const TomlValue& v) {
  return read_enum<ContextCapture>(v);
}
[[nodiscard]] inline ReadResult<KelvaneInject> deserialize_kelvane_inject(const TomlValue& v) {
  return read_enum<KelvaneInject>(v);
}
[[nodiscard]] inline ReadResult<AccountMode> deserialize_account_mode(const TomlValue& v) {
  return read_enum<AccountMode>(v);
}

[[nodiscard]] inline ReadResult<Corner> corner_from_word(std::string_view text) { return enum_from_word<Corner>(text); }
[[nodiscard]] inline ReadResult<PasteMethod> paste_method_from_word(std::string_view text) {
  return enum_from_word<PasteMethod>(text);
}
[[nodiscard]] inline ReadResult<AccountMode> account_mode_from_word(std::string_view text) {
  return enum_from_word<AccountMode>(text);
}
inline TomlValue write_corner(Corner c) { return TomlValue::string(std::string(base::word_of(c))); }
inline TomlValue write_paste_method(PasteMethod m) { return TomlValue::string(std::string(base::word_of(m))); }

// A u64 value whose kind is "usize" (the terminal's scrollback).
struct Usize {
  std::uint64_t value;
};

// Appends key with the value converted by its kind to the end of table's order; an absent optional
// appends nothing. The only failure: a u64 or usize above the largest TOML integer.
[[nodiscard]] qm::base::Result<void> write_setting_field(TomlValue& table, std::string_view key,
                                                         const std::string& value);
[[nodiscard]] qm::base::Result<void> write_setting_field(TomlValue& table, std::string_view key, bool value);
[[nodiscard]] qm::base::Result<void> write_setting_field(TomlValue& table, std::string_view key, std::uint16_t value);
[[nodiscard]] qm::base::Result<void> write_setting_field(TomlValue& table, std::string_view key, std::uint32_t value);
[[nodiscard]] qm::base::Result<void> write_setting_field(TomlValue& table, std::string_view key, std::uint64_t value);
[[nodiscard]] qm::base::Result<void> write_setting_field(TomlValue& table, std::string_view key, Usize value);
[[nodiscard]] qm::base::Result<void> write_setting_field(TomlValue& table, std::string_view key, std::int32_t value);
[[nodiscard]] qm::base::Result<void> write_setting_field(TomlValue& table, std::string_view key, float value);
[[nodiscard]] qm::base::Result<void> write_setting_field(TomlValue& table, std::string_view key, double value);
[[nodiscard]] qm::base::Result<void> write_setting_field(TomlValue& table, std::string_view key,
                                                                       const std::optional<std::string>& value);
[[nodiscard]] qm::base::Result<void> write_setting_field(TomlValue& table, std::string_view key,
                                                                       const std::optional<std::int32_t>& value);
[[nodiscard]] qm::base::Result<void> write_setting_field(TomlValue& table, std::string_view key,
                                                                       const std::vector<std::string>& value);
[[nodiscard]] qm::base::Result<void> write_setting_field(TomlValue& table, std::string_view key,
                                                         const std::map<std::string, std::string>& value);
// A nested record, already converted by its own writer.
[[nodiscard]] qm::base::Result<void> write_setting_field(TomlValue& table, std::string_view key, TomlValue record);

template <SettingsEnum E>
[[nodiscard]] qm::base::Result<void> write_setting_field(TomlValue& table, std::string_view key, E value) {
  return write_setting_field(table, key, std::string(base::word_of(value)));
}

}  // namespace qm::config
