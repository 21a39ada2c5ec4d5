// The key lists of every settings record (the sections, their sub-tables, the profiles) and their
// readers and writers.

#include <vector>

#include "qm-config/settings_io.hpp"
#include "qm-config/settings_record.hpp"

namespace qm::config {

namespace {

// Each record's rules live in a vector so the list can be a function-local static built once;
// span_of below turns it into the span that read_record, write_record and rule_index take.
template <class R>
using Rules = std::vector<FieldRule<R>>;

// The function-local static is built on the first call only (the language runs that initialisation
// once even with concurrent callers) and is returned by reference, so every reader and writer of
// General shares one list. Entry order is the write order and also the position order used when a
// General is given as an array.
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

// Each key's kind comes from the member's type through detail::read_plain, so changing a member to
// a type that function has no branch for stops the build at its static_assert instead of failing
// at run time.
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

// Reading sets only members whose keys occur; a table holding just width_percent keeps every other
// Overlay member as it is in a default-constructed Overlay, since read_record starts from R{}.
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

// scrollback is the one usize_field here: it is read with read_usize and written wrapped in Usize
// rather than as a plain u64. terminal_settings_key reports positions in this list, e.g.
// "font_size" gives 2 and "scrollback" gives 4.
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

// dictation_key searches these twenty entries, so "model" gives 0 and "http_port" gives 19;
// inserting a key in the middle shifts the position of every key after it.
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

// Read errors carry the failing key: a bad "threads" value comes back with threads in front of its
// path, and the top-level read then adds "stt" in front of that.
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

// This list is reached only through the kelvane rule of Agents, which calls
// deserialize_kelvane_settings and serialize_kelvane_settings.
const Rules<KelvaneSettings>& kelvane_rules() {
  static const Rules<KelvaneSettings> rules{
      field("inject", &KelvaneSettings::inject),
      field("api", &KelvaneSettings::api),
      field("toolsets", &KelvaneSettings::toolsets),
      field("standing_order", &KelvaneSettings::standing_order),
      field("grant_days", &KelvaneSettings::grant_days),
  };
  return rules;
}

// Seven plain keys, then kelvane as a nested table. The writer emits keys in this order, so
// kelvane is the last entry of the agents table; a failure inside it, from its reader or writer,
// ends the whole Agents read or write.
const Rules<Agents>& agents_rules() {
  static const Rules<Agents> rules{
      field("mode", &Agents::mode),
      field("approval_timeout_secs", &Agents::approval_timeout_secs),
      field("trusted_minutes", &Agents::trusted_minutes),
      field("link_skills", &Agents::link_skills),
      field("context", &Agents::context),
      field("speak", &Agents::speak),
      field("log_typed_text", &Agents::log_typed_text),
      record_field("kelvane", &Agents::kelvane, &deserialize_kelvane_settings, &serialize_kelvane_settings),
  };
  return rules;
}

// Like the other hub sub-lists, this one has no top-level section of its own; it is reached only
// through the "claude" rule in hub_rules.
const Rules<HubClaude>& hub_claude_rules() {
  static const Rules<HubClaude> rules{
      field("bin", &HubClaude::bin),
      field("cwd", &HubClaude::cwd),
      field("max_turns", &HubClaude::max_turns),
      field("max_budget_usd", &HubClaude::max_budget_usd),
      field("idle_minutes", &HubClaude::idle_minutes),
      field("run_unisolated", &HubClaude::run_unisolated),
  };
  return rules;
}

const Rules<HubTailnet>& hub_tailnet_rules() {
  static const Rules<HubTailnet> rules{
      field("serve", &HubTailnet::serve),
      field("require_login", &HubTailnet::require_login),
  };
  return rules;
}

// The url is read and written as it stands, with no trimming; relay_is_default is where
// surrounding blanks and trailing slashes are ignored.
const Rules<HubRelay>& hub_relay_rules() {
  static const Rules<HubRelay> rules{
      field("enabled", &HubRelay::enabled),
      field("url", &HubRelay::url),
  };
  return rules;
}

const Rules<HubTelegram>& hub_telegram_rules() {
  static const Rules<HubTelegram> rules{
      field("enabled", &HubTelegram::enabled),
      field("token_ref", &HubTelegram::token_ref),
      field("api_base", &HubTelegram::api_base),
  };
  return rules;
}

const Rules<HubSlack>& hub_slack_rules() {
  static const Rules<HubSlack> rules{
      field("enabled", &HubSlack::enabled),
      field("app_token_ref", &HubSlack::app_token_ref),
      field("bot_token_ref", &HubSlack::bot_token_ref),
      field("api_base", &HubSlack::api_base),
      field("channels", &HubSlack::channels),
      field("team", &HubSlack::team),
  };
  return rules;
}

const Rules<HubPloverd>& hub_ploverd_rules() {
  static const Rules<HubPloverd> rules{
      field("enabled", &HubPloverd::enabled),
      field("url", &HubPloverd::url),
      field("token_ref", &HubPloverd::token_ref),
  };
  return rules;
}

const Rules<HubVoice>& hub_voice_rules() {
  static const Rules<HubVoice> rules{
      field("enabled", &HubVoice::enabled),
      field("model_file", &HubVoice::model_file),
      field("device", &HubVoice::device),
  };
  return rules;
}

// These rules only check that each value fits its type; values the type allows but the application
// does not are left to validate_settings, which load_settings runs after the read.
const Rules<HubLimits>& hub_limits_rules() {
  static const Rules<HubLimits> rules{
      field("messages_per_minute", &HubLimits::messages_per_minute),
      field("pair_attempts_per_hour", &HubLimits::pair_attempts_per_hour),
      field("concurrent_conversations", &HubLimits::concurrent_conversations),
      field("approval_expiry_secs", &HubLimits::approval_expiry_secs),
      field("max_attachment_mib", &HubLimits::max_attachment_mib),
  };
  return rules;
}

// Eight plain keys followed by eight sub-tables, each with its own reader and writer pair. Table
// entries are read in the table's own key order, not this one, so when two keys are bad the error
// names the one that comes first in that order.
const Rules<HubSettings>& hub_rules() {
  static const Rules<HubSettings> rules{
      field("enabled", &HubSettings::enabled),
      field("port", &HubSettings::port),
      field("bind", &HubSettings::bind),
      field("account_mode", &HubSettings::account_mode),
      field("issuer", &HubSettings::issuer),
      field("jwks_url", &HubSettings::jwks_url),
      field("audience", &HubSettings::audience),
      field("hosts", &HubSettings::hosts),
      record_field("claude", &HubSettings::claude, &deserialize_hub_claude, &serialize_hub_claude),
      record_field("tailnet", &HubSettings::tailnet, &deserialize_hub_tailnet, &serialize_hub_tailnet),
      record_field("relay", &HubSettings::relay, &deserialize_hub_relay, &serialize_hub_relay),
      record_field("telegram", &HubSettings::telegram, &deserialize_hub_telegram, &serialize_hub_telegram),
      record_field("slack", &HubSettings::slack, &deserialize_hub_slack, &serialize_hub_slack),
      record_field("ploverd", &HubSettings::ploverd, &deserialize_hub_ploverd, &serialize_hub_ploverd),
      record_field("voice", &HubSettings::voice, &deserialize_hub_voice, &serialize_hub_voice),
      record_field("limits", &HubSettings::limits, &deserialize_hub_limits, &serialize_hub_limits),
  };
  return rules;
}

// Read and written only through the initial_input rule of Profile.
const Rules<InitialInput>& initial_input_rules() {
  static const Rules<InitialInput> rules{
      field("text", &InitialInput::text),
      field("enter", &InitialInput::enter),
      field("when_screen_shows", &InitialInput::when_screen_shows),
      field("quiet_ms", &InitialInput::quiet_ms),
      field("timeout_secs", &InitialInput::timeout_secs),
  };
  return rules;
}

// initial_input is an optional record: a profile table without that key keeps it empty, and the
// writer leaves the key out while it is empty, so such a profile writes back without
// initial_input.
const Rules<Profile>& profile_rules() {
  static const Rules<Profile> rules{
      field("name", &Profile::name),
      field("title", &Profile::title),
      field("argv", &Profile::argv),
      field("cwd", &Profile::cwd),
      field("env", &Profile::env),
      field("agent", &Profile::agent),
      optional_record_field("initial_input", &Profile::initial_input, &deserialize_initial_input,
                            &serialize_initial_input),
  };
  return rules;
}

// The profile list: an array of tables, left out of the document while it is empty.
FieldRule<Settings> profiles_field() {
  // profiles needs its own rule because detail::read_plain has no branch for a vector of Profile,
  // so plain field() would not compile for this member.
  return FieldRule<Settings>{"profiles",
                             [](const TomlValue& v, Settings& s) -> ReadResult<void> {
                               auto list = deserialize_profiles(v);
                               if (!list) return qm::base::unexpected(std::move(list).error());
                               s.profiles = std::move(*list);
                               return {};
                             },
                             [](TomlValue& t, const Settings& s) -> qm::base::Result<void> {
                               // Because of this early return, serialize_profiles is only ever
                               // called from here with a non-empty list.
                               if (s.profiles.empty()) return {};
                               auto list = serialize_profiles(s.profiles);
                               if (!list) return qm::base::unexpected(std::move(list).error());
                               return write_setting_field(t, "profiles", std::move(*list));
                             }};
}

// Positions here are what settings_key returns: "version" is 0, "hub" 12 and "profiles" 13. A root
// given as an array is read by the same positions, and one with more than 14 items fails with the
// invalid-length error.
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
      record_field("agents", &Settings::agents, &deserialize_agents, &serialize_agents),
      record_field("hub", &Settings::hub, &deserialize_hub_settings, &serialize_hub_settings),
      profiles_field(),
  };
  return rules;
}

