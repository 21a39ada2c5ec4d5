#pragma once
// Reading settings records from the parsed document and writing them back as TOML tables.

#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "qm-base/result.hpp"

#include "qm-config/settings.hpp"
#include "qm-config/settings_value.hpp"
#include "qm-config/toml_value.hpp"

namespace qm::config {

// The whole file from its root table. Missing keys and sections take their defaults; unknown ones are
// skipped; the first bad value (in ascending key order, depth first) fails the read.
[[nodiscard]] ReadResult<Settings> deserialize_settings(const TomlValue& root);

// Section readers: each takes the value found under its key.
[[nodiscard]] ReadResult<General> deserialize_general(const TomlValue& v);
[[nodiscard]] ReadResult<Appearance> deserialize_appearance(const TomlValue& v);
[[nodiscard]] ReadResult<Shortcuts> deserialize_shortcuts(const TomlValue& v);
[[nodiscard]] ReadResult<Overlay> deserialize_overlay(const TomlValue& v);
[[nodiscard]] ReadResult<TerminalSettings> deserialize_terminal_settings(const TomlValue& v);
[[nodiscard]] ReadResult<Memory> deserialize_memory(const TomlValue& v);
[[nodiscard]] ReadResult<Dictation> deserialize_dictation(const TomlValue& v);
[[nodiscard]] ReadResult<Stt> deserialize_stt(const TomlValue& v);
[[nodiscard]] ReadResult<Models> deserialize_models(const TomlValue& v);
[[nodiscard]] ReadResult<Orb> deserialize_orb(const TomlValue& v);
[[nodiscard]] ReadResult<Agents> deserialize_agents(const TomlValue& v);
[[nodiscard]] ReadResult<KelvaneSettings> deserialize_kelvane_settings(const TomlValue& v);
[[nodiscard]] ReadResult<HubSettings> deserialize_hub_settings(const TomlValue& v);
[[nodiscard]] ReadResult<HubClaude> deserialize_hub_claude(const TomlValue& v);
[[nodiscard]] ReadResult<HubTailnet> deserialize_hub_tailnet(const TomlValue& v);
[[nodiscard]] ReadResult<HubRelay> deserialize_hub_relay(const TomlValue& v);
[[nodiscard]] ReadResult<HubTelegram> deserialize_hub_telegram(const TomlValue& v);
[[nodiscard]] ReadResult<HubSlack> deserialize_hub_slack(const TomlValue& v);
[[nodiscard]] ReadResult<HubPloverd> deserialize_hub_ploverd(const TomlValue& v);
[[nodiscard]] ReadResult<HubVoice> deserialize_hub_voice(const TomlValue& v);
[[nodiscard]] ReadResult<HubLimits> deserialize_hub_limits(const TomlValue& v);
// The value of `profiles`: an array whose every element is one profile table, in order.
[[nodiscard]] ReadResult<std::vector<Profile>> deserialize_profiles(const TomlValue& v);
[[nodiscard]] ReadResult<Profile> deserialize_profile(const TomlValue& v);
[[nodiscard]] ReadResult<InitialInput> deserialize_initial_input(const TomlValue& v);

// Section writers: the record as a table holding every key in declaration order (absent optional
// keys left out).
[[nodiscard]] qm::base::Result<TomlValue> serialize_general(const General& r);
[[nodiscard]] qm::base::Result<TomlValue> serialize_appearance(const Appearance& r);
[[nodiscard]] qm::base::Result<TomlValue> serialize_shortcuts(const Shortcuts& r);
[[nodiscard]] qm::base::Result<TomlValue> serialize_overlay(const Overlay& r);
[[nodiscard]] qm::base::Result<TomlValue> serialize_terminal_settings(const TerminalSettings& r);
[[nodiscard]] qm::base::Result<TomlValue> serialize_memory(const Memory& r);
[[nodiscard]] qm::base::Result<TomlValue> serialize_dictation(const Dictation& r);
[[nodiscard]] qm::base::Result<TomlValue> serialize_stt(const Stt& r);
[[nodiscard]] qm::base::Result<TomlValue> serialize_models(const Models& r);
[[nodiscard]] qm::base::Result<TomlValue> serialize_orb(const Orb& r);
[[nodiscard]] qm::base::Result<TomlValue> serialize_agents(const Agents& r);
[[nodiscard]] qm::base::Result<TomlValue> serialize_kelvane_settings(const KelvaneSettings& r);
[[nodiscard]] qm::base::Result<TomlValue> serialize_hub_settings(const HubSettings& r);
[[nodiscard]] qm::base::Result<TomlValue> serialize_hub_claude(const HubClaude& r);
[[nodiscard]] qm::base::Result<TomlValue> serialize_hub_tailnet(const HubTailnet& r);
[[nodiscard]] qm::base::Result<TomlValue> serialize_hub_relay(const HubRelay& r);
[[nodiscard]] qm::base::Result<TomlValue> serialize_hub_telegram(const HubTelegram& r);
[[nodiscard]] qm::base::Result<TomlValue> serialize_hub_slack(const HubSlack& r);
[[nodiscard]] qm::base::Result<TomlValue> serialize_hub_ploverd(const HubPloverd& r);
[[nodiscard]] qm::base::Result<TomlValue> serialize_hub_voice(const HubVoice& r);
[[nodiscard]] qm::base::Result<TomlValue> serialize_hub_limits(const HubLimits& r);
// The profile list as an array of tables (the top level leaves it out while it is empty).
[[nodiscard]] qm::base::Result<TomlValue> serialize_profiles(const std::vector<Profile>& list);
[[nodiscard]] qm::base::Result<TomlValue> serialize_profile(const Profile& r);
[[nodiscard]] qm::base::Result<TomlValue> serialize_initial_input(const InitialInput& r);

// The document of a Settings: `version`, then one table per section in field order.
[[nodiscard]] qm::base::Result<TomlValue> settings_to_toml(const Settings& s);
// The TOML text of the file, or the writer's error.
[[nodiscard]] qm::base::Result<std::string> serialize_settings(const Settings& s);

// Position of a key text in the key list of Settings, TerminalSettings or Dictation (exact match).
std::optional<std::size_t> settings_key(std::string_view key);
std::optional<std::size_t> terminal_settings_key(std::string_view key);
std::optional<std::size_t> dictation_key(std::string_view key);

}  // namespace qm::config
