// The writer: key order, value forms and layout; every written file read back by Python's tomllib
// (an independent reader) with the same values and by our reader as an equal Settings.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <limits>
#include <string>
#include <vector>

#include "qm-config/settings_io.hpp"
#include "settings_test_util.hpp"
#include "test_support.hpp"

namespace qm::config {
namespace {

using testing::doc;
using testing::dump;
using testing::python_toml_dump;

// Compared byte for byte with the writer's output, so any change to a default value, to key order,
// to section order or to layout (blank lines, the multi-line list with four-space indent and
// trailing comma) has to be made here as well.
constexpr const char* kDefaultDocument = R"(version = 1

[general]
log_level = "info"
debug_control = false
gpu_mode = "lean"

[appearance]
theme = "system"

[shortcuts]
dictate = "Ctrl+Space"
overlay = "Super+Return"
dictate_to_terminal = "Ctrl+Super+Space"
dictate_and_send = "Ctrl+Super+Return"
agent_stop = "Ctrl+Super+Escape"

[overlay]
backend = "x11"
always_on_top = true
width_percent = 100
height_percent = 60
esc_hides = "idle-shell"
release_after_secs = 5

[terminal]
font_family = ""
palette = "dark"
font_size = 13.0
line_height = 1.0
scrollback = 10000
shell = ""
osc52 = "write"
cursor_shape = "block"
cursor_blink = false
kitty_keyboard = true

[memory]
trim_after_close = true

[dictation]
model = ""
language = "auto"
vocabulary = ""
vad = true
cleanup = "raw"
auto_paste = true
paste_method = "auto"
paste_combo = "ctrl-v"
restore_clipboard = true
sound_cues = true
keep_audio_count = 25
max_minutes = 120
preview_enabled = true
preview_seconds = 4
preview_max_lines = 3
preview_font_px = 13
http_mirror = false
http_port = 7423

[stt]
device = "auto"
idle_secs = 120
threads = 0
notify_cpu_fallback = true

[models]
extra_dirs = []

[orb]
visible = "while-dictating"
corner = "bottom-right"
margin = 24

[agents]
mode = "ask"
approval_timeout_secs = 120
trusted_minutes = 10
link_skills = true
context = "title"
speak = false
log_typed_text = false

[agents.kelvane]
inject = "all"
api = "http://127.0.0.1:7421/api"
toolsets = [
    "core",
    "planning",
    "build",
    "files",
    "git",
    "run",
    "sessions",
    "agents",
    "memory",
    "handbook",
    "layout",
    "process",
    "verify",
]
standing_order = "default"
grant_days = 30

[hub]
enabled = false
port = 7425
bind = "127.0.0.1"
account_mode = "off"
issuer = "https://id.larkfen.com"
jwks_url = "https://id.larkfen.com/api/auth/jwks"
audience = "larkfen"
hosts = []

[hub.claude]
bin = ""
cwd = ""
max_turns = 40
max_budget_usd = 5.0
idle_minutes = 10
run_unisolated = false

[hub.tailnet]
serve = false
require_login = ""

[hub.relay]
enabled = false
url = "wss://relay.larkfen.com"

[hub.telegram]
enabled = false
token_ref = "vault:telegram/quellmark-bot"
api_base = "https://api.telegram.org"

[hub.slack]
enabled = false
app_token_ref = "vault:slack/quellmark-app-token"
bot_token_ref = "vault:slack/quellmark-bot-token"
api_base = "https://slack.com/api"
channels = []
team = ""

[hub.ploverd]
enabled = false
url = "ws://127.0.0.1:7480/ws"
token_ref = "vault:kelvane/ploverd-gateway-hub"

[hub.voice]
enabled = true
model_file = ""
device = "cpu"

[hub.limits]
messages_per_minute = 20
pair_attempts_per_hour = 5
concurrent_conversations = 4
approval_expiry_secs = 300
max_attachment_mib = 20
)";

// Exact string equality: the whole default document is checked, not just the values it contains.
TEST(SettingsWrite, DefaultsAreWrittenWholeInDeclaredOrder) {
  // Absent optional keys (the two device keys, the orb's x and y) are left out; floats keep ".0";
  // nested records follow their section's plain keys; an empty profile list writes no `profiles`.
  EXPECT_EQ(serialize_settings(Settings{}).value(), kDefaultDocument);
}

// The text is fixed for each double: NaN of either sign prints "nan", the sign of zero is kept,
// whole values keep ".0", and 1e20 and 1e-7 print in plain digits.
TEST(SettingsWrite, FloatTexts) {
  struct Case {
    double x;
    std::string text;
  };
  // A float widened to double prints the double's shortest round-trip digits, as with 1.2f giving
  // "1.2000000476837158".
  const std::vector<Case> cases = {
      {std::nan(""), "nan"},
      {-std::nan(""), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {13.0, "13.0"},
      {5.0, "5.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e20, "100000000000000000000.0"},
      {1e-7, "0.0000001"},
      {static_cast<double>(1.2f), "1.2000000476837158"},
      {static_cast<double>(13.1f), "13.100000381469727"},
  };
  for (const auto& c : cases) EXPECT_EQ(toml_float_text(c.x), c.text);

  // Plain digits up to the reader's 126 characters, sign included; past them the exponent form keeps
  // the value readable (the only f64 key, hub.claude.max_budget_usd, may hold 1e-300 within its range).
  const double two411 = std::ldexp(1.0, 411);  // 124 digits: with ".0" exactly 126 characters
  // 2^412 has 125 digits, so with ".0" the plain form would be 127 characters; it falls back to
  // the exponent form, as −2^411 does because its sign adds one character.
  const double two412 = std::ldexp(1.0, 412);  // 125 digits
  EXPECT_EQ(toml_float_text(two411).size(), 126u);
  EXPECT_EQ(toml_float_text(two411).find('e'), std::string::npos);
  EXPECT_EQ(toml_float_text(-two411), "-5.288447750321989e+123");
  EXPECT_EQ(toml_float_text(two412), "1.0576895500643978e+124");
  EXPECT_EQ(toml_float_text(1e300), "1e+300");
  EXPECT_EQ(toml_float_text(-1e-300), "-1e-300");
  EXPECT_EQ(toml_float_text(5e-324), "5e-324");
  EXPECT_EQ(toml_float_text(std::numeric_limits<double>::max()), "1.7976931348623157e+308");
  // Every exponent-form text is parsed again and must give back the identical double.
  for (double x : {two411, -two411, two412, 1e300, -1e-300, 5e-324, std::numeric_limits<double>::max(), 1e-100}) {
    auto back = parse_toml("v = " + toml_float_text(x) + "\n");
    ASSERT_TRUE(back.has_value()) << toml_float_text(x) << ": " << back.error();
    EXPECT_EQ(back->find("v")->as_float(), x) << toml_float_text(x);
  }

  // f32 fields are written as the text of their widened double; reading narrows it back to the
  // same float, so 12.3f survives even though its text is "12.300000190734863".
  Settings s;
  s.terminal.line_height = 1.2f;
  s.terminal.font_size = 12.3f;
  std::string text = serialize_settings(s).value();
  EXPECT_NE(text.find("\nfont_size = 12.300000190734863\nline_height = 1.2000000476837158\n"), std::string::npos);
  auto back = deserialize_settings(doc(text));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->terminal.line_height, 1.2f);
  EXPECT_EQ(back->terminal.font_size, 12.3f);
}

// The first u64 that is out of range fails the whole serialization instead of producing a partial
// file.
TEST(SettingsWrite, AU64AboveTheTomlRangeFailsTheWrite) {
  Settings s;
  s.terminal.scrollback = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(serialize_settings(s).error(), "out-of-range value for u64 type");
  // Scrollback is set back in range so that the second failure can only come from `idle_secs`.
  s.terminal.scrollback = 10;
  s.stt.idle_secs = 9223372036854775808u;
  EXPECT_EQ(serialize_settings(s).error(), "out-of-range value for u64 type");
}

// Values that stress quoting, float forms, integer widths and optional keys.
Settings tricky_settings() {
  Settings s;
  s.general.log_level = "quote \" backslash \\ newline \n tab \t cr \r bell \x07 del \x7f end";
  s.shortcuts.dictate = "";
  s.shortcuts.overlay = "héllo ✓ 日本 \U0001F600";
  s.shortcuts.agent_stop = "'single' \"double\" '''triple'''";
  s.terminal.font_family = "#not a comment";
  s.terminal.font_size = 13.1f;
  s.terminal.line_height = -0.0f;
  s.terminal.scrollback = 9223372036854775807u;
  s.terminal.shell = "C:\\path\\to";
  s.dictation.input_device_id = "";
  s.dictation.input_device_label = "= [x] {y}";
  s.dictation.http_port = 65535;
  s.dictation.keep_audio_count = 4294967295u;
  s.stt.idle_secs = 0;
  s.models.extra_dirs = {"only one"};
  s.orb.margin = std::numeric_limits<std::int32_t>::min();
  s.orb.x = std::numeric_limits<std::int32_t>::max();
  s.orb.y = -1;
  s.overlay.width_percent = 0;
  s.agents.kelvane.toolsets = {};
  s.agents.approval_timeout_secs = 9223372036854775807u;
  s.hub.hosts = {"tunnel.example"};
  s.hub.claude.max_budget_usd = 0.1;
  s.hub.slack.channels = {"C1", "C1"};
  s.hub.relay.url = "";
  // Profiles: env keys that need quoting, an empty env, present and absent optional parts.
  Profile full{"shell", "", {"bash", "-l"}, "", {{"B", "2"}, {"A", "1"}, {"a b", "\"q\""}, {"", "empty key"},
                                                {"d\u00e9j\u00e0", "x\ny"}},
               true, InitialInput{"claude\n", false, {"> ", "$"}, 0, 9223372036854775807u}};
  Profile bare;
  bare.name = "bare";
  Profile partial{"p", "t", {}, std::nullopt, {}, false, InitialInput{}};
  // `bare` is listed twice, so duplicate profiles have to survive the round trip as well.
  s.profiles = {full, bare, partial, bare};
  return s;
}

// Keeps the tree next to its text, so the tree can be compared with what another reader gets from
// the text.
struct Written {
  std::string text;
  TomlValue tree;
};

// The tree is produced first and then rendered, so a failure in `settings_to_toml` shows up before
// any text is written.
Written write(const Settings& s) {
  auto tree = settings_to_toml(s);
  EXPECT_TRUE(tree.has_value());
  return {write_toml_document(*tree), *tree};
}

// Python reads the file to exactly the tree we meant to write: same keys in the same order, same
// kinds, same strings byte for byte, same doubles bit for bit.
void expect_python_reads_same(const qm::testing::TempDir& dir, const Written& w) {
  std::string file = dir / "settings.toml";
  qm::testing::write_file(file, w.text);
  auto py = python_toml_dump(file);
  ASSERT_TRUE(py.failure.empty()) << py.failure;
  // Every section is there: `version`, the twelve section tables, and `profiles` unless it is empty.
  ASSERT_GE(w.tree.entries().size(), 13u);
  // The dump's first line gives the top-level entry count, checked first so that a missing section
  // gives a short failure message.
  ASSERT_TRUE(py.out.starts_with(fmt::format(". table {}\n", w.tree.entries().size()))) << py.out;
  // `dump` formats our tree the same way the Python helper formats its result, so string equality
  // means the same keys, order, kinds and values.
  EXPECT_EQ(py.out, dump(w.tree)) << w.text;
}

TEST(SettingsWrite, PythonTomllibReadsEveryWrittenFileWithTheSameValues) {
  qm::testing::TempDir dir;
  Settings nan_font;
  nan_font.terminal.font_size = std::numeric_limits<float>::quiet_NaN();
  nan_font.terminal.line_height = std::numeric_limits<float>::infinity();
  nan_font.models.extra_dirs = {"a", "b", "c"};
  // Covers the defaults, the tricky values, and a NaN font size with an infinite line height and a
  // three-element list.
  for (const Settings& s : {Settings{}, tricky_settings(), nan_font}) expect_python_reads_same(dir, write(s));
}

TEST(SettingsWrite, OurReaderReadsTheWrittenFileAsAnEqualSettings) {
  for (const Settings& s : {Settings{}, tricky_settings()}) {
    Written w = write(s);
    auto back = deserialize_settings(doc(w.text));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, s) << w.text;
  }
}

// Random values of every kind for every section, the profile list included.
class RandomSettings {
 public:
  // A fixed seed makes every run generate the same sequence of settings.
  explicit RandomSettings(std::uint32_t seed) : rng_(seed) {}