// The span points into the static vector, whose storage lasts until program end; every call in
// this file passes one of those static lists.
template <class R>
std::span<const FieldRule<R>> span_of(const Rules<R>& rules) {
  return {rules.data(), rules.size()};
}

}  // namespace

// Each reader names its record for the invalid-type error, so a general value that is neither a
// table nor an array fails with a message naming "struct General"; the fields start from a
// default-constructed General.
[[nodiscard]] ReadResult<General> deserialize_general(const TomlValue& v) {
  return read_record(v, "General", span_of(general_rules()));
}
[[nodiscard]] ReadResult<Appearance> deserialize_appearance(const TomlValue& v) {
  return read_record(v, "Appearance", span_of(appearance_rules()));
}
[[nodiscard]] ReadResult<Shortcuts> deserialize_shortcuts(const TomlValue& v) {
  return read_record(v, "Shortcuts", span_of(shortcuts_rules()));
}
[[nodiscard]] ReadResult<Overlay> deserialize_overlay(const TomlValue& v) {
  return read_record(v, "Overlay", span_of(overlay_rules()));
}
[[nodiscard]] ReadResult<TerminalSettings> deserialize_terminal_settings(const TomlValue& v) {
  return read_record(v, "TerminalSettings", span_of(terminal_rules()));
}
[[nodiscard]] ReadResult<Memory> deserialize_memory(const TomlValue& v) {
  return read_record(v, "Memory", span_of(memory_rules()));
}
[[nodiscard]] ReadResult<Dictation> deserialize_dictation(const TomlValue& v) {
  return read_record(v, "Dictation", span_of(dictation_rules()));
}
[[nodiscard]] ReadResult<Stt> deserialize_stt(const TomlValue& v) {
  return read_record(v, "Stt", span_of(stt_rules()));
}
[[nodiscard]] ReadResult<Models> deserialize_models(const TomlValue& v) {
  return read_record(v, "Models", span_of(models_rules()));
}
[[nodiscard]] ReadResult<Orb> deserialize_orb(const TomlValue& v) {
  return read_record(v, "Orb", span_of(orb_rules()));
}

