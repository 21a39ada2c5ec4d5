// Any bytes into the PNG decoder: an error or a consistent picture, which must encode and read
// back with the same colours.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qm-desktop/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm::desktop;
  auto image = decode_png(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!image) {
    if (image.error().rfind("png: ", 0) != 0) std::abort();
    return 0;
  }
  if (image->pixels.size() != image_byte_size(image->width, image->height)) std::abort();
  if (image->pixels.size() > (1u << 20)) return 0;  // keep each run quick
  auto png = encode_png(*image);
  if (!png) return 0;  // a zero-sized picture cannot be written
  auto back = decode_png(*png);
  if (!back || back->width != image->width || back->height != image->height) std::abort();
  for (std::size_t i = 0; i < back->pixels.size(); ++i)
    if ((i % 4 == 3 ? 255 : image->pixels[i]) != back->pixels[i]) std::abort();
  return 0;
}
