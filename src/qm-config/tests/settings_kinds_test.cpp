// Strict kinds of the hub, link, agents and profile keys: every key of the wrong kind, and every
// integer outside its width, fails the whole load of a real file with the exact text; right kinds of
// the same keys load.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qm-config/settings_file.hpp"
#include "test_support.hpp"

namespace qm::config {
namespace {

// Groups the keys by the value their reader expects; bad_values and good_value both switch on it.
enum class Kind { Text, Bool, U16, U32, U64, F64, TextList, Enum, Record, TextMap, OptionalRecord };

// Each key with its kind as the file contract gives it; `header` is the text that opens its table.
struct Key {
  // An empty header puts the key at the top level of the file.
  std::string header;
  std::string key;
  Kind kind;
  std::string detail = {};  // the record's name, or the enumeration's expected list
};

// Lists each key once. A sub-table appears both as a Record key under its parent and as the header
// for its own keys. Both profile headers open a new [[profiles]] entry, so each document holds
// exactly one profile.
std::vector<Key> keys() {
  const std::string hub = "[hub]";
  const std::string agents = "[agents]";
  const std::string kelvane = "[agents.kelvane]";
  const std::string profile = "[[profiles]]";
  // The two lines create a fresh profile and then its initial_input table, so the key that follows
  // lands inside that table.
  const std::string input = "[[profiles]]\n[profiles.initial_input]";
  return {
      {"", "agents", Kind::Record, "Agents"},
      {"", "hub", Kind::Record, "HubSettings"},
      {agents, "mode", Kind::Enum, "one of `watch`, `ask`, `trusted`"},
      {agents, "approval_timeout_secs", Kind::U64},
      {agents, "trusted_minutes", Kind::U32},
      {agents, "link_skills", Kind::Bool},
      {agents, "context", Kind::Enum, "one of `off`, `title`, `title-and-screenshot`"},
      {agents, "speak", Kind::Bool},
      {agents, "log_typed_text", Kind::Bool},
      {agents, "kelvane", Kind::Record, "KelvaneSettings"},
      {kelvane, "inject", Kind::Enum, "one of `all`, `agents`, `none`"},
      {kelvane, "api", Kind::Text},
      {kelvane, "toolsets", Kind::TextList},
      {kelvane, "standing_order", Kind::Text},
      {kelvane, "grant_days", Kind::U32},
      {hub, "enabled", Kind::Bool},
      {hub, "port", Kind::U16},
      {hub, "bind", Kind::Text},
      {hub, "account_mode", Kind::Enum, "`required` or `off`"},
      {hub, "issuer", Kind::Text},
      {hub, "jwks_url", Kind::Text},
      {hub, "audience", Kind::Text},
      {hub, "hosts", Kind::TextList},
      {hub, "claude", Kind::Record, "HubClaude"},
      {hub, "tailnet", Kind::Record, "HubTailnet"},
      {hub, "relay", Kind::Record, "HubRelay"},
      {hub, "telegram", Kind::Record, "HubTelegram"},
      {hub, "slack", Kind::Record, "HubSlack"},
      {hub, "ploverd", Kind::Record, "HubPloverd"},
      {hub, "voice", Kind::Record, "HubVoice"},
      {hub, "limits", Kind::Record, "HubLimits"},
      {"[hub.claude]", "bin", Kind::Text},
      {"[hub.claude]", "cwd", Kind::Text},
      {"[hub.claude]", "max_turns", Kind::U32},
      {"[hub.claude]", "max_budget_usd", Kind::F64},
      {"[hub.claude]", "idle_minutes", Kind::U32},
      {"[hub.claude]", "run_unisolated", Kind::Bool},
      {"[hub.tailnet]", "serve", Kind::Bool},
      {"[hub.tailnet]", "require_login", Kind::Text},
      {"[hub.relay]", "enabled", Kind::Bool},
      {"[hub.relay]", "url", Kind::Text},
      {"[hub.telegram]", "enabled", Kind::Bool},
      {"[hub.telegram]", "token_ref", Kind::Text},
      {"[hub.telegram]", "api_base", Kind::Text},
      {"[hub.slack]", "enabled", Kind::Bool},
      {"[hub.slack]", "app_token_ref", Kind::Text},
      {"[hub.slack]", "bot_token_ref", Kind::Text},
      {"[hub.slack]", "api_base", Kind::Text},
      {"[hub.slack]", "channels", Kind::TextList},
      {"[hub.slack]", "team", Kind::Text},
      {"[hub.ploverd]", "enabled", Kind::Bool},
      {"[hub.ploverd]", "url", Kind::Text},
      {"[hub.ploverd]", "token_ref", Kind::Text},
      {"[hub.voice]", "enabled", Kind::Bool},
      {"[hub.voice]", "model_file", Kind::Text},
      {"[hub.voice]", "device", Kind::Text},
      {"[hub.limits]", "messages_per_minute", Kind::U32},
      {"[hub.limits]", "pair_attempts_per_hour", Kind::U32},
      {"[hub.limits]", "concurrent_conversations", Kind::U32},
      {"[hub.limits]", "approval_expiry_secs", Kind::U64},
      {"[hub.limits]", "max_attachment_mib", Kind::U32},
      {profile, "name", Kind::Text},
      {profile, "title", Kind::Text},
      {profile, "argv", Kind::TextList},
      {profile, "cwd", Kind::Text},
      {profile, "env", Kind::TextMap},
      {profile, "agent", Kind::Bool},
      {profile, "initial_input", Kind::OptionalRecord, "InitialInput"},
      {input, "text", Kind::Text},
      {input, "enter", Kind::Bool},
      {input, "when_screen_shows", Kind::TextList},
      {input, "quiet_ms", Kind::U64},
      {input, "timeout_secs", Kind::U64},
  };
}

// Pairs a TOML literal with the error text expected after "path: ".
struct Bad {
  std::string literal;
  std::string message;
};

// A value of the wrong TOML kind gives "invalid type"; an integer outside the target width gives
// "invalid value". Texts and tables are named by kind alone, while scalars also show the literal.
std::vector<Bad> bad_values(const Key& k) {
  auto type = [](std::string found, std::string what) { return "invalid type: " + found + ", expected " + what; };
  auto value = [](std::string found, std::string what) { return "invalid value: " + found + ", expected " + what; };
  switch (k.kind) {
    case Kind::Text:
      return {{"1", type("integer `1`", "a string")},
              {"true", type("boolean `true`", "a string")},
              {"[\"a\"]", type("sequence", "a string")},
              {"{ a = \"b\" }", type("map", "a string")}};
    case Kind::Bool:
      return {{"\"yes\"", type("string \"yes\"", "a boolean")},
              {"1", type("integer `1`", "a boolean")},
              {"0.0", type("floating point `0.0`", "a boolean")}};
    case Kind::U16:
      // 65536 is one past the u16 maximum of 65535. "8080.0" is refused even though it is whole: a
      // float never converts to an integer.
      return {{"70000", value("integer `70000`", "u16")},
              {"65536", value("integer `65536`", "u16")},
              {"-1", value("integer `-1`", "u16")},
              {"8080.0", type("floating point `8080.0`", "u16")},
              {"\"8080\"", type("string \"8080\"", "u16")}};
    case Kind::U32:
      // 4294967296 is one past the u32 maximum.
      return {{"4294967296", value("integer `4294967296`", "u32")},
              {"-1", value("integer `-1`", "u32")},
              {"1.5", type("floating point `1.5`", "u32")},
              {"10.0", type("floating point `10.0`", "u32")},
              {"false", type("boolean `false`", "u32")}};
    case Kind::U64:
      // TOML integers are signed 64-bit, so every non-negative literal fits u64; only negative
      // ones can fall outside.
      return {{"-1", value("integer `-1`", "u64")},
              {"-9223372036854775808", value("integer `-9223372036854775808`", "u64")},
              {"1.5", type("floating point `1.5`", "u64")},
              {"\"90\"", type("string \"90\"", "u64")}};
    case Kind::F64:
      // Only a string and a boolean are tried, because an integer is accepted for F64 (good_value
      // gives 3).
      return {{"\"3\"", type("string \"3\"", "f64")}, {"true", type("boolean `true`", "f64")}};
    case Kind::TextList:
      // A list with one bad element reports that element's error, expecting "a string", not "a
      // sequence".
      return {{"\"core\"", type("string \"core\"", "a sequence")},
              {"[\"a\", 1]", type("integer `1`", "a string")},
              {"{}", type("map", "a sequence")}};
    case Kind::Enum:
      // Variants are matched case-sensitively and without trimming. An integer gets a different
      // "unit variant" message.
      return {{"\"Ask\"", "unknown variant `Ask`, expected " + k.detail},
              {"\"off \"", "unknown variant `off `, expected " + k.detail},
              {"1", "invalid type: unit variant, expected string only"}};
    case Kind::Record:
    case Kind::OptionalRecord:
      // An OptionalRecord is refused with the same texts as a Record, naming the struct from
      // detail.
      return {{"\"x\"", type("string \"x\"", "struct " + k.detail)},
              {"1", type("integer `1`", "struct " + k.detail)},
              {"true", type("boolean `true`", "struct " + k.detail)}};
    case Kind::TextMap:
      return {{"1", type("integer `1`", "a map")},
              {"[\"A=1\"]", type("sequence", "a map")},
              {"{ A = \"1\", B = 2 }", type("integer `2`", "a string")}};
  }
  return {};
}

// A value of the right kind, so that the key is known to be read (a misspelt key would be skipped).
std::string good_value(const Key& k) {
  // The integer values sit at the top of each width (65535, the u32 maximum, the signed 64-bit
  // maximum), so a good load also shows that the upper edge is accepted.
  switch (k.kind) {
    case Kind::Text: return "\"\"";
    case Kind::Bool: return "true";
    case Kind::U16: return "65535";
    case Kind::U32: return "4294967295";
    case Kind::U64: return "9223372036854775807";
    case Kind::F64: return "3";
    case Kind::TextList: return "[]";
    // Each enum key gets one valid variant; account_mode, the only remaining Enum key, takes
    // "required".
    case Kind::Enum:
      if (k.key == "mode") return "\"watch\"";
      if (k.key == "context") return "\"title-and-screenshot\"";
      if (k.key == "inject") return "\"none\"";
      return "\"required\"";
    case Kind::Record:
    case Kind::OptionalRecord:
    case Kind::TextMap: return "{}";
  }
  return "";
}

// Builds a whole file: the version line, the header if there is one, then the single key line.
// Top-level keys such as hub get no header.
std::string document(const Key& k, const std::string& literal) {
  std::string text = "version = 1\n";
  if (!k.header.empty()) text += k.header + "\n";
  return text + k.key + " = " + literal + "\n";
}

// For each key, every wrong literal must fail the load with kind invalid and the text "path:
// message", leaving the file untouched. Loading the right kind afterwards shows the failures came
// from the value, not from the header or the rest of the document.
TEST(SettingsKinds, EveryWrongKindFailsTheWholeLoadWithTheExactText) {
  qm::testing::TempDir dir;
  const std::string path = dir / "settings.toml";
  for (const auto& k : keys()) {
    SCOPED_TRACE(k.header + " " + k.key);
    const auto bads = bad_values(k);
    EXPECT_FALSE(bads.empty()) << "no wrong kind is tried for this key";
    for (const auto& bad : bads) {
      const std::string text = document(k, bad.literal);
      qm::testing::write_file(path, text);
      auto loaded = load_settings(path);
      // ASSERT ends the whole test at the first document that unexpectedly loads.
      ASSERT_FALSE(loaded.has_value()) << text;
      EXPECT_EQ(loaded.error().kind, SettingsError::Kind::invalid) << text;
      EXPECT_EQ(loaded.error().text(), path + ": " + bad.message) << text;
      EXPECT_EQ(qm::testing::read_file(path), text);  // a refused file is never rewritten
    }
    const std::string good = document(k, good_value(k));
    qm::testing::write_file(path, good);
    auto loaded = load_settings(path);
    // The ternary calls error() only when loading failed.
    EXPECT_TRUE(loaded.has_value()) << good << "\n" << (loaded ? "" : loaded.error().text());
  }
}

// profiles must be an array of tables. A plain [profiles] table counts as a map, a date literal is
// reported as the string "1979-05-27", and any bad value inside one entry refuses the whole file.
TEST(SettingsKinds, TheProfileListAndItsEntries) {
  qm::testing::TempDir dir;
  const std::string path = dir / "settings.toml";
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"profiles = \"shell\"", "invalid type: string \"shell\", expected a sequence"},
      {"profiles = 1", "invalid type: integer `1`, expected a sequence"},
      {"[profiles]\nname = \"a\"", "invalid type: map, expected a sequence"},
      {"profiles = [\"shell\"]", "invalid type: string \"shell\", expected struct Profile"},
      {"profiles = [1]", "invalid type: integer `1`, expected struct Profile"},
      {"profiles = [2.5]", "invalid type: floating point `2.5`, expected struct Profile"},
      {"profiles = [false]", "invalid type: boolean `false`, expected struct Profile"},
      {"profiles = [1979-05-27]", "invalid type: string \"1979-05-27\", expected struct Profile"},
      // One bad entry among good ones: the whole file is unreadable, no profile is skipped.
      {"[[profiles]]\nname = \"a\"\n[[profiles]]\nname = \"b\"\nagent = \"yes\"\n[[profiles]]\nname = \"c\"",
       "invalid type: string \"yes\", expected a boolean"},
      {"[[profiles]]\nname = \"a\"\n[profiles.env]\nPATH = \"/bin\"\nHOME = 7",
       "invalid type: integer `7`, expected a string"},
      {"[[profiles]]\n[profiles.initial_input]\nquiet_ms = -700", "invalid value: integer `-700`, expected u64"},
      {"[[profiles]]\nargv = [\"ls\", [\"-l\"]]", "invalid type: sequence, expected a string"},
      {"[[profiles]]\n[profiles.initial_input]\nwhen_screen_shows = [\"$\", false]",
       "invalid type: boolean `false`, expected a string"},
  };
  for (const auto& c : cases) {
    const std::string text = "version = 1\n" + c.text + "\n";
    qm::testing::write_file(path, text);
    auto loaded = load_settings(path);
    ASSERT_FALSE(loaded.has_value()) << text;
    EXPECT_EQ(loaded.error().text(), path + ": " + c.message) << text;
  }
}

}  // namespace
}  // namespace qm::config