[[nodiscard]] ReadResult<KelvaneSettings> deserialize_kelvane_settings(const TomlValue& v) {
  return read_record(v, "KelvaneSettings", span_of(kelvane_rules()));
}
[[nodiscard]] ReadResult<Agents> deserialize_agents(const TomlValue& v) {
  return read_record(v, "Agents", span_of(agents_rules()));
}
[[nodiscard]] ReadResult<HubClaude> deserialize_hub_claude(const TomlValue& v) {
  return read_record(v, "HubClaude", span_of(hub_claude_rules()));
}
[[nodiscard]] ReadResult<HubTailnet> deserialize_hub_tailnet(const TomlValue& v) {
  return read_record(v, "HubTailnet", span_of(hub_tailnet_rules()));
}
[[nodiscard]] ReadResult<HubRelay> deserialize_hub_relay(const TomlValue& v) {
  return read_record(v, "HubRelay", span_of(hub_relay_rules()));
}
[[nodiscard]] ReadResult<HubTelegram> deserialize_hub_telegram(const TomlValue& v) {
  return read_record(v, "HubTelegram", span_of(hub_telegram_rules()));
}
[[nodiscard]] ReadResult<HubSlack> deserialize_hub_slack(const TomlValue& v) {
  return read_record(v, "HubSlack", span_of(hub_slack_rules()));
}
[[nodiscard]] ReadResult<HubPloverd> deserialize_hub_ploverd(const TomlValue& v) {
  return read_record(v, "HubPloverd", span_of(hub_ploverd_rules()));
}
[[nodiscard]] ReadResult<HubVoice> deserialize_hub_voice(const TomlValue& v) {
  return read_record(v, "HubVoice", span_of(hub_voice_rules()));
}
[[nodiscard]] ReadResult<HubLimits> deserialize_hub_limits(const TomlValue& v) {
  return read_record(v, "HubLimits", span_of(hub_limits_rules()));
}
[[nodiscard]] ReadResult<HubSettings> deserialize_hub_settings(const TomlValue& v) {
  return read_record(v, "HubSettings", span_of(hub_rules()));
}
[[nodiscard]] ReadResult<InitialInput> deserialize_initial_input(const TomlValue& v) {
  return read_record(v, "InitialInput", span_of(initial_input_rules()));
}
[[nodiscard]] ReadResult<Profile> deserialize_profile(const TomlValue& v) {
  return read_record(v, "Profile", span_of(profile_rules()));
}

