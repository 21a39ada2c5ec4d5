#pragma once
// The pairing link as a QR code drawn with block characters, scannable straight off a terminal.

#include <string>
#include <string_view>

#include "qm-base/result.hpp"

namespace qm::agents {

// The drawing of `text` (encoded as bytes at error-correction level M, smallest version that holds
// it): one line per two module rows, each ended by "\n", inside a quiet zone of two light modules.
// Light modules are drawn with full and half blocks (the foreground colour), dark ones are left to
// the background. Failure: "cannot make a QR code: {}" with the encoder's reason ("data too long"
// for a text beyond version 40).
[[nodiscard]] qm::base::Result<std::string> render_qr(std::string_view text);

}  // namespace qm::agents
