// Key chords in words to X keysyms: the splitting rules, every name and the error texts.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qm-desktop/key_chord.hpp"

namespace qm::desktop {
namespace {

// The keysyms the modifier names resolve to; kAltGr is accepted in chords even though the error
// text names only four modifiers.
constexpr std::uint32_t kCtrl = 0xffe3, kShift = 0xffe1, kAlt = 0xffe9, kSuper = 0xffeb, kAltGr = 0xfe03;

// Renders a result as one comparable string: the error text after "error: ", or each modifier in
// decimal followed by "+" and then the key, so ctrl+s becomes "65507+115".
std::string show(const qm::base::Result<KeyChord>& r) {
  if (!r) return "error: " + r.error();
  std::string s;
  for (auto m : r->modifiers) s += std::to_string(m) + "+";
  return s + std::to_string(r->key);
}

// Builds the expected string through the same show as the actual result, so both sides are
// formatted alike; the KeyChord converts to a successful Result.
std::string chord(std::vector<std::uint32_t> mods, std::uint32_t key) { return show(KeyChord{std::move(mods), key}); }

// Pieces are split on "+" and trimmed, and every piece but the last must be a modifier; an empty
// piece before the key is dropped ("ctrl++a" is ctrl+a), a "+" right after another "+" is the plus
// key ("ctrl++"), but a "+" ending a name leaves an empty key ("ctrl+").
TEST(ParseKeyChord, Table) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Modifier names match in any case and repeats keep their order (ctrl+ctrl+c keeps two), while a
  // one-letter key keeps its case, so ctrl+S and ctrl+s differ; text that is empty after trimming
  // gives "no key given", not an unknown-key error.
  const Case cases[] = {
      {"+", chord({}, 0x2b)},
      {"ctrl++", chord({kCtrl}, 0x2b)},
      {"++", chord({}, 0x2b)},
      {"  +  ", chord({}, 0x2b)},
      {"ctrl+", "error: unknown key ''"},
      {"ctrl+ ", "error: unknown key ''"},
      {" Ctrl + Shift + T ", chord({kCtrl, kShift}, 0x54)},
      {"ctrl+ +a", chord({kCtrl}, 0x61)},
      {"ctrl++a", chord({kCtrl}, 0x61)},
      {"hyper+a", "error: 'hyper' is not a modifier (ctrl, shift, alt, super)"},
      {" Hyper +a", "error: 'Hyper' is not a modifier (ctrl, shift, alt, super)"},
      {"ctrl+ctrl+c", chord({kCtrl, kCtrl}, 0x63)},
      {"shift+CTRL+Tab", chord({kShift, kCtrl}, 0xff09)},
      {"alt+F4", chord({kAlt}, 0xffc1)},
      {"Meta+x", chord({kSuper}, 0x78)},
      {"cmd+opt+ALTGR+esc", chord({kSuper, kAlt, kAltGr}, 0xff1b)},
      {"super", chord({}, kSuper)},
      {"shift", chord({}, kShift)},
      {"Return", chord({}, 0xff0d)},
      {"ctrl+s", chord({kCtrl}, 0x73)},
      {"ctrl+S", chord({kCtrl}, 0x53)},
      {"ctrl+é", chord({kCtrl}, 0xe9)},
      {"\xe2\x82\xac", chord({}, 0x10020ac)},
      {"Page_Up", chord({}, 0xff55)},
      {"", "error: no key given"},
      {" \t\n", "error: no key given"},
      {"ctrl+f25", "error: unknown key 'f25'"},
      {"ctrl+  Nope ", "error: unknown key 'Nope'"},
      {"a+b", "error: 'a' is not a modifier (ctrl, shift, alt, super)"},
  };
  // The text is printed in quotes on failure so cases that differ only in white space can be told
  // apart.
  for (const auto& c : cases) EXPECT_EQ(show(parse_key_chord(c.text)), c.want) << '"' << c.text << '"';
}

TEST(KeyNameToKeysym, EveryNameOfTheTable) {
  struct Case {
    std::uint32_t keysym;
    std::vector<std::string> names;
  };
  // Multi-letter names match in any case; single characters map by code point, where 0x20, 0x41,
  // 0x7e, 0xa0, 0xe9 and 0xff keep their value and 0x1b, 0x7f, 0x100 and above get 0x1000000
  // added, but tab, newline and carriage return map to their named keys.
  const Case cases[] = {
      {0xff08, {"backspace", "back_space", "BackSpace"}},
      {0xff09, {"tab", "TAB", "\t"}},
      {0xff0d, {"enter", "return", "Return", "\n", "\r"}},
      {0xff13, {"pause"}},
      {0xff14, {"scrolllock", "scroll_lock"}},
      {0xff1b, {"esc", "escape", "Escape"}},
      {0xff50, {"home"}},
      {0xff51, {"left"}},
      {0xff52, {"up"}},
      {0xff53, {"right"}},
      {0xff54, {"down"}},
      {0xff55, {"pgup", "prior", "pageup", "page_up", "PageUp", "Prior"}},
      {0xff56, {"pgdn", "next", "pagedown", "page_down", "PageDown"}},
      {0xff57, {"end"}},
      {0xff61, {"print", "printscreen", "print_screen"}},
      {0xff63, {"ins", "insert"}},
      {0xff67, {"menu"}},
      {0xff7f, {"numlock", "num_lock"}},
      {0xff8d, {"kp_enter", "KP_Enter"}},
      {0xffe5, {"capslock", "caps_lock"}},
      {0xffff, {"del", "delete", "Delete"}},
      {0x20, {"space", " "}},
      {0x27, {"quote", "apostrophe", "'"}},
      {0x2b, {"plus", "+"}},
      {0x2c, {"comma", ","}},
      {0x2d, {"minus", "-"}},
      {0x2e, {"dot", "period", "."}},
      {0x2f, {"slash", "/"}},
      {0x3b, {"semicolon", ";"}},
      {0x3d, {"equal", "equals", "="}},
      {0x5c, {"backslash", "\\"}},
      {0x60, {"grave", "backtick", "`"}},
      {0xffbe, {"f1", "F1", "f01", "f+1"}},
      {0xffc9, {"F12", "f12", "f+12"}},
      {0xffd5, {"f24"}},
      {kCtrl, {"ctrl", "ctl", "control", "Control"}},
      {kShift, {"shift", "SHIFT"}},
      {kAlt, {"alt", "opt", "option"}},
      {kSuper, {"super", "win", "windows", "meta", "Meta", "logo", "cmd", "command"}},
      {kAltGr, {"altgr", "iso_level3_shift", "ISO_Level3_Shift"}},
      {0x41, {"A"}},
      {0x61, {"a"}},
      {0x7e, {"~"}},
      {0xa0, {"\xc2\xa0"}},
      {0xe9, {"é"}},
      {0xff, {"ÿ"}},
      {0x1000000 + 0x7f, {"\x7f"}},
      {0x1000000 + 0x100, {"Ā"}},
      {0x10020ac, {"€"}},
      {0x101f600, {"\xf0\x9f\x98\x80"}},
      {0x1000000 + 0x1b, {"\x1b"}},
  };
  // ASSERT rather than EXPECT, so a missing name stops here before *k reads an empty result.
  for (const auto& c : cases)
    for (const auto& name : c.names) {
      auto k = key_name_to_keysym(name);
      ASSERT_TRUE(k) << '"' << name << '"';
      EXPECT_EQ(*k, c.keysym) << '"' << name << '"';
    }
  // Function keys are consecutive from 0xffbd: f1 gives 0xffbe, f12 gives 0xffc9 and f24 gives
  // 0xffd5, while f01 and f+1 are accepted spellings.
  for (std::uint32_t n = 1; n <= 24; ++n) EXPECT_EQ(key_name_to_keysym("f" + std::to_string(n)), 0xffbd + n);
  // Rejected: numbers outside 1 to 24, a minus sign, trailing letters, a huge number, names with a
  // suffix, invalid UTF-8 and text of more than one character that is no name.
  for (const char* none : {"", "f0", "f25", "f-1", "f+", "f1a", "f99999999999999999999", "hyper", "pageup2",
                           "ÉSC", "\xff", "ab"})
    EXPECT_FALSE(key_name_to_keysym(none)) << '"' << none << '"';
}

// modifier_keysym accepts only modifier names, in any case but without trimming: "ctrl " fails,
// and so do key names such as tab, a or f1.
TEST(ModifierKeysym, OnlyTheModifierTable) {
  EXPECT_EQ(modifier_keysym("CTRL"), kCtrl);
  EXPECT_EQ(modifier_keysym("Windows"), kSuper);
  for (const char* none : {"", "tab", "a", "ctrl ", "hyper", "f1"}) EXPECT_FALSE(modifier_keysym(none)) << none;
}

}  // namespace
}  // namespace qm::desktop
