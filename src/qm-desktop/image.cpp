/*
 * Holds the pixel work behind the tool server's pictures: fill, crop, scale, fit, grid drawing and
 * PNG conversion on Image buffers of four bytes a pixel. Every operation that takes a picture
 * first checks that the buffer length matches width × height × 4, and aborts when it does not.
 * Colours are written through in_order, so RGBA and BGRX pictures get the same visible colour.
 * Scaling picks nearest-sample enlarge or area-average shrink, and fit_scale chooses the factor
 * from an edge limit and a tile count. decode_png keeps libspng within kPngMemoryLimit, and
 * encode_png streams RGB rows to a buffer.
 */
#include "qm-desktop/image.hpp"

#include <spng.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>

namespace qm::desktop {
namespace {

using qm::base::fail;

// These constants are given in red, green, blue, alpha order, and in_order swaps them for BGRX
// pictures.
constexpr std::uint8_t kGrid[4] = {255, 0, 80, 255};
constexpr std::uint8_t kLabelBackground[4] = {255, 255, 255, 255};
constexpr std::uint8_t kLabelDigit[4] = {200, 0, 60, 255};

// Rows from the top; 4 is the left column, 2 the middle, 1 the right.
constexpr std::uint8_t kGlyphs[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};

// Every operation indexes the buffer by width and height; a mismatch is a fault of the caller.
void require_consistent(const Image& image) {
  // Aborting here keeps the raw indexing in the functions below inside the buffer.
  if (image.pixels.size() != image_byte_size(image.width, image.height)) {
    std::fprintf(stderr, "qm-desktop: image buffer of %zu bytes does not match %ux%u\n", image.pixels.size(),
                 image.width, image.height);
    std::abort();
  }
}

// round() half away from zero, then into an unsigned 32-bit count: negative and NaN give 0, huge
// values saturate.
std::uint32_t round_to_u32(double v) {
  double r = std::round(v);
  // The negated test sends NaN to 0 as well, since every comparison with NaN is false.
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

std::uint32_t scaled_side(double factor, std::uint32_t side) {
  // A side is never 0: 0.001 × 100 rounds to 0 and becomes 1.
  return std::max<std::uint32_t>(1, round_to_u32(factor * static_cast<double>(side)));
}

using Pixel = std::array<std::uint8_t, 4>;

// A colour given as red, green, blue, alpha in the picture's own order.
Pixel in_order(const Image& image, const std::uint8_t (&rgba)[4]) {
  if (image.order == PixelOrder::bgrx) return {rgba[2], rgba[1], rgba[0], rgba[3]};
  return {rgba[0], rgba[1], rgba[2], rgba[3]};
}

void put_pixel(Image& image, std::int64_t x, std::int64_t y, const Pixel& pixel) {
  // Writes outside the picture are dropped, so callers may draw shapes that hang over the edges.
  if (x < 0 || y < 0 || x >= image.width || y >= image.height) return;
  std::size_t at = (static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 4;
  std::copy(pixel.begin(), pixel.end(), image.pixels.begin() + static_cast<std::ptrdiff_t>(at));
}

// A new picture of that size in the source's pixel order, every byte 0.
Image blank_like(const Image& src, std::uint32_t width, std::uint32_t height) {
  return Image{std::vector<std::uint8_t>(image_byte_size(width, height)), width, height, src.order};
}

// The source cells one destination cell covers along one axis, with their overlap weights.
struct Span {
  std::size_t first = 0;  // first source index
  std::size_t count = 0;
  std::size_t weight_at = 0;  // index of the first weight in the shared weight list
  double total = 0;
};

// Each destination cell covers [d·s, (d+1)·s) in source units, and each source cell weighs the
// length it shares with that range. With src 10, dst 4 and s 2.5: d 0 takes cells 0, 1, 2 at
// weights 1, 1, 0.5 (total 2.5), and d 1 takes cells 2, 3, 4 at 0.5, 1, 1. All spans append to one
// weight list and keep offsets into it.
std::vector<Span> area_spans(std::uint32_t src, std::uint32_t dst, double s, std::vector<double>& weights) {
  std::vector<Span> spans(dst);
  for (std::uint32_t d = 0; d < dst; ++d) {
    double lo = d * s;
    double hi = (d + 1.0) * s;
    double first = std::floor(lo);
    // Clamping end to src keeps the span from reading past the last source row or column.
    double end = std::min(std::ceil(hi), static_cast<double>(src));
    Span span;
    span.first = static_cast<std::size_t>(std::max(first, 0.0));
    span.weight_at = weights.size();
    for (double c = std::max(first, 0.0); c < end; c += 1.0) {
      double w = std::max(0.0, std::min(hi, c + 1.0) - std::max(lo, c));
      weights.push_back(w);
      span.total += w;
      ++span.count;
    }
    spans[d] = span;
  }
  return spans;
}

std::uint8_t to_channel(double v) {
  double r = std::round(v);
  // As in round_to_u32, the negated test also sends NaN to 0.
  if (!(r > 0)) return 0;
  if (r >= 255) return 255;
  return static_cast<std::uint8_t>(r);
}

Image shrink(const Image& src, std::uint32_t nw, std::uint32_t nh, double sx, double sy) {
  Image out = blank_like(src, nw, nh);
  std::vector<double> wxs, wys;
  auto xs = area_spans(src.width, nw, sx, wxs);
  auto ys = area_spans(src.height, nh, sy, wys);
  const std::size_t row_bytes = static_cast<std::size_t>(src.width) * 4;
  // The weighted sum of the source rows under one destination row; the weights factor into a
  // row part and a column part, so the columns are summed once per destination row.
  std::vector<double> acc(row_bytes);
  for (std::uint32_t y = 0; y < nh; ++y) {
    const Span& ys_span = ys[y];
    // acc holds, for each source byte in the row, the y-weighted sum over the source rows this
    // destination row covers.
    std::fill(acc.begin(), acc.end(), 0.0);
    for (std::size_t k = 0; k < ys_span.count; ++k) {
      double wy = wys[ys_span.weight_at + k];
      const std::uint8_t* row = src.pixels.data() + (ys_span.first + k) * row_bytes;
      for (std::size_t i = 0; i < row_bytes; ++i) acc[i] += wy * row[i];
    }
    std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(y) * nw * 4;
    for (std::uint32_t x = 0; x < nw; ++x) {
      const Span& xs_span = xs[x];
      double total = xs_span.total * ys_span.total;
      // A zero total would divide by zero; using 1 instead leaves the channel sums at zero.
      if (total == 0) total = 1;
      double sum[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < xs_span.count; ++k) {
        double wx = wxs[xs_span.weight_at + k];
        const double* p = acc.data() + (xs_span.first + k) * 4;
        sum[0] += wx * p[0];
        sum[1] += wx * p[1];
        sum[2] += wx * p[2];
        sum[3] += wx * p[3];
      }
      // Dividing by the product of both totals turns the weighted sum into the mean over the
      // covered area.
      for (int c = 0; c < 4; ++c) dst[x * 4 + c] = to_channel(sum[c] / total);
    }
  }
  return out;
}

Image enlarge(const Image& src, std::uint32_t nw, std::uint32_t nh, double sx, double sy) {
  Image out = blank_like(src, nw, nh);
  if (src.width == 0 || src.height == 0) return out;  // nothing to sample: transparent black
  std::vector<std::size_t> cols(nw);
  for (std::uint32_t x = 0; x < nw; ++x) {
    // Each destination pixel samples at its centre. With width 3 and factor 2, sx is 0.5 and x =
    // 0, 1, 2 read columns 0, 0, 1. The min keeps the last column in range.
    auto c = static_cast<std::size_t>(std::floor((x + 0.5) * sx));
    cols[x] = std::min<std::size_t>(c, src.width - 1);
  }
  for (std::uint32_t y = 0; y < nh; ++y) {
    auto r = std::min<std::size_t>(static_cast<std::size_t>(std::floor((y + 0.5) * sy)), src.height - 1);
    const std::uint8_t* row = src.pixels.data() + r * src.width * 4;
    std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(y) * nw * 4;
    for (std::uint32_t x = 0; x < nw; ++x) std::copy_n(row + cols[x] * 4, 4, dst + x * 4);
  }
  return out;
}

struct SpngFree {
  void operator()(spng_ctx* ctx) const noexcept { spng_ctx_free(ctx); }
};
using SpngCtx = std::unique_ptr<spng_ctx, SpngFree>;

std::string png_error(int rc) { return std::string("png: ") + spng_strerror(rc); }

// Gives channels per raw pixel, used only to size a raw row. Truecolour with alpha falls to the
// default of 4.
unsigned channels_of(std::uint8_t colour_type) {
  switch (colour_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE: return 1;
    case SPNG_COLOR_TYPE_TRUECOLOR: return 3;
    case SPNG_COLOR_TYPE_INDEXED: return 1;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: return 2;
    default: return 4;
  }
}

}  // namespace

std::size_t image_byte_size(std::uint32_t width, std::uint32_t height) {
  std::uint64_t bytes = static_cast<std::uint64_t>(width) * height;  // fits: both below 2^32
  // The product is compared against max / 4 before the multiplication by 4, so it cannot wrap.
  if (bytes > std::numeric_limits<std::size_t>::max() / 4) throw std::length_error("image too large");
  return static_cast<std::size_t>(bytes * 4);
}

Image filled_image(std::uint32_t width, std::uint32_t height, std::uint32_t colour) {
  Image image{std::vector<std::uint8_t>(image_byte_size(width, height)), width, height};
  // Takes the low byte as red: 0x00336699 gives red 0x99, green 0x66, blue 0x33. The picture is
  // left in the default RGBA order.
  const std::uint8_t rgba[4] = {static_cast<std::uint8_t>(colour & 0xff), static_cast<std::uint8_t>((colour >> 8) & 0xff),
                                static_cast<std::uint8_t>((colour >> 16) & 0xff), 255};
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) std::copy(rgba, rgba + 4, image.pixels.begin() + static_cast<std::ptrdiff_t>(i));
  return image;
}

std::optional<Image> crop_image(const Image& image, std::int64_t x0, std::int64_t y0, std::int64_t x1,
                                std::int64_t y1) {
  require_consistent(image);
  // Clamping to [0, side] lets callers pass any coordinates. With width 8, x0 −5 and x1 10 become
  // 0 and 8.
  auto clamp = [](std::int64_t v, std::uint32_t hi) { return std::clamp<std::int64_t>(v, 0, hi); };
  x0 = clamp(x0, image.width);
  x1 = clamp(x1, image.width);
  y0 = clamp(y0, image.height);
  y1 = clamp(y1, image.height);
  if (x0 >= x1 || y0 >= y1) return std::nullopt;
  auto w = static_cast<std::uint32_t>(x1 - x0);
  auto h = static_cast<std::uint32_t>(y1 - y0);
  Image out = blank_like(image, w, h);
  for (std::uint32_t r = 0; r < h; ++r) {
    const std::uint8_t* from =
        image.pixels.data() + ((static_cast<std::size_t>(y0) + r) * image.width + static_cast<std::size_t>(x0)) * 4;
    std::copy_n(from, static_cast<std::size_t>(w) * 4, out.pixels.data() + static_cast<std::size_t>(r) * w * 4);
  }
  return out;
}

Image scale_image(const Image& image, double factor) {
  require_consistent(image);
  // A factor within 1e-9 of 1 returns an unchanged copy rather than resampling.
  if (std::fabs(factor - 1.0) < 1e-9) return image;
  std::uint32_t nw = scaled_side(factor, image.width);
  std::uint32_t nh = scaled_side(factor, image.height);
  // sx and sy are the source pixels per destination pixel, worked out from the rounded sizes.
  double sx = static_cast<double>(image.width) / nw;
  double sy = static_cast<double>(image.height) / nh;
  // A factor of exactly 1 never gets here, since the early return above catches it.
  if (factor >= 1.0) return enlarge(image, nw, nh, sx, sy);
  return shrink(image, nw, nh, sx, sy);
}

FitScale fit_scale(std::uint32_t width, std::uint32_t height, std::uint32_t max_edge) {
  constexpr std::uint32_t kLongest = 2576;
  constexpr std::uint64_t kTiles = 4785;
  double edge = std::clamp<std::uint32_t>(max_edge, 64, kLongest);
  const std::uint32_t side = std::max(width, height);
  // For 3000×2000 with max_edge 4000, edge clamps to 2576 and s starts at 2576/3000 ≈ 0.859,
  // giving 2576×1717 and 92×62 = 5704 tiles. Three steps of 0.97 bring s to about 0.784, giving
  // 2351×1567 and 84×56 = 4704 tiles, which returns longest 2351.
  double s = side == 0 ? 1.0 : std::min(1.0, edge / side);
  for (;;) {
    std::uint64_t w = scaled_side(s, width);
    std::uint64_t h = scaled_side(s, height);
    std::uint64_t longest = std::max(w, h);
    // Each side is divided by 28 and rounded up before the two are multiplied.
    std::uint64_t tiles = ((w + 27) / 28) * ((h + 27) / 28);
    if (longest <= kLongest && tiles < kTiles) return {s, static_cast<std::uint32_t>(longest)};
    s *= 0.97;
  }
}

void draw_grid(Image& image, std::uint32_t step) {
  require_consistent(image);
  // Steps below 20 are raised to 20.
  const std::uint64_t st = std::max<std::uint32_t>(step, 20);
  const Pixel grid = in_order(image, kGrid);
  for (std::uint64_t x = st; x < image.width; x += st) {
    for (std::uint32_t y = 0; y < image.height; ++y) put_pixel(image, static_cast<std::int64_t>(x), y, grid);
    draw_label(image, static_cast<std::int64_t>(x) + 2, 2, std::to_string(x));
  }
  // The labels drawn here come after all vertical lines, so they cover any vertical line they
  // cross.
  for (std::uint64_t y = st; y < image.height; y += st) {
    std::uint8_t* row = image.pixels.data() + y * image.width * 4;
    for (std::uint32_t x = 0; x < image.width; ++x) std::copy(grid.begin(), grid.end(), row + static_cast<std::size_t>(x) * 4);
    draw_label(image, 2, static_cast<std::int64_t>(y) + 2, std::to_string(y));
  }
}

void draw_label(Image& image, std::int64_t x, std::int64_t y, std::string_view text) {
  require_consistent(image);
  // Bounds in 128 bits: x and the text length may each be anything their types hold.
  using Wide = __int128;
  const Wide n = static_cast<Wide>(text.size());
  const Wide w = image.width;
  const Wide h = image.height;
  // The box is 8 pixels a character plus 2 wide and 14 tall, clipped to the picture.
  Wide bx0 = std::max<Wide>(x, 0), bx1 = std::min<Wide>(Wide(x) + 8 * n + 2, w);
  Wide by0 = std::max<Wide>(y, 0), by1 = std::min<Wide>(Wide(y) + 14, h);
  const Pixel background = in_order(image, kLabelBackground), digit = in_order(image, kLabelDigit);
  for (Wide r = by0; r < by1; ++r)
    for (Wide c = bx0; c < bx1; ++c) put_pixel(image, static_cast<std::int64_t>(c), static_cast<std::int64_t>(r), background);
  // A box wholly outside the picture draws no digits.
  if (bx0 >= bx1 || by0 >= by1) return;
  // Only the characters whose cells reach into the picture.
  Wide first = std::max<Wide>(0, (-Wide(x)) / 8 - 1);
  Wide last = std::min<Wide>(n, (w - Wide(x)) / 8 + 1);
  for (Wide i = first; i < last; ++i) {
    char ch = text[static_cast<std::size_t>(i)];
    if (ch < '0' || ch > '9') continue;
    const auto& glyph = kGlyphs[ch - '0'];
    const auto cell = static_cast<std::int64_t>(Wide(x) + 8 * i);
    for (int r = 0; r < 5; ++r)
      for (int k = 0; k < 3; ++k) {
        // 4 >> k picks the left, middle and right column bits for k = 0, 1, 2. Each set bit
        // becomes a 2×2 block, so a digit covers 6×10 pixels, inset 2 from its cell.
        if (!(glyph[r] & (4 >> k))) continue;
        for (int dy = 0; dy < 2; ++dy)
          for (int dx = 0; dx < 2; ++dx) put_pixel(image, cell + 2 + 2 * k + dx, y + 2 + 2 * r + dy, digit);
      }
  }
}

[[nodiscard]] qm::base::Result<Image> decode_png(std::string_view bytes) {
  SpngCtx ctx(spng_ctx_new(0));
  if (!ctx) return fail("png: out of memory");
  // Limits go in before the first byte is read: no side, chunk or chunk cache may exceed what
  // the memory limit could hold. The header itself is small.
  constexpr auto kSide = static_cast<std::uint32_t>(kPngMemoryLimit / 4);
  // kSide is the memory limit over 4, the widest or tallest side that limit could hold at four
  // bytes a pixel.
  spng_set_image_limits(ctx.get(), kSide, kSide);
  spng_set_chunk_limits(ctx.get(), 1u << 16, 1u << 16);
  if (int rc = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size()); rc) return fail(png_error(rc));
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr); rc) return fail(png_error(rc));

  const unsigned __int128 out_size = static_cast<unsigned __int128>(ihdr.width) * 4 * ihdr.height;
  // The size is computed in 128 bits because the header's width and height are each 32-bit values.
  if (out_size > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) return fail("png: too large");
  // The decoder keeps two raw rows (this one and the previous) besides the picture it fills.
  const std::uint64_t raw_row = (static_cast<std::uint64_t>(ihdr.width) * channels_of(ihdr.color_type) * ihdr.bit_depth + 7) / 8 + 1;
  if (out_size + 2 * static_cast<unsigned __int128>(raw_row) > kPngMemoryLimit)
    return fail("png: memory limit of 64 MiB exceeded");
  // Ancillary chunks (texts, an ICC profile, unknown chunks kept) share what the picture leaves
  // of the budget. A compressed one grows its buffer by doubling, so it may briefly take one and
  // a half times what it keeps: half of what is left leaves room for that.
  const auto left = static_cast<std::size_t>(kPngMemoryLimit - static_cast<std::uint64_t>(out_size) - 2 * raw_row);
  // With 1920×1080 RGBA, the picture takes 8,294,400 bytes and a raw row 7,681. That leaves
  // 58,799,102 bytes, half of which goes to the chunk limits.
  spng_set_chunk_limits(ctx.get(), std::min<std::size_t>(left / 2, UINT32_MAX), left / 2);

  Image image{std::vector<std::uint8_t>(static_cast<std::size_t>(out_size)), ihdr.width, ihdr.height};
  // Output is always RGBA8, whatever the file's colour type, and SPNG_DECODE_TRNS turns a tRNS
  // chunk into alpha.
  if (int rc = spng_decode_image(ctx.get(), image.pixels.data(), image.pixels.size(), SPNG_FMT_RGBA8, SPNG_DECODE_TRNS); rc)
    return fail(png_error(rc));
  return image;
}

