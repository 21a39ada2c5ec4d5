#pragma once
#include <string_view>

namespace qm::config {

// Whether bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view bytes);

}  // namespace qm::config
