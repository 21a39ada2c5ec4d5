#pragma once
// Pictures as plain four-byte pixels and the few pixel operations the tool server needs: fill,
// crop, scale, fit into the model's size budget, the labelled grid, PNG in and out.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm-base/result.hpp"

namespace qm::desktop {

// How the four bytes of a pixel are ordered. A screen capture keeps an X server's own rows as
// they were read (blue, green, red and a byte that means nothing) rather than spend a pass over
// the whole screen reordering them; every operation here reads and writes both orders, and the
// spare byte never reaches a PNG.
enum class PixelOrder : std::uint8_t { rgba, bgrx };

struct Image {
  std::vector<std::uint8_t> pixels;  // four bytes a pixel in `order`; rows top to bottom, no gaps
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelOrder order = PixelOrder::rgba;

  bool operator==(const Image&) const = default;
};

// A picture shared read-only among its readers.
using SharedImage = std::shared_ptr<const Image>;

// The most memory decoding one PNG may take (the decoded picture and the decoder's row buffers).
inline constexpr std::uint64_t kPngMemoryLimit = 64ull << 20;

// width x height x 4 in 64 bits; throws std::length_error when that does not fit in memory sizes.
std::size_t image_byte_size(std::uint32_t width, std::uint32_t height);

// Every pixel set to a colour packed as 0x00BBGGRR, alpha 255.
Image filled_image(std::uint32_t width, std::uint32_t height, std::uint32_t colour);

// The region [x0, x1) x [y0, y1) after clamping to the picture; nothing when it is empty.
// Crop and scale keep the picture's pixel order.
std::optional<Image> crop_image(const Image& image, std::int64_t x0, std::int64_t y0, std::int64_t x1,
                                std::int64_t y1);

// Nearest sample when enlarging, area average when shrinking; factor 1 copies exactly.
Image scale_image(const Image& image, double factor);

struct FitScale {
  double factor = 1.0;
  std::uint32_t longest = 0;  // the longest edge after scaling by factor

  bool operator==(const FitScale&) const = default;
};

// The factor that brings a picture within max_edge (clamped to 64..2576) and under the tile budget.
FitScale fit_scale(std::uint32_t width, std::uint32_t height, std::uint32_t max_edge);

// Lines every `step` pixels (at least 20), each labelled with its coordinate.
void draw_grid(Image& image, std::uint32_t step);

// A white box with the decimal digits of text at (x, y), clipped at the picture's edges.
void draw_label(Image& image, std::int64_t x, std::int64_t y, std::string_view text);

// The first frame, in RGBA order; errors begin "png: ".
[[nodiscard]] qm::base::Result<Image> decode_png(std::string_view bytes);

// An 8-bit RGB PNG (alpha dropped); errors begin "png: ".
[[nodiscard]] qm::base::Result<std::string> encode_png(const Image& image);

}  // namespace qm::desktop
