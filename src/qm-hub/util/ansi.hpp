#pragma once
// Terminal output as plain text.

#include <string>
#include <string_view>

namespace qm::hub {

// Drops escape sequences (CSI; OSC up to BEL or ESC "\"; character-set and other two-part
// sequences), carriage returns and the other C0/C1 controls except tab and line feed.
std::string strip_ansi(std::string_view text);

}  // namespace qm::hub
