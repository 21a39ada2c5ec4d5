// Reading the top level and the application sections: defaults, unknown keys, positional forms and
// which error is reported first.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qm-config/settings_io.hpp"
#include "settings_test_util.hpp"

namespace qm::config {
namespace {

using testing::read_error;
using testing::read_settings_text;

// Every key of the application sections set away from its default.
constexpr const char* kEveryKey = R"(
version = 1

[general]
log_level = "debug"
debug_control = true
gpu_mode = "default"

[appearance]
theme = "dark"

[shortcuts]
dictate = "F9"
overlay = "whatever text"
dictate_to_terminal = ""
dictate_and_send = "Alt+Return"
agent_stop = "Ctrl+Alt+Escape"

[overlay]
backend = "wayland"
always_on_top = false
width_percent = 20
height_percent = 101
esc_hides = "always"
release_after_secs = 3601

[terminal]
font_family = "Iosevka Term"
palette = "follow-theme"
font_size = 11.5
line_height = 1.25
scrollback = 5
shell = "/bin/zsh"
osc52 = "read-write"
cursor_shape = "beam"
cursor_blink = true
kitty_keyboard = false

[memory]
trim_after_close = false

[dictation]
model = "base.en"
language = "de"
vocabulary = "Quellmark, Kelvane"
vad = false
cleanup = "lite"
auto_paste = false
paste_method = "xtest"
paste_combo = "ctrl-shift-v"
restore_clipboard = false
sound_cues = false
input_device_id = "alsa:hw:1"
input_device_label = "USB mic"
keep_audio_count = 7
max_minutes = 0
preview_enabled = false
preview_seconds = 9
preview_max_lines = 11
preview_font_px = 30
http_mirror = true
http_port = 8080

[stt]
device = "vulkan:0"
idle_secs = 10
threads = 300
notify_cpu_fallback = false

[models]
extra_dirs = ["/opt/models", "~/m"]

[orb]
visible = "never"
corner = "top-left"
margin = -5
x = -50
y = 12
)";

// Builds the record that kEveryKey should read into. The brace lists fill fields in declaration
// order, which here matches the key order of each section in the text. Several values lie outside
// what validate_settings accepts, for example overlay height 101, release 3601, stt threads 300
// and orb margin -5, so this also shows that reading does not clamp them.
Settings every_key_expected() {
  Settings s;
  s.general = {"debug", true, GpuMode::default_};
  s.appearance.theme = Theme::dark;
  s.shortcuts = {"F9", "whatever text", "", "Alt+Return", "Ctrl+Alt+Escape"};
  // In order: backend, always_on_top, width_percent, height_percent, esc_hides,
  // release_after_secs.
  s.overlay = {WindowBackend::wayland, false, 20, 101, EscHides::always, 3601};
  s.terminal = {"Iosevka Term", TerminalPalette::follow_theme, 11.5f, 1.25f, 5, "/bin/zsh", Osc52::read_write,
                CursorShape::beam, true, false};
  s.memory.trim_after_close = false;
  // Dictation is set field by field through a reference, so a field can be added to the record
  // without shifting any of these assignments.
  auto& d = s.dictation;
  d.model = "base.en";
  d.language = "de";
  d.vocabulary = "Quellmark, Kelvane";
  d.vad = false;
  d.cleanup = Cleanup::lite;
  d.auto_paste = false;
  d.paste_method = PasteMethod::xtest;
  d.paste_combo = PasteCombo::ctrl_shift_v;
  d.restore_clipboard = false;
  d.sound_cues = false;
  d.input_device_id = "alsa:hw:1";
  d.input_device_label = "USB mic";
  d.keep_audio_count = 7;
  d.max_minutes = 0;
  d.preview_enabled = false;
  d.preview_seconds = 9;
  d.preview_max_lines = 11;
  d.preview_font_px = 30;
  d.http_mirror = true;
  d.http_port = 8080;
  // In order: device, idle_secs, threads, notify_cpu_fallback; 300 threads is above the
  // validator's limit of 256.
  s.stt = {"vulkan:0", 10, 300, false};
  s.models.extra_dirs = {"/opt/models", "~/m"};
  s.orb = {OrbVisible::never, Corner::top_left, -5, -50, 12};
  return s;
}

TEST(SettingsRead, EveryKeyOfTheApplicationSectionsIsRead) {
  auto s = read_settings_text(kEveryKey);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  // Values out of the application's range are read unchanged: correcting them is the validator's.
  EXPECT_EQ(*s, every_key_expected());
}

TEST(SettingsRead, MissingTakesDefaultsAndUnknownIsIgnored) {
  // Both an empty document and one holding only version = 1 give the default record.
  EXPECT_EQ(read_settings_text("").value(), Settings{});
  EXPECT_EQ(read_settings_text("version = 1\n").value(), Settings{});
  // Empty sections read like missing ones.
  EXPECT_EQ(read_settings_text("[general]\n[appearance]\n[shortcuts]\n[overlay]\n[terminal]\n[memory]\n"
                               "[dictation]\n[stt]\n[models]\n[orb]\n")
                .value(),
            Settings{});
  // Unknown keys and sections of any shape; keys are case-sensitive.
  EXPECT_EQ(read_settings_text("colour = 1\n[overlay]\nopacity = 0.5\n[colours]\nx = { a = [1, { b = 2 }] }\n"
                               "[[widgets]]\nname = 3\n[terminal]\nFont_Size = 20\n[shortcuts]\nextra = 5\n")
                .value(),
            Settings{});

  // A single key changes only its own field, so the expected record is the default with
  // width_percent set to 50.
  auto s = read_settings_text("[overlay]\nwidth_percent = 50\n");
  ASSERT_TRUE(s.has_value());
  Settings expected;
  expected.overlay.width_percent = 50;
  EXPECT_EQ(*s, expected);
}

// In the array form, elements bind to fields in declaration order, and trailing fields keep their
// defaults. ["wayland", false] sets only backend and always_on_top, memory = [] reads as an empty
// section, and [["/a"]] fills extra_dirs, the first field of models.
TEST(SettingsRead, SectionsWrittenAsArraysAreReadByPosition) {
  auto s = read_settings_text("overlay = [\"wayland\", false]\nstt = [\"cpu\", 1, 2, false]\nmodels = [[\"/a\"]]\n"
                              "memory = []\n");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  Settings expected;
  expected.overlay.backend = WindowBackend::wayland;
  expected.overlay.always_on_top = false;
  expected.stt = {"cpu", 1, 2, false};
  expected.models.extra_dirs = {"/a"};
  EXPECT_EQ(*s, expected);

  // One element too many; an element error carries no key of its own.
  EXPECT_EQ(read_error("memory = [true, \"x\"]"), "invalid length 2, expected fewer elements in array");
  // stt has four fields, so a fifth element is rejected, and the message reports the full length
  // of 5.
  EXPECT_EQ(read_error("stt = [\"cpu\", 1, 2, false, 5]"), "invalid length 5, expected fewer elements in array");
  // The 1 sits in the always_on_top slot and fails as a non-boolean. The path stops at "overlay"
  // because an element has no key of its own.
  auto e = read_settings_text("overlay = [\"x11\", 1]");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message, "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(e.error().path, std::vector<std::string>{"overlay"});
}

TEST(SettingsRead, TheFirstBadValueInKeyOrderIsReported) {
  // [terminal] comes first in the document, [dictation] first in key order.
  auto e = read_settings_text("[terminal]\nfont_size = \"big\"\n[dictation]\nvad = \"yes\"\n");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message, "invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(e.error().path, (std::vector<std::string>{"dictation", "vad"}));

  // Within a section: backend sorts before width_percent.
  e = read_settings_text("[overlay]\nwidth_percent = -1\nbackend = \"X11\"\n");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().path, (std::vector<std::string>{"overlay", "backend"}));