  // The brace lists fill fields by position, so each must follow its struct's field order; a
  // reordered struct would still compile if the kinds line up.
  Settings next() {
    Settings s;
    s.general = {text(), flag(), pick<GpuMode>(2)};
    s.appearance.theme = pick<Theme>(3);
    s.shortcuts = {text(), text(), text(), text(), text()};
    s.overlay = {pick<WindowBackend>(3), flag(), u32(), u32(), pick<EscHides>(3), u64()};
    s.terminal = {text(), pick<TerminalPalette>(3), f32(), f32(), u64(), text(), pick<Osc52>(3),
                  pick<CursorShape>(3), flag(), flag()};
    s.memory.trim_after_close = flag();
    s.dictation = {text(), text(), text(), flag(), pick<Cleanup>(2), flag(), pick<PasteMethod>(4),
                   pick<PasteCombo>(2), flag(), flag(), maybe_text(), maybe_text(), u32(), u32(), flag(), u32(),
                   u32(), u32(), flag(), static_cast<std::uint16_t>(u32())};
    s.stt = {text(), u64(), u32(), flag()};
    s.models.extra_dirs = list();
    s.orb = {pick<OrbVisible>(3), pick<Corner>(4), i32(), maybe_i32(), maybe_i32()};
    s.agents = {pick<AgentMode>(3), u64(), u32(), flag(), pick<ContextCapture>(3), flag(), flag(),
                {pick<KelvaneInject>(3), text(), list(), text(), u32()}};
    auto& h = s.hub;
    h.enabled = flag();
    h.port = static_cast<std::uint16_t>(u32());
    h.bind = text();
    h.account_mode = pick<AccountMode>(2);
    h.issuer = text();
    h.jwks_url = text();
    h.audience = text();
    h.hosts = list();
    h.claude = {text(), text(), u32(), f64(), u32()};
    h.tailnet = {flag(), text()};
    h.relay = {flag(), text()};
    h.telegram = {flag(), text(), text()};
    h.slack = {flag(), text(), text(), text(), list(), text()};
    h.ploverd = {flag(), text(), text()};
    h.voice = {flag(), text(), text()};
    h.limits = {u32(), u32(), u32(), u64(), u32()};
    // Up to three profiles, each with up to three env entries; when a key is drawn twice, the
    // later value replaces the earlier one.
    for (std::uint32_t n = below(4); n > 0; --n) {
      Profile p{text(), text(), list(), maybe_text(), {}, flag(), std::nullopt};
      for (std::uint32_t k = below(4); k > 0; --k) p.env[text()] = text();
      if (flag()) p.initial_input = InitialInput{text(), flag(), list(), u64(), u64()};
      s.profiles.push_back(std::move(p));
    }
    return s;
  }

