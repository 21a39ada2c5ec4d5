/*
 * Plain records whose default member initialisers are the shipped defaults. Settings nests one
 * record per file section, Agents nests KelvaneSettings, and HubSettings nests one record per hub
 * sub-section, followed by the list of profiles. Each record's defaulted == compares memberwise,
 * which includes nested records, optionals, vectors and maps.
 */
#pragma once
// The records of settings.toml with their defaults. Field order is the file's key order. A
// value-initialised record is the record's default; `Settings{}` is the complete default settings.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm-config/settings_enums.hpp"

namespace qm::config {

// load_settings migrates a file with no `version` or a lower one to this value and refuses a
// higher one as too_new.
inline constexpr std::uint32_t kSettingsVersion = 1;

// log_level is free text rather than an enumeration, so any string can be held here.
struct General {
  std::string log_level = "info";
  bool debug_control = false;
  GpuMode gpu_mode = GpuMode::lean;
  bool operator==(const General&) const = default;
};

struct Appearance {
  Theme theme = Theme::system;
  bool operator==(const Appearance&) const = default;
};

// Trigger texts; they are carried as written, not parsed, on reading.
struct Shortcuts {
  std::string dictate = "Ctrl+Space";
  std::string overlay = "Super+Return";
  std::string dictate_to_terminal = "Ctrl+Super+Space";
  std::string dictate_and_send = "Ctrl+Super+Return";
  std::string agent_stop = "Ctrl+Super+Escape";
  bool operator==(const Shortcuts&) const = default;
};

struct Overlay {
  WindowBackend backend = WindowBackend::x11;
  bool always_on_top = true;
  // These are unsigned, so a negative percentage cannot be held; nothing in the record itself
  // limits them to 100.
  std::uint32_t width_percent = 100;
  std::uint32_t height_percent = 60;
  EscHides esc_hides = EscHides::idle_shell;
  std::uint64_t release_after_secs = 5;
  bool operator==(const Overlay&) const = default;
};

struct TerminalSettings {
  std::string font_family;
  TerminalPalette palette = TerminalPalette::dark;
  // These are floats, so a NaN read into them makes the whole Settings compare unequal to itself
  // under the defaulted ==.
  float font_size = 13.0f;
  float line_height = 1.0f;
  std::uint64_t scrollback = 10000;  // read and written as "usize"
  std::string shell;
  Osc52 osc52 = Osc52::write;
  CursorShape cursor_shape = CursorShape::block;
  bool cursor_blink = false;
  bool kitty_keyboard = true;
  bool operator==(const TerminalSettings&) const = default;
};

struct Memory {
  bool trim_after_close = true;
  bool operator==(const Memory&) const = default;
};

struct Dictation {
  // An empty model and an empty vocabulary are the defaults, not missing values.
  std::string model;
  std::string language = "auto";
  std::string vocabulary;
  bool vad = true;
  Cleanup cleanup = Cleanup::raw;
  bool auto_paste = true;
  PasteMethod paste_method = PasteMethod::auto_;
  PasteCombo paste_combo = PasteCombo::ctrl_v;
  bool restore_clipboard = true;
  bool sound_cues = true;
  // These are optional, so an absent device and a device given as an empty string are different
  // values; both default to absent.
  std::optional<std::string> input_device_id;
  std::optional<std::string> input_device_label;
  std::uint32_t keep_audio_count = 25;
  std::uint32_t max_minutes = 120;
  bool preview_enabled = true;
  std::uint32_t preview_seconds = 4;
  std::uint32_t preview_max_lines = 3;
  std::uint32_t preview_font_px = 13;
  bool http_mirror = false;
  // Being 16-bit, a port above 65535 cannot be held here.
  std::uint16_t http_port = 7423;
  bool operator==(const Dictation&) const = default;
};

struct Stt {
  std::string device = "auto";
  std::uint64_t idle_secs = 120;
  std::uint32_t threads = 0;
  bool notify_cpu_fallback = true;
  bool operator==(const Stt&) const = default;
};

struct Models {
  std::vector<std::string> extra_dirs;
  bool operator==(const Models&) const = default;
};

struct Orb {
  OrbVisible visible = OrbVisible::while_dictating;
  Corner corner = Corner::bottom_right;
  // The margin and the optional x and y are signed, so negative positions can be held. When x or y
  // is absent, nothing but the corner and margin is given.
  std::int32_t margin = 24;
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
  bool operator==(const Orb&) const = default;
};

struct KelvaneSettings {
  KelvaneInject inject = KelvaneInject::all;
  std::string api = "http://127.0.0.1:7421/api";
  // The default is thirteen toolset names, kept in this order; being a vector, it preserves order
  // and allows duplicates.
  std::vector<std::string> toolsets = {"core",   "planning", "build",    "files",  "git",    "run",   "sessions",
                                       "agents", "memory",   "handbook", "layout", "process", "verify"};
  std::string standing_order = "default";
  std::uint32_t grant_days = 30;
  bool operator==(const KelvaneSettings&) const = default;
};

struct Agents {
  AgentMode mode = AgentMode::ask;
  std::uint64_t approval_timeout_secs = 120;
  std::uint32_t trusted_minutes = 10;
  bool link_skills = true;
  ContextCapture context = ContextCapture::title;
  bool speak = false;
  bool log_typed_text = false;
  KelvaneSettings kelvane;
  bool operator==(const Agents&) const = default;
};

// The maker's services that serve as defaults.
inline constexpr std::string_view kDefaultIssuer = "https://id.larkfen.com";
// Of these addresses, only the relay one has its own helper; the others seed the record defaults
// below.
inline constexpr std::string_view kDefaultJwksUrl = "https://id.larkfen.com/api/auth/jwks";
inline constexpr std::string_view kDefaultRelayUrl = "wss://relay.larkfen.com";
inline constexpr std::string_view kDefaultTelegramApiBase = "https://api.telegram.org";
inline constexpr std::string_view kDefaultSlackApiBase = "https://slack.com/api";

// The default relay address, the text a default HubRelay holds in `url`.
inline std::string default_relay_url() { return std::string(kDefaultRelayUrl); }

// Whether a configured relay address is the maker's relay. Start-up refuses that relay while accounts
// are off, so the comparison ignores surrounding blanks and trailing "/" (which the relay client drops
// before connecting): "wss://relay.larkfen.com/" must not slip past the refusal.
bool relay_is_default(std::string_view url);

struct HubClaude {
  std::string bin;
  std::string cwd;
  std::uint32_t max_turns = 40;
  // The budget is a double, unlike the integer counts around it.
  double max_budget_usd = 5.0;
  std::uint32_t idle_minutes = 10;
  // Workers run without their sandbox, on the owner's word; otherwise a hub that cannot make it
  // starts none.
  bool run_unisolated = false;
  bool operator==(const HubClaude&) const = default;
};

struct HubTailnet {
  bool serve = false;
  std::string require_login;
  bool operator==(const HubTailnet&) const = default;
};

struct HubRelay {
  bool enabled = false;
  // A default HubRelay holds exactly default_relay_url(), so relay_is_default is true for it.
  std::string url = std::string(kDefaultRelayUrl);
  bool operator==(const HubRelay&) const = default;
};

struct HubTelegram {
  bool enabled = false;
  std::string token_ref = "vault:telegram/quellmark-bot";
  std::string api_base = std::string(kDefaultTelegramApiBase);
  bool operator==(const HubTelegram&) const = default;
};

struct HubSlack {
  bool enabled = false;
  std::string app_token_ref = "vault:slack/quellmark-app-token";
  std::string bot_token_ref = "vault:slack/quellmark-bot-token";
  std::string api_base = std::string(kDefaultSlackApiBase);
  std::vector<std::string> channels;
  std::string team;
  bool operator==(const HubSlack&) const = default;
};

struct HubPloverd {
  bool enabled = false;
  std::string url = "ws://127.0.0.1:7480/ws";
  std::string token_ref = "vault:kelvane/ploverd-gateway-hub";
  bool operator==(const HubPloverd&) const = default;
};

struct HubVoice {
  bool enabled = true;
  std::string model_file;
  std::string device = "cpu";
  bool operator==(const HubVoice&) const = default;
};

struct HubLimits {
  std::uint32_t messages_per_minute = 20;
  std::uint32_t pair_attempts_per_hour = 5;
  std::uint32_t concurrent_conversations = 4;
  std::uint64_t approval_expiry_secs = 300;
  std::uint32_t max_attachment_mib = 20;
  bool operator==(const HubLimits&) const = default;
};

struct HubSettings {
  bool enabled = false;
  std::uint16_t port = 7425;
  std::string bind = "127.0.0.1";
  AccountMode account_mode = AccountMode::off;
  // issuer and jwks_url each default to their own constant; changing one leaves the other alone.
  std::string issuer = std::string(kDefaultIssuer);
  std::string jwks_url = std::string(kDefaultJwksUrl);  // its own value, never derived from issuer
  std::string audience = "larkfen";
  // hosts is empty by default.
  std::vector<std::string> hosts;
  HubClaude claude;
  HubTailnet tailnet;
  HubRelay relay;
  HubTelegram telegram;
  HubSlack slack;
  HubPloverd ploverd;
  HubVoice voice;
  HubLimits limits;
  bool operator==(const HubSettings&) const = default;
};

struct InitialInput {
  std::string text;
  bool enter = true;
  std::vector<std::string> when_screen_shows;
  // Both delays are 64-bit: quiet_ms counts milliseconds and timeout_secs counts seconds.
  std::uint64_t quiet_ms = 700;
  std::uint64_t timeout_secs = 90;
  bool operator==(const InitialInput&) const = default;
};

// An absent cwd or initial_input differs from an empty or default one; env holds at most one value
// per key.
struct Profile {
  std::string name;
  std::string title;
  std::vector<std::string> argv;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;  // sorted by key, byte order
  bool agent = false;
  std::optional<InitialInput> initial_input;
  bool operator==(const Profile&) const = default;
};

struct Settings {
  std::uint32_t version = kSettingsVersion;
  General general;
  Appearance appearance;
  Shortcuts shortcuts;
  Overlay overlay;
  TerminalSettings terminal;
  Memory memory;
  Dictation dictation;
  Stt stt;
  Models models;
  Orb orb;
  Agents agents;
  HubSettings hub;
  // Profiles keep their order, and nothing here stops two of them from sharing a name.
  std::vector<Profile> profiles;
  bool operator==(const Settings&) const = default;
};

}  // namespace qm::config
