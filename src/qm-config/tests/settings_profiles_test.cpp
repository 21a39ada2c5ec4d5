// Terminal profiles: reading entries with their defaults, the written layout (env in byte order,
// optional parts left out), and that a migration keeps every section while unknown keys vanish only
// through that save.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qm-config/settings_file.hpp"
#include "qm-config/settings_io.hpp"
#include "settings_test_util.hpp"
#include "test_support.hpp"

namespace qm::config {
namespace {

using testing::read_settings_text;

TEST(SettingsProfiles, EntriesTakeTheirDefaults) {
  auto s = read_settings_text(R"(
[[profiles]]
name = "only a name"

[[profiles]]
name = "partial input"
[profiles.initial_input]
text = "claude"

[[profiles]]
name = "only a name"
cwd = ""
agent = true
env = {}
initial_input = {}

[[profiles]]
name = "full"
title = "Full"
argv = ["bash", "-lc", "exec claude"]
cwd = "~/work"
agent = true
[profiles.env]
B = "2"
A = "1"
[profiles.initial_input]
text = ""
enter = false
when_screen_shows = ["> ", "$"]
quiet_ms = 0
timeout_secs = 18446744
)");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  ASSERT_EQ(s->profiles.size(), 4u);

  Profile bare;
  bare.name = "only a name";
  EXPECT_EQ(s->profiles[0], bare);  // title and argv empty, cwd absent, env empty, not an agent, no input

  EXPECT_EQ(s->profiles[1].initial_input, (InitialInput{"claude", true, {}, 700, 90}));

  // Duplicate names both load, in file order; an empty cwd and empty tables are present values.
  Profile second{"only a name", "", {}, "", {}, true, InitialInput{"", true, {}, 700, 90}};
  EXPECT_EQ(s->profiles[2], second);

  Profile full{"full",
               "Full",
               {"bash", "-lc", "exec claude"},
               "~/work",
               {{"A", "1"}, {"B", "2"}},
               true,
               InitialInput{"", false, {"> ", "$"}, 0, 18446744}};
  EXPECT_EQ(s->profiles[3], full);

  EXPECT_TRUE(read_settings_text("profiles = []\n").value().profiles.empty());
}

TEST(SettingsProfiles, WrittenLayout) {
  Settings s;
  EXPECT_EQ(serialize_settings(s).value().find("profiles"), std::string::npos);

  Profile full{"claude",
               "Claude",
               {"claude"},
               "/w",
               {{"PATH", "/bin"}, {"B", "2"}, {"LANG", "C"}, {"A", "1"}, {"a b", "x"}},
               true,
               InitialInput{"hi", true, {}, 700, 90}};
  Profile bare;
  bare.name = "bare";
  bare.argv = {"bash", "-l"};
  s.profiles = {full, bare};
  std::string text = serialize_settings(s).value();
  const std::string expected_tail = R"(max_attachment_mib = 20

[[profiles]]
name = "claude"
title = "Claude"
argv = ["claude"]
cwd = "/w"
agent = true

[profiles.env]
A = "1"
B = "2"
LANG = "C"
PATH = "/bin"
"a b" = "x"

[profiles.initial_input]
text = "hi"
enter = true
when_screen_shows = []
quiet_ms = 700
timeout_secs = 90

[[profiles]]
name = "bare"
title = ""
argv = [
    "bash",
    "-l",
]
agent = false

[profiles.env]
)";
  ASSERT_TRUE(text.ends_with(expected_tail)) << text;

  // The profile writer on its own: keys in declaration order (env before agent), optional ones left out.
  auto table = serialize_profile(bare).value();
  std::vector<std::string> keys;
  for (const auto& e : table.entries()) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "title", "argv", "env", "agent"}));
  keys.clear();
  auto full_table = serialize_profile(full).value();
  for (const auto& e : full_table.entries()) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "title", "argv", "cwd", "env", "agent", "initial_input"}));

  auto back = deserialize_settings(testing::doc(text));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, s);
}

// A file from before versioning that sets something in every new section, with keys and comments
// that the records do not have.
constexpr const char* kUnversioned = R"(# hand edited
[agents]
speak = true
mood = "calm"

[agents.kelvane]
toolsets = ["core", "ploverd"]
flavour = 1

[hub]
port = 8080
colour = "teal"

[hub.relay]
enabled = true
url = "wss://relay.example.org/"

[hub.voice]
device = "cuda"
colour = 2

[hub.slack]
channels = ["C1"]

[[profiles]]
name = "claude"
icon = "robot"
argv = ["claude", "--continue"]
[profiles.env]
TERM = "xterm"
[profiles.initial_input]
text = "go"
sound = true

[[profiles]]
name = "shell"
)";

TEST(SettingsProfiles, UnknownKeysVanishOnlyThroughTheSaveOfAMigration) {
  qm::testing::TempDir dir;
  const std::string path = dir / "settings.toml";

  // Version 1: read without the unknown keys, and the file is left as it is.
  const std::string versioned = std::string("version = 1\n") + kUnversioned;
  qm::testing::write_file(path, versioned);
  auto plain = load_settings(path);
  ASSERT_TRUE(plain.has_value()) << plain.error().text();
  EXPECT_EQ(qm::testing::read_file(path), versioned);

  // Unversioned: migrated, and the save writes every section's values but none of the unknown keys.
  qm::testing::write_file(path, kUnversioned);
  auto migrated = load_settings(path);
  ASSERT_TRUE(migrated.has_value()) << migrated.error().text();
  EXPECT_EQ(migrated->settings, plain->settings);
  EXPECT_EQ(migrated->warnings,
            std::vector<std::string>{"agents.kelvane.toolsets includes ploverd is out of range; using without ploverd"});

  const Settings& s = migrated->settings;
  EXPECT_TRUE(s.agents.speak);
  EXPECT_EQ(s.agents.kelvane.toolsets, std::vector<std::string>{"core"});
  EXPECT_EQ(s.hub.port, 8080);
  EXPECT_EQ(s.hub.relay, (HubRelay{true, "wss://relay.example.org/"}));
  EXPECT_EQ(s.hub.voice.device, "cuda");
  EXPECT_EQ(s.hub.slack.channels, std::vector<std::string>{"C1"});
  ASSERT_EQ(s.profiles.size(), 2u);
  EXPECT_EQ(s.profiles[0], (Profile{"claude", "", {"claude", "--continue"}, std::nullopt, {{"TERM", "xterm"}}, false,
                                    InitialInput{"go", true, {}, 700, 90}}));
  EXPECT_EQ(s.profiles[1].name, "shell");

  const std::string written = qm::testing::read_file(path);
  EXPECT_EQ(written, serialize_settings(s).value());
  for (const std::string gone : {"hand edited", "\nmood =", "\nflavour =", "\ncolour =", "\nicon =", "\nsound =",
                                  "\"ploverd\""})
    EXPECT_EQ(written.find(gone), std::string::npos) << gone;
  EXPECT_EQ(qm::testing::read_file(dir / "settings.toml.v0.bak"), kUnversioned);

  // The saved file loads again as the same settings, without warnings and without being rewritten.
  auto again = load_settings(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->settings, s);
  EXPECT_TRUE(again->warnings.empty());
  EXPECT_EQ(qm::testing::read_file(path), written);
}

}  // namespace
}  // namespace qm::config