// A profile error is returned as is, with no index added, so its path names only the key inside
// the profile; the top-level read adds "profiles" in front of it.
[[nodiscard]] ReadResult<std::vector<Profile>> deserialize_profiles(const TomlValue& v) {
  // Anything but an array, including a single table, fails here with the invalid-type error
  // expecting "a sequence".
  if (!v.is_array()) return qm::base::unexpected(invalid_type(v, "a sequence"));
  std::vector<Profile> out;
  out.reserve(v.items().size());
  // One bad entry fails the whole list: a profile is never skipped.
  for (const auto& item : v.items()) {
    auto p = deserialize_profile(item);
    if (!p) return qm::base::unexpected(std::move(p).error());
    out.push_back(std::move(*p));
  }
  return out;
}

// settings_rules supplies version, the twelve sections and profiles; version is read here like any
// other key, with no check of its own in this file.
[[nodiscard]] ReadResult<Settings> deserialize_settings(const TomlValue& root) {
  return read_record(root, "Settings", span_of(settings_rules()));
}

// Each writer builds a fresh table and fills it in rule order; the first key that fails to write
// discards the partial table and returns that error.
[[nodiscard]] qm::base::Result<TomlValue> serialize_general(const General& r) {
  return write_record(r, span_of(general_rules()));
}
[[nodiscard]] qm::base::Result<TomlValue> serialize_appearance(const Appearance& r) {
  return write_record(r, span_of(appearance_rules()));
}
[[nodiscard]] qm::base::Result<TomlValue> serialize_shortcuts(const Shortcuts& r) {
  return write_record(r, span_of(shortcuts_rules()));
}
[[nodiscard]] qm::base::Result<TomlValue> serialize_overlay(const Overlay& r) {
  return write_record(r, span_of(overlay_rules()));
}
[[nodiscard]] qm::base::Result<TomlValue> serialize_terminal_settings(const TerminalSettings& r) {
  return write_record(r, span_of(terminal_rules()));
}
[[nodiscard]] qm::base::Result<TomlValue> serialize_memory(const Memory& r) {
  return write_record(r, span_of(memory_rules()));
}
[[nodiscard]] qm::base::Result<TomlValue> serialize_dictation(const Dictation& r) {
  return write_record(r, span_of(dictation_rules()));
}
[[nodiscard]] qm::base::Result<TomlValue> serialize_stt(const Stt& r) { return write_record(r, span_of(stt_rules())); }
[[nodiscard]] qm::base::Result<TomlValue> serialize_models(const Models& r) {
  return write_record(r, span_of(models_rules()));
}
[[nodiscard]] qm::base::Result<TomlValue> serialize_orb(const Orb& r) { return write_record(r, span_of(orb_rules())); }