 private:
  std::mt19937 rng_;

  // Uniform over 0 to n − 1; n must be at least 1.
  std::uint32_t below(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }
  bool flag() { return below(2) == 1; }
  template <class E>
  E pick(std::uint32_t n) {
    return static_cast<E>(below(n));
  }
  // Half the draws are small (below 200) and half cover the full 32-bit range.
  std::uint32_t u32() { return flag() ? below(200) : static_cast<std::uint32_t>(rng_()); }
  // Draws above `INT32_MAX` wrap to negative values, so both signs occur.
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  // The 32-bit draw shifted by 31 has its top bit at bit 62, and XOR with another 32-bit draw
  // stays below 2^63, so every value fits a TOML integer.
  std::uint64_t u64() { return (static_cast<std::uint64_t>(rng_()) << 31) ^ rng_(); }  // below 2^63
  // Random bit patterns give infinities, subnormals and negative zero; NaN patterns are drawn
  // again, and half the time a simple value from 0 to 39.99 is returned instead.
  float f32() {
    for (;;) {
      std::uint32_t bits = static_cast<std::uint32_t>(rng_());
      float f;
      std::memcpy(&f, &bits, sizeof f);
      if (!std::isnan(f)) return flag() ? f : static_cast<float>(below(4000)) / 100.0f;
    }
  }
  double f64() {
    for (;;) {
      // Two 32-bit draws are combined into the 64 bits of a double.
      std::uint64_t bits = (static_cast<std::uint64_t>(rng_()) << 32) | rng_();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      if (!std::isnan(d)) return flag() ? d : static_cast<double>(below(100000)) / 100.0;
    }
  }
  std::string text() {
    // Pieces chosen to stress escaping: quotes, backslash, control characters, NUL, DEL,
    // multi-byte UTF-8, line separator, BOM, triple quotes, and a literal backslash-u sequence.
    static const std::vector<std::string> pieces = {
        "a",    "Z",      " ",      "=",      "#",          "[",      "]",      "{",   "'",
        "\"",   "\\",     "\n",     "\r",     "\t",         "\x01",   "\x1f",   "\x7f", std::string(1, '\0'),
        "\u00e9", "\u65e5", "\U0001F600", "\u2028", "\ufeff", "'''", "\"\"\"", "\\u0041"};
    std::string s;
    // From zero to eleven pieces, so the empty string is also produced.
    for (std::uint32_t n = below(12); n > 0; --n) s += pieces[below(static_cast<std::uint32_t>(pieces.size()))];
    return s;
  }
  std::optional<std::string> maybe_text() { return flag() ? std::optional<std::string>(text()) : std::nullopt; }
  std::optional<std::int32_t> maybe_i32() { return flag() ? std::optional<std::int32_t>(i32()) : std::nullopt; }
  std::vector<std::string> list() {
    std::vector<std::string> v;
    for (std::uint32_t n = below(4); n > 0; --n) v.push_back(text());
    return v;
  }
};

// 300 generated settings each make a full round trip through our reader; every fifteenth one (i =
// 0, 15, …, 285, twenty in all) is also checked with Python.
TEST(SettingsWrite, RandomSettingsSurviveTheRoundTrip) {
  qm::testing::TempDir dir;
  RandomSettings gen(20261213);
  for (int i = 0; i < 300; ++i) {
    Settings s = gen.next();
    Written w = write(s);
    auto back = deserialize_settings(doc(w.text));
    ASSERT_TRUE(back.has_value()) << back.error().message << "\n" << w.text;
    ASSERT_EQ(*back, s) << w.text;
    if (i % 15 == 0) expect_python_reads_same(dir, w);
  }
}

// A present optional string is written even when it is empty, and an absent one is left out; a
// one-element list stays inline, while two or more elements go on separate lines with four-space
// indent and a trailing comma.
TEST(SettingsWrite, OptionalKeysAndLists) {
  Settings s;
  s.dictation.input_device_id = "";
  s.orb.x = -50;
  std::string text = serialize_settings(s).value();
  EXPECT_NE(text.find("\nsound_cues = true\ninput_device_id = \"\"\nkeep_audio_count = 25\n"), std::string::npos);
  EXPECT_EQ(text.find("input_device_label"), std::string::npos);
  EXPECT_NE(text.find("\nmargin = 24\nx = -50\n"), std::string::npos);
  EXPECT_EQ(text.find("\ny = "), std::string::npos);

  s.models.extra_dirs = {"/a"};
  EXPECT_NE(serialize_settings(s).value().find("extra_dirs = [\"/a\"]\n"), std::string::npos);
  s.models.extra_dirs = {"/a", "/b"};
  EXPECT_NE(serialize_settings(s).value().find("extra_dirs = [\n    \"/a\",\n    \"/b\",\n]\n"), std::string::npos);
}

}  // namespace
}  // namespace qm::config