[[nodiscard]] qm::base::Result<std::string> encode_png(const Image& image) {
  if (image.pixels.size() != image_byte_size(image.width, image.height))
    return fail("png: pixel buffer does not match the picture's size");
  SpngCtx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return fail("png: out of memory");
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  // Screenshots are mostly flat areas and text: fast deflate with the up/sub filters keeps them
  // small without spending the reply's time on compression.
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
  spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_SUB | SPNG_FILTER_CHOICE_UP);
  spng_ihdr ihdr{};
  ihdr.width = image.width;
  ihdr.height = image.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  if (int rc = spng_set_ihdr(ctx.get(), &ihdr); rc) return fail(png_error(rc));
  // Progressive encoding writes the header now and takes the rows one at a time from
  // spng_encode_row below.
  if (int rc = spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE); rc)
    return fail(png_error(rc));
  std::vector<std::uint8_t> row(static_cast<std::size_t>(image.width) * 3);
  const bool bgrx = image.order == PixelOrder::bgrx;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* src = image.pixels.data() + static_cast<std::size_t>(y) * image.width * 4;
    if (bgrx) {
      for (std::uint32_t x = 0; x < image.width; ++x) {
        // A BGRX pixel's bytes are reordered to R, G, B, and the spare fourth byte is never read.
        row[x * 3] = src[x * 4 + 2];
        row[x * 3 + 1] = src[x * 4 + 1];
        row[x * 3 + 2] = src[x * 4];
      }
    } else {
      for (std::uint32_t x = 0; x < image.width; ++x) std::copy_n(src + x * 4, 3, row.data() + x * 3);
    }
    int rc = spng_encode_row(ctx.get(), row.data(), row.size());
    // SPNG_EOI marks the last row as accepted, so the loop stops there.
    if (rc == SPNG_EOI) break;
    if (rc) return fail(png_error(rc));
  }
  size_t len = 0;
  int rc = 0;
  void* buf = spng_get_png_buffer(ctx.get(), &len, &rc);
  if (!buf) return fail(png_error(rc ? rc : SPNG_EINTERNAL));
  std::string out(static_cast<const char*>(buf), len);
  // The buffer from spng_get_png_buffer belongs to the caller and is released once its bytes are
  // copied.
  std::free(buf);
  return out;
}

}  // namespace qm::desktop
