#pragma once
// Terminal output as plain text.

#include <string>
#include <string_view>

namespace qm::hub {

// Drops escape sequences (CSI, OSC to BEL or ESC \, the short ones) and every control character
// except tab and line feed; ill-formed UTF-8 reads as U+FFFD.
std::string strip_ansi(std::string_view text);

}  // namespace qm::hub
