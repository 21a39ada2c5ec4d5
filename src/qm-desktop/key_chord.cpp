/*
 * Turns written key chords into X keysym numbers. parse_key_chord splits the text into modifier
 * names and one key name. It maps each modifier through modifier_keysym and the key through
 * key_name_to_keysym, and fails with a message naming the first word that maps to nothing. Names
 * are matched after ASCII lowercasing against the constant tables below, which are the only state
 * and are never written.
 */
#include "qm-desktop/key_chord.hpp"

#include <fmt/format.h>

#include <string>

#include "qm-base/ascii.hpp"
#include "qm-base/utf8.hpp"

namespace qm::desktop {
namespace {

using qm::base::fail;

struct Named {
  std::string_view name;
  std::uint32_t keysym;
};

// Modifier spellings; several spellings share one keysym, and only these are accepted in the
// modifier part of a chord.
constexpr Named kModifiers[] = {
    {"ctrl", 0xffe3},     {"ctl", 0xffe3},     {"control", 0xffe3}, {"shift", 0xffe1}, {"alt", 0xffe9},
    {"opt", 0xffe9},      {"option", 0xffe9},  {"super", 0xffeb},   {"win", 0xffeb},   {"windows", 0xffeb},
    {"meta", 0xffeb},     {"logo", 0xffeb},    {"cmd", 0xffeb},     {"command", 0xffeb}, {"altgr", 0xfe03},
    {"iso_level3_shift", 0xfe03},
};

// Named keys for names longer than one character; single characters never reach this table because
// key_name_to_keysym maps them directly.
constexpr Named kKeys[] = {
    {"backspace", 0xff08}, {"back_space", 0xff08}, {"tab", 0xff09},       {"enter", 0xff0d},
    {"return", 0xff0d},    {"pause", 0xff13},      {"scrolllock", 0xff14}, {"scroll_lock", 0xff14},
    {"esc", 0xff1b},       {"escape", 0xff1b},     {"home", 0xff50},      {"left", 0xff51},
    {"up", 0xff52},        {"right", 0xff53},      {"down", 0xff54},      {"pgup", 0xff55},
    {"prior", 0xff55},     {"pageup", 0xff55},     {"page_up", 0xff55},   {"pgdn", 0xff56},
    {"next", 0xff56},      {"pagedown", 0xff56},   {"page_down", 0xff56}, {"end", 0xff57},
    {"print", 0xff61},     {"printscreen", 0xff61}, {"print_screen", 0xff61}, {"ins", 0xff63},
    {"insert", 0xff63},    {"menu", 0xff67},       {"numlock", 0xff7f},   {"num_lock", 0xff7f},
    {"kp_enter", 0xff8d},  {"capslock", 0xffe5},   {"caps_lock", 0xffe5}, {"del", 0xffff},
    {"delete", 0xffff},    {"space", 0x20},        {"quote", 0x27},       {"apostrophe", 0x27},
    {"plus", 0x2b},        {"comma", 0x2c},        {"minus", 0x2d},       {"dot", 0x2e},
    {"period", 0x2e},      {"slash", 0x2f},        {"semicolon", 0x3b},   {"equal", 0x3d},
    {"equals", 0x3d},      {"backslash", 0x5c},    {"grave", 0x60},       {"backtick", 0x60},
};

using qm::base::ascii_lower;

// Linear scan returning the first exact match; callers pass already-lowered text, so every table
// name must stay lowercase.
template <std::size_t N>
std::optional<std::uint32_t> lookup(const Named (&table)[N], std::string_view lowered) {
  for (const auto& entry : table)
    if (entry.name == lowered) return entry.keysym;
  return std::nullopt;
}

// "f1" .. "f24", with a plus sign and leading zeros accepted before the number.
std::optional<std::uint32_t> function_key(std::string_view lowered) {
  if (lowered.size() < 2 || lowered[0] != 'f') return std::nullopt;
  auto n = qm::base::parse_unsigned(lowered.substr(1), 24);
  // Zero is refused, so "f0" fails; "f1" gives 0xffbd + 1 = 0xffbe and "f24" gives 0xffbd + 24 =
  // 0xffd5.
  if (!n || *n < 1) return std::nullopt;
  return 0xffbdu + static_cast<std::uint32_t>(*n);
}

}  // namespace

std::optional<std::uint32_t> modifier_keysym(std::string_view name) {
  if (name.empty()) return std::nullopt;
  return lookup(kModifiers, ascii_lower(name));
}

std::optional<std::uint32_t> key_name_to_keysym(std::string_view name) {
  auto first = qm::base::decode_next(name, 0);
  // A name that decodes to exactly one character is taken as that character before any table, so
  // "F" is the letter (0x46), not a function key, and "+" is 0x2b.
  if (first.valid && first.len == name.size()) {
    char32_t c = first.ch;
    if (c == U'\t') return 0xff09;
    if (c == U'\n' || c == U'\r') return 0xff0d;
    // Printable ASCII and 0xa0..0xff keep their code point; every other single character is
    // offset, e.g. U+20AC gives 0x1000000 + 0x20ac = 0x10020ac.
    if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return static_cast<std::uint32_t>(c);
    return 0x1000000u + static_cast<std::uint32_t>(c);
  }
  if (name.empty()) return std::nullopt;
  // Longer names are tried as function keys, then modifiers (so "ctrl" alone is a valid key), then
  // named keys.
  std::string lowered = ascii_lower(name);
  if (auto f = function_key(lowered)) return f;
  if (auto m = lookup(kModifiers, lowered)) return m;
  return lookup(kKeys, lowered);
}

[[nodiscard]] qm::base::Result<KeyChord> parse_key_chord(std::string_view text) {
  std::string_view trimmed = qm::base::trim_white_space(text);
  if (trimmed.empty()) return fail("no key given");
  std::string_view key_part, modifier_part;
  // "+" alone is the key; "ctrl++" gives key "+" and modifiers "ctrl"; "ctrl+shift+Tab" splits at
  // its last plus into "ctrl+shift" and "Tab"; "ctrl+" leaves an empty key and fails as unknown.
  if (trimmed == "+") {
    key_part = trimmed;
  } else if (trimmed.ends_with("++")) {
    key_part = trimmed.substr(trimmed.size() - 1);
    modifier_part = trimmed.substr(0, trimmed.size() - 2);
  } else if (auto plus = trimmed.rfind('+'); plus != std::string_view::npos) {
    key_part = trimmed.substr(plus + 1);
    modifier_part = trimmed.substr(0, plus);
  } else {
    key_part = trimmed;
  }

  KeyChord chord;
  while (!modifier_part.empty()) {
    auto plus = modifier_part.find('+');
    std::string_view piece = qm::base::trim_white_space(modifier_part.substr(0, plus));
    modifier_part = plus == std::string_view::npos ? std::string_view() : modifier_part.substr(plus + 1);
    // Empty pieces from doubled or edge pluses, as in "ctrl++shift+a", are skipped rather than
    // refused.
    if (piece.empty()) continue;
    auto keysym = modifier_keysym(piece);
    if (!keysym) return fail(fmt::format("'{}' is not a modifier (ctrl, shift, alt, super)", piece));
    chord.modifiers.push_back(*keysym);
  }

  std::string_view key_name = qm::base::trim_white_space(key_part);
  auto key = key_name_to_keysym(key_name);
  if (!key) return fail(fmt::format("unknown key '{}'", key_name));
  chord.key = *key;
  return chord;
}

}  // namespace qm::desktop
