#pragma once
// Key chords named in words ("ctrl+shift+Tab", "alt+F4", "+") as X keysyms.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "qm-base/result.hpp"

namespace qm::desktop {

struct KeyChord {
  std::vector<std::uint32_t> modifiers;  // in the order written, repeats kept
  std::uint32_t key = 0;

  bool operator==(const KeyChord&) const = default;
};

[[nodiscard]] qm::base::Result<KeyChord> parse_key_chord(std::string_view text);

// The keysym of one key name: a single character, F1..F24, a modifier or a named key.
std::optional<std::uint32_t> key_name_to_keysym(std::string_view name);

// The keysym of one modifier name (ctrl, shift, alt, super, altgr and their other names).
std::optional<std::uint32_t> modifier_keysym(std::string_view name);

}  // namespace qm::desktop
