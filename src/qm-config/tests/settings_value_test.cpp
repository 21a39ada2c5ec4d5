// Enumeration words and value kinds: what each kind accepts and the exact reading errors.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "qm-config/settings_value.hpp"
#include "settings_test_util.hpp"

namespace qm::config {
namespace {

using testing::read_error;
using testing::read_settings_text;
using testing::value;

// One row per enumeration under test; `read` and `write` work on the enum's position in `words`,
// not on the enum type, so a single loop can check every enumeration the same way.
struct EnumCase {
  std::string name;
  std::vector<std::string> words;  // as the file contract lists them, in index order
  // Wraps the enum's own reader and converts its result to a `std::size_t` index, so `*r == i`
  // means the reader returned the i-th word.
  std::function<ReadResult<std::size_t>(const TomlValue&)> read;
  // Builds the TOML value the settings writer produces for the i-th enum value; the tests expect a
  // plain string.
  std::function<TomlValue(std::size_t)> write;
  // Where the key lives in the file, and how to get its value from the read settings.
  std::string section;
  std::string key;
  // Maps read settings to the index of this key's value; it stays empty if `make_case` got no
  // getter, though every case in `all_enums` passes one.
  std::function<std::size_t(const Settings&)> get;
};

// Erases the enum type `E`: the value at index i is taken to be `static_cast<E>(i)`, so `words`
// must list the words in the enum's declaration order.
template <class E>
EnumCase make_case(std::string name, std::vector<std::string> words, ReadResult<E> (*reader)(const TomlValue&),
                   std::string section, std::string key, std::function<E(const Settings&)> get = {}) {
  EnumCase c;
  c.name = std::move(name);
  c.words = std::move(words);
  // The error is passed through unchanged, so the tests compare the reader's own message text.
  c.read = [reader](const TomlValue& v) -> ReadResult<std::size_t> {
    auto e = reader(v);
    // The error is rewrapped in `unexpected` because `ReadResult<E>` and `ReadResult<std::size_t>`
    // are different types; only the value needs converting.
    if (!e) return qm::base::unexpected(e.error());
    return static_cast<std::size_t>(*e);
  };
  // The value is written through `write_setting_field` into a scratch table under key "k" and then
  // taken back out, so the same path as a real settings field is exercised.
  c.write = [](std::size_t i) {
    TomlValue t = TomlValue::table();
    // A failed write is recorded as a test failure here, inside the lambda; `find("k")` is still
    // dereferenced afterwards.
    EXPECT_TRUE(write_setting_field(t, "k", static_cast<E>(i)).has_value());
    return *t.find("k");
  };
  c.section = std::move(section);
  c.key = std::move(key);
  if (get) c.get = [get](const Settings& s) { return static_cast<std::size_t>(get(s)); };
  return c;
}

// Sixteen enumerations, each with at least two words; the bad-input table in the first test uses
// `words[1]` and relies on this.
std::vector<EnumCase> all_enums() {
  return {
      make_case<GpuMode>("GpuMode", {"lean", "default"}, &deserialize_gpu_mode, "general", "gpu_mode",
                         [](const Settings& s) { return s.general.gpu_mode; }),
      make_case<Theme>("Theme", {"system", "light", "dark"}, &deserialize_theme, "appearance", "theme",
                       [](const Settings& s) { return s.appearance.theme; }),
      make_case<WindowBackend>("WindowBackend", {"x11", "wayland", "auto"}, &deserialize_window_backend, "overlay",
                               "backend", [](const Settings& s) { return s.overlay.backend; }),
      make_case<EscHides>("EscHides", {"idle-shell", "never", "always"}, &deserialize_esc_hides, "overlay",
                          "esc_hides", [](const Settings& s) { return s.overlay.esc_hides; }),
      make_case<TerminalPalette>("TerminalPalette", {"dark", "light", "follow-theme"}, &deserialize_terminal_palette,
                                 "terminal", "palette", [](const Settings& s) { return s.terminal.palette; }),
      make_case<Osc52>("Osc52", {"off", "write", "read-write"}, &deserialize_osc52, "terminal", "osc52",
                       [](const Settings& s) { return s.terminal.osc52; }),
      make_case<CursorShape>("CursorShape", {"block", "beam", "underline"}, &deserialize_cursor_shape, "terminal",
                             "cursor_shape", [](const Settings& s) { return s.terminal.cursor_shape; }),
      make_case<Cleanup>("Cleanup", {"raw", "lite"}, &deserialize_cleanup, "dictation", "cleanup",
                         [](const Settings& s) { return s.dictation.cleanup; }),
      make_case<PasteMethod>("PasteMethod", {"auto", "portal", "xtest", "clipboard"}, &deserialize_paste_method,
                             "dictation", "paste_method", [](const Settings& s) { return s.dictation.paste_method; }),
      make_case<PasteCombo>("PasteCombo", {"ctrl-v", "ctrl-shift-v"}, &deserialize_paste_combo, "dictation",
                            "paste_combo", [](const Settings& s) { return s.dictation.paste_combo; }),
      make_case<OrbVisible>("OrbVisible", {"while-dictating", "always", "never"}, &deserialize_orb_visible, "orb",
                            "visible", [](const Settings& s) { return s.orb.visible; }),
      make_case<Corner>("Corner", {"top-left", "top-right", "bottom-left", "bottom-right"}, &deserialize_corner, "orb",
                        "corner", [](const Settings& s) { return s.orb.corner; }),
      make_case<AgentMode>("AgentMode", {"watch", "ask", "trusted"}, &deserialize_agent_mode, "agents", "mode",
                           [](const Settings& s) { return s.agents.mode; }),
      make_case<ContextCapture>("ContextCapture", {"off", "title", "title-and-screenshot"},
                                &deserialize_context_capture, "agents", "context",
                                [](const Settings& s) { return s.agents.context; }),
      make_case<KelvaneInject>("KelvaneInject", {"all", "agents", "none"}, &deserialize_kelvane_inject,
                               "agents.kelvane", "inject", [](const Settings& s) { return s.agents.kelvane.inject; }),
      make_case<AccountMode>("AccountMode", {"required", "off"}, &deserialize_account_mode, "hub", "account_mode",
                             [](const Settings& s) { return s.hub.account_mode; }),
  };
}

// The expected list of the wrong-word error, spelled out independently of the reader.
std::string expected_list(const std::vector<std::string>& words) {
  // Two words give "`lean` or `default`"; three or more give "one of `system`, `light`, `dark`",
  // with commas and no "or".
  if (words.size() == 2) return "`" + words[0] + "` or `" + words[1] + "`";
  std::string s = "one of ";
  // The first word gets no leading comma: for i = 0 the text appended is "`" + word, and for later
  // words it is ", `" + word.
  for (std::size_t i = 0; i < words.size(); ++i) s += (i ? ", `" : "`") + words[i] + "`";
  return s;
}

// Expects a non-empty word whose first character is a lowercase ASCII letter, which holds for
// every word in `all_enums`; "dark" becomes "Dark".
std::string capitalised(std::string w) {
  w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

TEST(SettingsEnums, EveryEnumerationReadsItsWordsAndRefusesOtherForms) {
  auto cases = all_enums();
  // Guards the count, so an enumeration added to the table without updating this number fails
  // here.
  ASSERT_EQ(cases.size(), 16u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t i = 0; i < c.words.size(); ++i) {
      const std::string& w = c.words[i];
      // The word itself, and the one-entry table forms with an empty table or array.
      for (const std::string& lit : {"\"" + w + "\"", "{ \"" + w + "\" = {} }", "{ \"" + w + "\" = [] }"}) {
        auto r = c.read(value(lit));
        ASSERT_TRUE(r.has_value()) << lit << ": " << r.error().message;
        EXPECT_EQ(*r, i) << lit;
      }
      // Written as its plain word, and read back.
      TomlValue written = c.write(i);
      // The writer always uses the bare string form, never the one-key table form that the reader
      // also accepts.
      ASSERT_EQ(written.kind(), TomlValue::Kind::string);
      EXPECT_EQ(written.text(), w);
      EXPECT_EQ(c.read(written).value(), i);

      // Case, blanks and the empty text are not words.
      for (const std::string& bad : {capitalised(w), " " + w, w + " ", std::string()}) {
        std::string msg = "unknown variant `" + bad + "`, expected " + expected_list(c.words);
        auto r = c.read(TomlValue::string(bad));
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().message, msg);
        // The same message comes back when the bad word is used as the key of the one-key table
        // form.
        auto t = c.read(value("{ \"" + bad + "\" = {} }"));
        ASSERT_FALSE(t.has_value());
        EXPECT_EQ(t.error().message, msg);
      }
    }
    // The first word is used to build malformed table forms, so the failures below come from the
    // table's shape rather than from an unknown word.
    std::string w = c.words[0];
    struct Bad {
      std::string literal;
      std::string message;
    };
    // A table must hold exactly one key whose value is an empty table or an empty array; a scalar
    // that is neither a string nor a table is reported as a unit variant type error, and so is an
    // array.
    const std::vector<Bad> bads = {
        {"{}", "wanted exactly 1 element, found 0 elements"},
        {"{ \"" + w + "\" = {}, \"" + c.words[1] + "\" = {} }", "wanted exactly 1 element, more than 1 element"},
        {"{ \"" + w + "\" = 1 }", "expected table, found integer"},
        {"{ \"" + w + "\" = 1.5 }", "expected table, found float"},
        {"{ \"" + w + "\" = \"x\" }", "expected table, found string"},
        {"{ \"" + w + "\" = true }", "expected table, found boolean"},
        {"{ \"" + w + "\" = 1979-05-27 }", "expected table, found datetime"},
        {"{ \"" + w + "\" = [1] }", "expected empty array"},
        {"{ \"" + w + "\" = { a = 1 } }", "expected empty table"},
        {"1", "invalid type: unit variant, expected string only"},
        {"2.5", "invalid type: unit variant, expected string only"},
        {"true", "invalid type: unit variant, expected string only"},
        {"1979-05-27", "invalid type: unit variant, expected string only"},
        {"[\"" + w + "\"]", "invalid type: unit variant, expected string only"},
    };
    // Each malformed value must fail with exactly its listed message.
    for (const auto& b : bads) {
      auto r = c.read(value(b.literal));
      ASSERT_FALSE(r.has_value()) << b.literal;
      EXPECT_EQ(r.error().message, b.message) << b.literal;
    }
  }
}

// Reads each word through a real settings text, so section and key routing is checked as well as
// the enum reader.
TEST(SettingsEnums, KeysInTheFileTakeTheirEnumeration) {
  for (const auto& c : all_enums()) {
    SCOPED_TRACE(c.name);
    for (std::size_t i = 0; i < c.words.size(); ++i) {
      auto s = read_settings_text("[" + c.section + "]\n" + c.key + " = \"" + c.words[i] + "\"\n");
      ASSERT_TRUE(s.has_value()) << s.error().message;
      EXPECT_EQ(c.get(*s), i);
      // A header table whose only key is the word, holding an empty table.
      auto h = read_settings_text("[" + c.section + "." + c.key + "]\n\"" + c.words[i] + "\" = {}\n");
      ASSERT_TRUE(h.has_value()) << h.error().message;
      EXPECT_EQ(c.get(*h), i);
    }
    // A capitalised word inside a file fails the whole read, and the error carries the key path
    // that led to the bad value.
    auto bad = read_settings_text("[" + c.section + "]\n" + c.key + " = \"" + capitalised(c.words[0]) + "\"\n");
    ASSERT_FALSE(bad.has_value());
    std::vector<std::string> path;  // the section's dotted name split into its keys, then the key
    // Splits the dotted section name: "agents.kelvane" gives "agents" and then "kelvane";
    // "general" has no dot, so `find` returns npos, `substr` takes the rest and the loop stops
    // after one pass.
    for (std::size_t from = 0, dot = 0; dot != std::string::npos; from = dot + 1) {
      dot = c.section.find('.', from);
      path.push_back(c.section.substr(from, dot == std::string::npos ? std::string::npos : dot - from));
    }
    path.push_back(c.key);
    EXPECT_EQ(bad.error().path, path);
  }
}

TEST(SettingsEnums, ErrorTextsSpelledOut) {
  EXPECT_EQ(read_error("[appearance]\ntheme = \"Dark\""),
            "unknown variant `Dark`, expected one of `system`, `light`, `dark`");
  EXPECT_EQ(read_error("[general]\ngpu_mode = \"fast\""), "unknown variant `fast`, expected `lean` or `default`");
  // "auto" is a word of other enumerations, but each reader accepts only its own words.
  EXPECT_EQ(read_error("[general]\ngpu_mode = \"auto\""), "unknown variant `auto`, expected `lean` or `default`");
  EXPECT_EQ(read_error("[dictation]\npaste_method = \"Clipboard\""),
            "unknown variant `Clipboard`, expected one of `auto`, `portal`, `xtest`, `clipboard`");
  // The `*_from_word` helpers produce the same messages as the readers used by the file path.
  EXPECT_EQ(corner_from_word("left").error().message,
            "unknown variant `left`, expected one of `top-left`, `top-right`, `bottom-left`, `bottom-right`");
  EXPECT_EQ(account_mode_from_word("Required").error().message,
            "unknown variant `Required`, expected `required` or `off`");
  EXPECT_EQ(paste_method_from_word("xtest").value(), PasteMethod::xtest);
  EXPECT_EQ(write_corner(Corner::bottom_right).text(), "bottom-right");
  EXPECT_EQ(write_paste_method(PasteMethod::clipboard).text(), "clipboard");
}

// Integer fields check the value against their width and reject every float, integral ones like
// 2.0 included; a wrong kind is reported as "invalid type", an out-of-range integer as "invalid
// value".
TEST(SettingsValues, WrongKindsAndWidthsFailWithExactTexts) {
  struct Case {
    std::string document;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"[overlay]\nwidth_percent = -5", "invalid value: integer `-5`, expected u32"},
      {"[overlay]\nwidth_percent = 4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"[overlay]\nwidth_percent = 50.5", "invalid type: floating point `50.5`, expected u32"},
      {"[overlay]\nwidth_percent = 2.0", "invalid type: floating point `2.0`, expected u32"},
      {"[overlay]\nwidth_percent = -0.0", "invalid type: floating point `-0.0`, expected u32"},
      {"[overlay]\nheight_percent = nan", "invalid type: floating point `NaN`, expected u32"},
      {"[overlay]\nheight_percent = -inf", "invalid type: floating point `-inf`, expected u32"},
      {"[overlay]\nrelease_after_secs = -1", "invalid value: integer `-1`, expected u64"},
      {"[dictation]\nhttp_port = 70000", "invalid value: integer `70000`, expected u16"},
      {"[dictation]\nhttp_port = 65536", "invalid value: integer `65536`, expected u16"},
      {"[stt]\nthreads = -1", "invalid value: integer `-1`, expected u32"},
      {"[terminal]\nscrollback = -1", "invalid value: integer `-1`, expected usize"},
      {"[terminal]\nscrollback = 1.5", "invalid type: floating point `1.5`, expected usize"},
      {"[orb]\nmargin = 2147483648", "invalid value: integer `2147483648`, expected i32"},
      {"[orb]\nx = -2147483649", "invalid value: integer `-2147483649`, expected i32"},
      {"[orb]\ny = \"3\"", "invalid type: string \"3\", expected i32"},
      {"[dictation]\nvad = \"yes\"", "invalid type: string \"yes\", expected a boolean"},
      {"[dictation]\nvad = 1979-05-27", "invalid type: string \"1979-05-27\", expected a boolean"},
      {"[dictation]\nvad = \"a\\\"b\\\\c\\n\\t\\u0001\"",
       "invalid type: string \"a\\\"b\\\\c\\n\\t\\u{1}\", expected a boolean"},
      {"[memory]\ntrim_after_close = 1", "invalid type: integer `1`, expected a boolean"},
      {"[general]\nlog_level = true", "invalid type: boolean `true`, expected a string"},
      {"[general]\nlog_level = 0.25", "invalid type: floating point `0.25`, expected a string"},
      {"[dictation]\nvocabulary = [\"a\", \"b\"]", "invalid type: sequence, expected a string"},
      {"[dictation]\ninput_device_id = 3", "invalid type: integer `3`, expected a string"},
      {"[terminal]\nfont_size = \"14\"", "invalid type: string \"14\", expected f32"},
      {"[terminal]\nline_height = {}", "invalid type: map, expected f32"},
      {"[models]\nextra_dirs = \"/opt\"", "invalid type: string \"/opt\", expected a sequence"},
      {"[models]\nextra_dirs = [\"/opt\", 1]", "invalid type: integer `1`, expected a string"},
      {"[shortcuts]\ndictate = 5", "invalid type: integer `5`, expected a string"},
      {"stt = 5", "invalid type: integer `5`, expected struct Stt"},
      {"memory = true", "invalid type: boolean `true`, expected struct Memory"},
      {"overlay = 1.5", "invalid type: floating point `1.5`, expected struct Overlay"},
      {"terminal = 1979-05-27", "invalid type: string \"1979-05-27\", expected struct TerminalSettings"},
      {"dictation = \"x\"", "invalid type: string \"x\", expected struct Dictation"},
      {"general = 1", "invalid type: integer `1`, expected struct General"},
      {"orb = false", "invalid type: boolean `false`, expected struct Orb"},
      {"version = -1", "invalid value: integer `-1`, expected u32"},
      {"memory = [true, 1]", "invalid length 2, expected fewer elements in array"},
      {"memory = [1, 2]", "invalid type: integer `1`, expected a boolean"},
  };
  // Each document holds a single bad key, so its error message is the whole expected text.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.document), c.message) << c.document;
}

// Kinds the reader widens or converts: an integer for an f32, an f32 literal out of range, the
// largest i64 for a usize, and dates and times for string keys.
TEST(SettingsValues, AcceptedForms) {
  auto s = read_settings_text(
      "[terminal]\nfont_size = 14\nline_height = 1e39\nscrollback = 9223372036854775807\n"
      "[dictation]\nlanguage = 1979-05-27\nvocabulary = 07:32:00.5\nhttp_port = 0\ninput_device_id = \"\"\n"
      "[orb]\nmargin = -2147483648\nx = 2147483647\n"
      "[general]\nlog_level = 1979-05-27T07:32:00-08:00\n");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->terminal.font_size, 14.0f);
  // 1e39 is beyond the float range and is rounded to infinity instead of being rejected.
  EXPECT_EQ(s->terminal.line_height, std::numeric_limits<float>::infinity());  // too large: never an error
  EXPECT_EQ(s->terminal.scrollback, 9223372036854775807u);
  // A TOML date or time given for a string key is read as its literal text.
  EXPECT_EQ(s->dictation.language, "1979-05-27");
  EXPECT_EQ(s->dictation.vocabulary, "07:32:00.5");
  EXPECT_EQ(s->dictation.http_port, 0);
  // An empty string still counts as present for an optional key, while a missing key leaves
  // `std::nullopt`.
  EXPECT_EQ(s->dictation.input_device_id, std::optional<std::string>(""));
  EXPECT_EQ(s->dictation.input_device_label, std::nullopt);
  EXPECT_EQ(s->orb.margin, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(s->orb.x, 2147483647);
  EXPECT_EQ(s->orb.y, std::nullopt);
  EXPECT_EQ(s->general.log_level, "1979-05-27T07:32:00-08:00");

  // An f32 is the nearest 32-bit float of what was written.
  auto f = read_settings_text("[terminal]\nfont_size = 12.3\n");
  // "12.3" is rounded to the nearest float, so it equals the `12.3f` literal.
  EXPECT_EQ(f.value().terminal.font_size, 12.3f);
}

// TOML integers are signed 64-bit, so a u64 setting can be written only up to 2^63 − 1.
TEST(SettingsValues, WritingAU64AboveTheTomlRangeFails) {
  TomlValue t = TomlValue::table();
  // 2^63, one past the TOML maximum, fails, and so does a `Usize` holding the u64 maximum, with
  // the same message.
  EXPECT_EQ(write_setting_field(t, "k", std::uint64_t{9223372036854775808u}).error(), "out-of-range value for u64 type");
  EXPECT_EQ(write_setting_field(t, "k", Usize{std::numeric_limits<std::uint64_t>::max()}).error(),
            "out-of-range value for u64 type");
  // A write that fails leaves the table unchanged.
  EXPECT_TRUE(t.entries().empty());
  EXPECT_TRUE(write_setting_field(t, "k", std::uint64_t{9223372036854775807u}).has_value());
  // Empty optionals write no key, so after these calls the table holds only the one valid u64.
  EXPECT_TRUE(write_setting_field(t, "absent", std::optional<std::string>{}).has_value());
  EXPECT_TRUE(write_setting_field(t, "none", std::optional<std::int32_t>{}).has_value());
  ASSERT_EQ(t.entries().size(), 1u);
  EXPECT_EQ(t.entries()[0].value.as_integer(), 9223372036854775807);
}

}  // namespace
}  // namespace qm::config
