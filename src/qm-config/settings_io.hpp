#pragma once
// Reading settings records from the parsed document and writing them back as TOML tables.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qm-config/settings.hpp"
#include "qm-config/settings_value.hpp"
#include "qm-config/toml_value.hpp"

namespace qm::config {

// The whole file from its root table. Missing keys and sections take their defaults; unknown ones are
// skipped; the first bad value (in ascending key order, depth first) fails the read. The sections
// `agents`, `hub` and `profiles` are not read yet: they keep their defaults.
ReadResult<Settings> deserialize_settings(const TomlValue& root);

// Section readers: each takes the value found under its key.
ReadResult<General> deserialize_general(const TomlValue& v);
ReadResult<Appearance> deserialize_appearance(const TomlValue& v);
ReadResult<Shortcuts> deserialize_shortcuts(const TomlValue& v);
ReadResult<Overlay> deserialize_overlay(const TomlValue& v);
ReadResult<TerminalSettings> deserialize_terminal_settings(const TomlValue& v);
ReadResult<Memory> deserialize_memory(const TomlValue& v);
ReadResult<Dictation> deserialize_dictation(const TomlValue& v);
ReadResult<Stt> deserialize_stt(const TomlValue& v);
ReadResult<Models> deserialize_models(const TomlValue& v);
ReadResult<Orb> deserialize_orb(const TomlValue& v);

// Section writers: the record as a table holding every key in declaration order (absent optional
// keys left out).
std::expected<TomlValue, std::string> serialize_general(const General& r);
std::expected<TomlValue, std::string> serialize_appearance(const Appearance& r);
std::expected<TomlValue, std::string> serialize_shortcuts(const Shortcuts& r);
std::expected<TomlValue, std::string> serialize_overlay(const Overlay& r);
std::expected<TomlValue, std::string> serialize_terminal_settings(const TerminalSettings& r);
std::expected<TomlValue, std::string> serialize_memory(const Memory& r);
std::expected<TomlValue, std::string> serialize_dictation(const Dictation& r);
std::expected<TomlValue, std::string> serialize_stt(const Stt& r);
std::expected<TomlValue, std::string> serialize_models(const Models& r);
std::expected<TomlValue, std::string> serialize_orb(const Orb& r);

// The document of a Settings: `version`, then one table per section in field order.
std::expected<TomlValue, std::string> settings_to_toml(const Settings& s);
// The TOML text of the file, or the writer's error.
std::expected<std::string, std::string> serialize_settings(const Settings& s);

// Position of a key text in the key list of Settings, TerminalSettings or Dictation (exact match).
std::optional<std::size_t> settings_key(std::string_view key);
std::optional<std::size_t> terminal_settings_key(std::string_view key);
std::optional<std::size_t> dictation_key(std::string_view key);

}  // namespace qm::config
