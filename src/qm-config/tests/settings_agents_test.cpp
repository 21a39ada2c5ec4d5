// The agents section with its kelvane sub-table: defaults, reading every key, and the corrections
// made on loading a real file (the toolset rule, trusted mode, the clamped numbers).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qm-config/settings_file.hpp"
#include "settings_test_util.hpp"
#include "test_support.hpp"

namespace qm::config {
namespace {

using testing::read_settings_text;

// The default kelvane toolsets in their order; a default Agents must compare equal to a value
// built with exactly this list.
const std::vector<std::string> kDefaultToolsets = {"core",   "planning", "build",    "files",  "git",
                                                   "run",    "sessions", "agents",   "memory", "handbook",
                                                   "layout", "process",  "verify"};

// read_settings_text only parses, without the corrections made on loading, and any key left out of
// a table takes its Agents default.
TEST(SettingsAgents, DefaultsAndPartialTables) {
  const Agents a;
  EXPECT_EQ(a.mode, AgentMode::ask);
  EXPECT_EQ(a.approval_timeout_secs, 120u);
  EXPECT_EQ(a.trusted_minutes, 10u);
  EXPECT_TRUE(a.link_skills);
  EXPECT_EQ(a.context, ContextCapture::title);
  EXPECT_FALSE(a.speak);
  EXPECT_FALSE(a.log_typed_text);
  EXPECT_EQ(a.kelvane.inject, KelvaneInject::all);
  EXPECT_EQ(a.kelvane.api, "http://127.0.0.1:7421/api");
  EXPECT_EQ(a.kelvane.toolsets, kDefaultToolsets);
  EXPECT_EQ(a.kelvane.standing_order, "default");
  EXPECT_EQ(a.kelvane.grant_days, 30u);

  // Each text must read as pure defaults: an absent, empty or inline empty table, and unknown
  // keys, including Mode, which differs from mode only in case, are ignored without error.
  for (const std::string text : {"", "[agents]\n", "[agents]\n[agents.kelvane]\n", "agents = { kelvane = {} }\n",
                                 "[agents]\nMode = \"watch\"\ncolour = 1\n[agents.kelvane]\nextra = [1]\n"}) {
    auto s = read_settings_text(text);
    ASSERT_TRUE(s.has_value()) << text << s.error().message;
    EXPECT_EQ(s->agents, Agents{}) << text;
  }

  auto s = read_settings_text("[agents]\nspeak = true\n");
  ASSERT_TRUE(s.has_value());
  Agents expected;
  expected.speak = true;
  EXPECT_EQ(s->agents, expected);

  s = read_settings_text("[agents.kelvane]\ngrant_days = 7\n");
  ASSERT_TRUE(s.has_value());
  expected = Agents{};
  expected.kelvane.grant_days = 7;
  EXPECT_EQ(s->agents, expected);
}

// Through read_settings_text each value comes back exactly as written: trusted_minutes at the u32
// maximum, grant_days of 0, duplicate toolsets, an api with spaces and an empty standing order all
// survive unchecked.
TEST(SettingsAgents, EveryKeyIsReadAsWritten) {
  auto s = read_settings_text(R"(
[agents]
mode = "watch"
approval_timeout_secs = 900
trusted_minutes = 4294967295
link_skills = false
context = "title-and-screenshot"
speak = true
log_typed_text = true

[agents.kelvane]
inject = "none"
api = " http://127.0.0.1:1/api/ "
toolsets = ["git", "git", "Ploverd"]
standing_order = ""
grant_days = 0
)");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  // Aggregate order follows the fields: mode, approval_timeout_secs, trusted_minutes, link_skills,
  // context, speak, log_typed_text, then kelvane with inject, api, toolsets, standing_order and
  // grant_days.
  Agents a{AgentMode::watch, 900, 4294967295u, false, ContextCapture::title_and_screenshot, true, true,
           KelvaneSettings{KelvaneInject::none, " http://127.0.0.1:1/api/ ", {"git", "git", "Ploverd"}, "", 0}};
  EXPECT_EQ(s->agents, a);
}

// load_settings corrects what read_settings_text leaves as written, with one warning per
// correction: mode trusted becomes ask, whether written as a string or as a table; every entry
// exactly equal to ploverd leaves the toolsets; approval_timeout_secs is raised to at least 10,
// trusted_minutes kept within 1 to 120 and grant_days within 1 to 365.
TEST(SettingsAgents, CorrectionsOnLoadingAFile) {
  qm::testing::TempDir dir;
  const std::string path = dir / "settings.toml";
  struct Case {
    std::string text;
    std::vector<std::string> warnings;
    Agents expected;
  };
  // Starts from default Agents and applies one change, so each expected value differs from the
  // defaults only where the case says.
  auto with = [](auto change) {
    Agents a;
    change(a);
    return a;
  };
  // One warning for the whole list, however many ploverd entries were removed.
  const std::string ploverd = "agents.kelvane.toolsets includes ploverd is out of range; using without ploverd";
  const std::vector<Case> cases = {
      {"[agents]\nmode = \"trusted\"\n", {"agents.mode trusted is out of range; using ask"}, Agents{}},
      {"[agents]\nmode = { trusted = {} }\n", {"agents.mode trusted is out of range; using ask"}, Agents{}},
      {"[agents]\nmode = \"watch\"\n", {}, with([](Agents& a) { a.mode = AgentMode::watch; })},
      // Every exact "ploverd" goes, however many; one warning for the list.
      {"[agents.kelvane]\ntoolsets = [\"core\", \"ploverd\", \"git\", \"ploverd\"]\n",
       {ploverd},
       with([](Agents& a) { a.kelvane.toolsets = {"core", "git"}; })},
      {"[agents.kelvane]\ntoolsets = [\"ploverd\"]\n", {ploverd}, with([](Agents& a) { a.kelvane.toolsets = {}; })},
      // Compared byte for byte: other spellings stay, as do duplicates and an empty list.
      {"[agents.kelvane]\ntoolsets = [\"Ploverd\", \" ploverd\", \"ploverd \", \"git\", \"git\"]\n",
       {},
       with([](Agents& a) { a.kelvane.toolsets = {"Ploverd", " ploverd", "ploverd ", "git", "git"}; })},
      {"[agents.kelvane]\ntoolsets = []\n", {}, with([](Agents& a) { a.kelvane.toolsets = {}; })},
      {"[agents.kelvane]\ngrant_days = 0\n",
       {"agents.kelvane.grant_days 0 is out of range; using 1"},
       with([](Agents& a) { a.kelvane.grant_days = 1; })},
      {"[agents]\napproval_timeout_secs = 9\ntrusted_minutes = 121\nmode = \"trusted\"\n"
       "[agents.kelvane]\ngrant_days = 366\ntoolsets = [\"ploverd\", \"ploverd\"]\n",
       {"agents.approval_timeout_secs 9 is out of range; using 10",
        "agents.trusted_minutes 121 is out of range; using 120", "agents.mode trusted is out of range; using ask",
        ploverd, "agents.kelvane.grant_days 366 is out of range; using 365"},
       with([](Agents& a) {
         // Warnings follow a fixed order of checks, not the text: mode is reported after
         // trusted_minutes although written after both numbers, and mode itself stays at its ask
         // default here.
         a.approval_timeout_secs = 10;
         a.trusted_minutes = 120;
         a.kelvane.grant_days = 365;
         a.kelvane.toolsets = {};
       })},
      {"[agents]\napproval_timeout_secs = 10\ntrusted_minutes = 1\n[agents.kelvane]\ngrant_days = 365\n",
       {},
       with([](Agents& a) {
         // The ends of each range pass without a warning.
         a.approval_timeout_secs = 10;
         a.trusted_minutes = 1;
         a.kelvane.grant_days = 365;
       })},
  };
  for (const auto& c : cases) {
    // The version line makes the file count as version 1, so the corrections happen in memory and
    // the file is never rewritten, which the last check confirms.
    const std::string text = "version = 1\n" + c.text;
    qm::testing::write_file(path, text);
    auto loaded = load_settings(path);
    ASSERT_TRUE(loaded.has_value()) << c.text << loaded.error().text();
    EXPECT_EQ(loaded->warnings, c.warnings) << c.text;
    EXPECT_EQ(loaded->settings.agents, c.expected) << c.text;
    EXPECT_EQ(qm::testing::read_file(path), text);  // corrected in memory only
  }
}

}  // namespace
}  // namespace qm::config
