#pragma once
// Shortcut triggers such as "Ctrl+Space" or "<Primary><Super>space": parsing both written forms and
// writing the canonical one ("Ctrl+Super+Space").

#include <cstdint>
#include "qm-base/expected.hpp"
#include <optional>
#include <string>
#include <string_view>

namespace qm::config {

inline constexpr std::uint8_t kModCtrl = 1;
inline constexpr std::uint8_t kModAlt = 2;
inline constexpr std::uint8_t kModShift = 4;
inline constexpr std::uint8_t kModSuper = 8;

struct Trigger {
  std::uint8_t modifiers = 0;  // any combination of the kMod bits
  std::string key;             // an X11 keysym name: Return, Page_Up, grave, a, F5
  bool operator==(const Trigger&) const = default;
};

// Why a text is not a trigger. The migration that parses triggers drops these and keeps the old
// text, so they carry no message.
struct TriggerError {
  enum class Kind : std::uint8_t {
    empty,            // empty or only whitespace
    missing_key,      // text: the whole trimmed text
    unknown_modifier,  // text: the offending word
    unknown_key,      // text: the key text as written
  };
  Kind kind;
  std::string text;
  bool operator==(const TriggerError&) const = default;
};

[[nodiscard]] qm::base::expected<Trigger, TriggerError> parse_trigger(std::string_view text);
std::string trigger_to_string(const Trigger& t);

// A modifier word, compared after ASCII lower-casing; its bit or nothing.
std::optional<std::uint8_t> parse_modifier(std::string_view word);
// The finished trigger for a key text, or UnknownKey.
[[nodiscard]] qm::base::expected<Trigger, TriggerError> normalize_key_name(std::uint8_t modifiers,
                                                                                         std::string_view key_text);

}  // namespace qm::config