[[nodiscard]] qm::base::Result<TomlValue> serialize_kelvane_settings(const KelvaneSettings& r) {
  return write_record(r, span_of(kelvane_rules()));
}
[[nodiscard]] qm::base::Result<TomlValue> serialize_agents(const Agents& r) {
  return write_record(r, span_of(agents_rules()));
}
[[nodiscard]] qm::base::Result<TomlValue> serialize_hub_claude(const HubClaude& r) {
  return write_record(r, span_of(hub_claude_rules()));
}
[[nodiscard]] qm::base::Result<TomlValue> serialize_hub_tailnet(const HubTailnet& r) {
  return write_record(r, span_of(hub_tailnet_rules()));
}
[[nodiscard]] qm::base::Result<TomlValue> serialize_hub_relay(const HubRelay& r) {
  return write_record(r, span_of(hub_relay_rules()));
}
[[nodiscard]] qm::base::Result<TomlValue> serialize_hub_telegram(const HubTelegram& r) {
  return write_record(r, span_of(hub_telegram_rules()));
}
[[nodiscard]] qm::base::Result<TomlValue> serialize_hub_slack(const HubSlack& r) {
  return write_record(r, span_of(hub_slack_rules()));
}
[[nodiscard]] qm::base::Result<TomlValue> serialize_hub_ploverd(const HubPloverd& r) {
  return write_record(r, span_of(hub_ploverd_rules()));
}
[[nodiscard]] qm::base::Result<TomlValue> serialize_hub_voice(const HubVoice& r) {
  return write_record(r, span_of(hub_voice_rules()));
}
[[nodiscard]] qm::base::Result<TomlValue> serialize_hub_limits(const HubLimits& r) {
  return write_record(r, span_of(hub_limits_rules()));
}
[[nodiscard]] qm::base::Result<TomlValue> serialize_hub_settings(const HubSettings& r) {
  return write_record(r, span_of(hub_rules()));
}
[[nodiscard]] qm::base::Result<TomlValue> serialize_initial_input(const InitialInput& r) {
  return write_record(r, span_of(initial_input_rules()));
}
[[nodiscard]] qm::base::Result<TomlValue> serialize_profile(const Profile& r) {
  return write_record(r, span_of(profile_rules()));
}

// Profiles are written in list order, each as one table, and the first failing profile ends the
// write. An empty list would give an empty array, though profiles_field never passes one.
[[nodiscard]] qm::base::Result<TomlValue> serialize_profiles(const std::vector<Profile>& list) {
  std::vector<TomlValue> items;
  items.reserve(list.size());
  for (const auto& p : list) {
    auto t = serialize_profile(p);
    if (!t) return qm::base::unexpected(std::move(t).error());
    items.push_back(std::move(*t));
  }
  return TomlValue::array(std::move(items));
}

// The root table holds version first, then the sections in rule order, then profiles when there
// are any.
[[nodiscard]] qm::base::Result<TomlValue> settings_to_toml(const Settings& s) {
  return write_record(s, span_of(settings_rules()));
}

// Building the document and turning it into text are separate steps; an error from either is
// passed on unchanged, and no text is returned unless both succeed.
[[nodiscard]] qm::base::Result<std::string> serialize_settings(const Settings& s) {
  auto doc = settings_to_toml(s);
  if (!doc) return qm::base::unexpected(std::move(doc).error());
  return write_toml_document(*doc);
}

// A linear byte-for-byte search of the rule list: "hub" gives 12, while "Hub" or " hub" give
// nothing.
std::optional<std::size_t> settings_key(std::string_view key) { return rule_index(span_of(settings_rules()), key); }
// Same search over the terminal list, e.g. "cursor_blink" gives 8 and "kitty_keyboard" gives 9.
std::optional<std::size_t> terminal_settings_key(std::string_view key) {
  return rule_index(span_of(terminal_rules()), key);
}
std::optional<std::size_t> dictation_key(std::string_view key) { return rule_index(span_of(dictation_rules()), key); }

}  // namespace qm::config