  // A bad version is found after every section ("version" sorts last).
  e = read_settings_text("version = -2\n[stt]\nthreads = -1\n");
  EXPECT_EQ(e.error().path, (std::vector<std::string>{"stt", "threads"}));
}

// Each record's keys in their declared order: every one is found, in that order, and nothing but the
// exact key text is.
TEST(SettingsRead, KeysAreFoundExactlyAndInTheirDeclaredOrder) {
  using Lookup = std::optional<std::size_t> (*)(std::string_view);
  // Holds a record's name for the trace, the function that maps a key to its position, and the
  // keys in their declared order.
  struct Record {
    const char* name;
    Lookup lookup;
    std::vector<std::string> keys;
  };
  const Record records[] = {
      {"Settings",
       &settings_key,
       {"version", "general", "appearance", "shortcuts", "overlay", "terminal", "memory", "dictation", "stt", "models",
        "orb", "agents", "hub", "profiles"}},
      {"TerminalSettings",
       &terminal_settings_key,
       {"font_family", "palette", "font_size", "line_height", "scrollback", "shell", "osc52", "cursor_shape",
        "cursor_blink", "kitty_keyboard"}},
      {"Dictation",
       &dictation_key,
       {"model",
        "language",
        "vocabulary",
        "vad",
        "cleanup",
        "auto_paste",
        "paste_method",
        "paste_combo",
        "restore_clipboard",
        "sound_cues",
        "input_device_id",
        "input_device_label",
        "keep_audio_count",
        "max_minutes",
        "preview_enabled",
        "preview_seconds",
        "preview_max_lines",
        "preview_font_px",
        "http_mirror",
        "http_port"}},
  };
  for (const auto& r : records) {
    SCOPED_TRACE(r.name);
    // Holds the previous key's position. The test checks only that positions strictly increase,
    // not that they are consecutive.
    std::optional<std::size_t> before;
    for (const auto& key : r.keys) {
      SCOPED_TRACE(key);
      auto at = r.lookup(key);
      ASSERT_TRUE(at.has_value());
      if (before) {
        EXPECT_GT(*at, *before);
      }
      before = at;
      std::string upper = key;
      // Uppercases the first letter by shifting its ASCII code. This holds because every listed
      // key starts with a lowercase letter, as in "vad" becoming "Vad".
      upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
      // Near misses for "vad" are "Vad", "vad ", " vad", "va" and "vads"; none of them may match.
      for (const std::string& near : {upper, key + " ", " " + key, key.substr(0, key.size() - 1), key + "s"})
        EXPECT_EQ(r.lookup(near), std::nullopt) << '"' << near << '"';
    }
    // The empty string matches no key in any record.
    EXPECT_EQ(r.lookup(""), std::nullopt);
  }
  // The record readers match their own keys only.
  EXPECT_EQ(settings_key("scrollback"), std::nullopt);
  EXPECT_EQ(dictation_key("version"), std::nullopt);
}

}  // namespace
}  // namespace qm::config
