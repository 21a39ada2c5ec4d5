#include "qm-agents/terminal_qr.hpp"

#include <qrencode.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "qm-base/os_error.hpp"

namespace qm::agents {
namespace {

constexpr int kQuietZone = 2;

// Characters by (upper, lower) module of a column: light is drawn, dark shows the background.
constexpr std::string_view kBothLight = "\u2588";   // full block
constexpr std::string_view kUpperLight = "\u2580";  // upper half block
constexpr std::string_view kLowerLight = "\u2584";  // lower half block
constexpr std::string_view kBothDark = " ";

struct QrFree {
  void operator()(QRcode* code) const noexcept { QRcode_free(code); }
};
using QrPtr = std::unique_ptr<QRcode, QrFree>;

std::string encoder_reason(int err) {
  switch (err) {
    case ERANGE:
      return "data too long";
    case EINVAL:
      return "invalid character";
    default:
      return base::errno_text(err);
  }
}

}  // namespace

[[nodiscard]] qm::base::Result<std::string> render_qr(std::string_view text) {
  // Version 0 lets the encoder pick the smallest version; a text without NUL bytes goes through
  // the splitter, which mixes numeric, alphanumeric and byte segments for the shortest stream.
  std::string owned(text);
  errno = 0;
  QrPtr code;
  if (owned.empty()) {
    // The string calls refuse empty data; an input without segments makes the empty symbol.
    std::unique_ptr<QRinput, decltype(&QRinput_free)> input(QRinput_new2(0, QR_ECLEVEL_M), &QRinput_free);
    if (input) code.reset(QRcode_encodeInput(input.get()));
  } else if (owned.find('\0') == std::string::npos) {
    code.reset(QRcode_encodeString(owned.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  } else {
    code.reset(QRcode_encodeData(static_cast<int>(owned.size()), reinterpret_cast<const unsigned char*>(owned.data()),
                                 0, QR_ECLEVEL_M));
  }
  if (!code) {
    int err = errno != 0 ? errno : EINVAL;
    return base::fail(fmt::format("cannot make a QR code: {}", encoder_reason(err)));
  }

  const int w = code->width;
  const int n = w + 2 * kQuietZone;
  auto dark = [&](int r, int c) {
    r -= kQuietZone;
    c -= kQuietZone;
    if (r < 0 || c < 0 || r >= w || c >= w) return false;
    return (code->data[static_cast<std::size_t>(r) * static_cast<std::size_t>(w) + static_cast<std::size_t>(c)] &
            1) != 0;
  };

  std::string out;
  const auto lines = static_cast<std::size_t>((n + 1) / 2);
  out.reserve(lines * (static_cast<std::size_t>(n) * kBothLight.size() + 1));
  for (int r = 0; r < n; r += 2) {
    for (int c = 0; c < n; ++c) {
      bool upper = dark(r, c);
      bool lower = dark(r + 1, c);  // the row below the grid reads as light
      out += upper ? (lower ? kBothDark : kLowerLight) : (lower ? kUpperLight : kBothLight);
    }
    out += '\n';
  }
  return out;
}

}  // namespace qm::agents
