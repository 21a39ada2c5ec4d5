/*
 * Tests parse_trigger in four ways. Accepted spellings must map to one canonical text. Refused
 * texts must report the right error kind and the offending piece of text. Every known key name
 * under every modifier mask must survive a round trip through trigger_to_string. Finally, the
 * modifier word lookup and the key name lookup are checked on their own.
 */
#include "qm-config/trigger.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::config {
namespace {

using Kind = TriggerError::Kind;

TEST(Trigger, ParsesToCanonicalText) {
  struct Case {
    std::string text;
    std::string canonical;
  };
  // The canonical text puts modifiers in a fixed order whatever order they are written in, so
  // "Super+Ctrl+Enter" becomes "Ctrl+Super+Return". A text ending in "++" names the plus key.
  // Doubled or repeated modifiers collapse into one. Leading zeros in a function key number are
  // dropped. The angle form lets a key such as "f+12" contain a plus.
  const std::vector<Case> cases = {
      {"ctrl+space", "Ctrl+Space"},
      {"CTRL + SPACE", "Ctrl+Space"},
      {"<ctrl>space", "Ctrl+Space"},
      {"Super+Ctrl+Enter", "Ctrl+Super+Return"},
      {"<Primary><Alt>t", "Ctrl+Alt+T"},
      {"Shift+`", "Shift+Grave"},
      {"Ctrl+-", "Ctrl+Minus"},
      {"Ctrl++", "Ctrl+Plus"},
      {"Ctrl+++", "Ctrl+Plus"},
      {"++", "Plus"},
      {"Ctrl++A", "Ctrl+A"},
      {"Ctrl+Ctrl+A", "Ctrl+A"},
      {"A", "A"},
      {"f12", "F12"},
      {"F12", "F12"},
      {"f012", "F12"},
      {"f01", "F1"},
      {"<ctrl>f+12", "Ctrl+F12"},
      {"F35", "F35"},
      {"<Primary><Super>space", "Ctrl+Super+Space"},
      {"super+enter", "Super+Return"},
      {"  \t Alt+Shift+PgDn \n", "Alt+Shift+Page_Down"},
      {"\u00a0Ctrl+Space\u3000", "Ctrl+Space"},  // Unicode blanks are trimmed too
      {"meta+mod1+OPTION+z", "Alt+Super+Z"},
      {"win+BackSpace", "Super+BackSpace"},
      {"ctl+[", "Ctrl+Bracketleft"},
      {"Ctrl+\\", "Ctrl+Backslash"},
      {"Ctrl+5", "Ctrl+5"},
      {"f", "F"},
      // The defaults are canonical already.
      {"Ctrl+Space", "Ctrl+Space"},
      {"Super+Return", "Super+Return"},
      {"Ctrl+Super+Space", "Ctrl+Super+Space"},
      {"Ctrl+Super+Return", "Ctrl+Super+Return"},
      {"Ctrl+Super+Escape", "Ctrl+Super+Escape"},
  };
  for (const auto& c : cases) {
    auto t = parse_trigger(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(trigger_to_string(*t), c.canonical) << c.text;
  }
}

TEST(Trigger, RefusesWithTheKindAndText) {
  struct Case {
    std::string text;
    TriggerError error;
  };
  // Only the key part is reported for an unknown key. "f256" fails because 256 does not fit a
  // byte, and "F0" and "F36" fail because they fall outside 1 to 35. In the angle form the text is
  // taken exactly as written, so " a" and " ctrl " are not trimmed. "f+3" splits at the plus and
  // makes "f" a modifier.
  const std::vector<Case> cases = {
      {"", {Kind::empty, ""}},
      {"   ", {Kind::empty, ""}},
      {"Ctrl+", {Kind::missing_key, "Ctrl+"}},
      {"+", {Kind::missing_key, "+"}},
      {"<ctrl>", {Kind::missing_key, "<ctrl>"}},
      {"<ctrl", {Kind::missing_key, "<ctrl"}},
      {"Alt+F36", {Kind::unknown_key, "F36"}},
      {"F0", {Kind::unknown_key, "F0"}},
      {"f-", {Kind::unknown_key, "f-"}},
      {"f256", {Kind::unknown_key, "f256"}},
      {"Ctrl+!", {Kind::unknown_key, "!"}},
      {"Ctrl+é", {Kind::unknown_key, "é"}},
      {"Hyper+A", {Kind::unknown_modifier, "Hyper"}},
      {"Ctrl+A+", {Kind::unknown_modifier, "A"}},  // modifier errors come before the missing key
      {"< ctrl >a", {Kind::unknown_modifier, " ctrl "}},
      {"<>a", {Kind::unknown_modifier, ""}},
      {"<ctrl> a", {Kind::unknown_key, " a"}},
      {"<ctrl>+", {Kind::unknown_key, "+"}},
      {"f+3", {Kind::unknown_modifier, "f"}},  // a plus inside the key needs the angle form
  };
  for (const auto& c : cases) {
    auto t = parse_trigger(c.text);
    // Values streamed into a failing assertion are evaluated only when it fails, which is when t
    // does hold a value, so *t is safe to dereference here.
    ASSERT_FALSE(t.has_value()) << c.text << " gave " << trigger_to_string(*t);
    EXPECT_EQ(t.error(), c.error) << c.text;
  }
}

// Each stored key name, written out and read back, must give the same Trigger. Lowercase names
// such as "grave" or "q" come out capitalized as "Grave" or "Q", and parsing lowercases them back.
TEST(Trigger, CanonicalTextIsAFixedPoint) {
  std::vector<std::string> keys = {"space", "Return", "Escape", "Tab", "BackSpace", "Delete", "Insert", "Home",
                                   "End", "Page_Up", "Page_Down", "Up", "Down", "Left", "Right", "Print", "Menu",
                                   "grave", "minus", "equal", "plus", "comma", "period", "slash", "backslash",
                                   "semicolon", "apostrophe", "bracketleft", "bracketright"};
  for (int f = 1; f <= 35; ++f) keys.push_back("F" + std::to_string(f));
  for (char c = 'a'; c <= 'z'; ++c) keys.push_back(std::string(1, c));
  for (char c = '0'; c <= '9'; ++c) keys.push_back(std::string(1, c));

  for (const auto& key : keys) {
    // Each mask from 0 to 15 is tried with every key.
    for (unsigned mods = 0; mods < 16; ++mods) {
      Trigger t{static_cast<std::uint8_t>(mods), key};
      std::string text = trigger_to_string(t);
      auto back = parse_trigger(text);
      ASSERT_TRUE(back.has_value()) << text;
      EXPECT_EQ(*back, t) << text;
    }
  }
}

TEST(Trigger, ModifierWordsAndKeyNames) {
  EXPECT_EQ(parse_modifier("PRIMARY"), kModCtrl);
  EXPECT_EQ(parse_modifier("Mod4"), kModSuper);
  EXPECT_EQ(parse_modifier("opt"), kModAlt);
  EXPECT_EQ(parse_modifier("hyper"), std::nullopt);
  // parse_modifier does no trimming, so a leading blank makes the word unknown.
  EXPECT_EQ(parse_modifier(" ctrl"), std::nullopt);

  EXPECT_EQ(normalize_key_name(kModShift, "PRIOR"), (Trigger{kModShift, "Page_Up"}));
  // Single letters are stored in lowercase.
  EXPECT_EQ(normalize_key_name(0, "Q"), (Trigger{0, "q"}));
  EXPECT_EQ(normalize_key_name(0, "Foo").error(), (TriggerError{Kind::unknown_key, "Foo"}));
  // A Trigger with an empty key is printed as its modifiers alone.
  EXPECT_EQ(trigger_to_string(Trigger{kModCtrl, ""}), "Ctrl+");
}

}  // namespace
}  // namespace qm::config
