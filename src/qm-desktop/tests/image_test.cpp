// Pixel operations: scaling weights and rounding, the fit rule, cropping, the grid and its labels.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "qm-desktop/image.hpp"

namespace qm::desktop {
namespace {

Image from_pixels(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> px) {
  return Image{std::move(px), w, h};
}

std::vector<std::uint8_t> pixel(const Image& image, std::uint32_t x, std::uint32_t y) {
  auto at = (static_cast<std::size_t>(y) * image.width + x) * 4;
  return {image.pixels.begin() + static_cast<std::ptrdiff_t>(at), image.pixels.begin() + static_cast<std::ptrdiff_t>(at + 4)};
}

// One letter a pixel: g grid, w label background, d digit, . anything else.
std::vector<std::string> render(const Image& image) {
  std::vector<std::string> rows;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    std::string row;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      auto p = pixel(image, x, y);
      if (p == std::vector<std::uint8_t>{255, 0, 80, 255}) row += 'g';
      else if (p == std::vector<std::uint8_t>{255, 255, 255, 255}) row += 'w';
      else if (p == std::vector<std::uint8_t>{200, 0, 60, 255}) row += 'd';
      else row += '.';
    }
    rows.push_back(row);
  }
  return rows;
}

TEST(FilledImage, PacksRedLowestAndAlwaysOpaque) {
  Image image = filled_image(2, 3, 0x00332211);
  ASSERT_EQ(image.pixels.size(), 2u * 3 * 4);
  for (std::uint32_t y = 0; y < 3; ++y)
    for (std::uint32_t x = 0; x < 2; ++x) EXPECT_EQ(pixel(image, x, y), (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 255}));
  EXPECT_EQ(filled_image(0, 5, 0).pixels.size(), 0u);
}

TEST(ScaleImage, FactorOneIsAnExactCopy) {
  std::vector<std::uint8_t> px;
  for (int i = 0; i < 7 * 5 * 4; ++i) px.push_back(static_cast<std::uint8_t>(i * 37));
  Image image = from_pixels(7, 5, px);
  EXPECT_EQ(scale_image(image, 1.0), image);
  EXPECT_EQ(scale_image(image, 1.0 + 1e-10), image);
}

TEST(ScaleImage, ShrinkWeighsPartialPixels) {
  // 3x1 at 0.5: round(1.5) = 2 columns, sx = 1.5; the first takes pixel 0 whole and half of
  // pixel 1, the second the other half of pixel 1 and pixel 2.
  Image image = from_pixels(3, 1, {0, 30, 90, 255, 150, 60, 0, 0, 255, 255, 255, 255});
  Image out = scale_image(image, 0.5);
  ASSERT_EQ(out.width, 2u);
  ASSERT_EQ(out.height, 1u);
  // (0 + 0.5 * 150) / 1.5 = 50; (30 + 30) / 1.5 = 40; 90 / 1.5 = 60; (255 + 0) / 1.5 = 170
  EXPECT_EQ(pixel(out, 0, 0), (std::vector<std::uint8_t>{50, 40, 60, 170}));
  // (75 + 255) / 1.5 = 220; (30 + 255) / 1.5 = 190; 255 / 1.5 = 170; 255 / 1.5 = 170
  EXPECT_EQ(pixel(out, 1, 0), (std::vector<std::uint8_t>{220, 190, 170, 170}));
}

TEST(ScaleImage, ShrinkRoundsHalfAwayFromZero) {
  // Two pixels averaged to x.5 round up; alpha is averaged like the colours, not premultiplied.
  Image image = from_pixels(2, 1, {0, 1, 254, 0, 1, 2, 255, 255});
  Image out = scale_image(image, 0.5);
  ASSERT_EQ(out.width, 1u);
  EXPECT_EQ(pixel(out, 0, 0), (std::vector<std::uint8_t>{1, 2, 255, 128}));
}

TEST(ScaleImage, ShrinkAveragesBoxesInBothDirections) {
  // 4x4 to 2x2: each destination pixel is the mean of one 2x2 block.
  std::vector<std::uint8_t> px;
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 4; ++x) px.insert(px.end(), {static_cast<std::uint8_t>(10 * x), static_cast<std::uint8_t>(10 * y), 7, 255});
  Image out = scale_image(from_pixels(4, 4, px), 0.5);
  ASSERT_EQ(out.width, 2u);
  EXPECT_EQ(pixel(out, 0, 0), (std::vector<std::uint8_t>{5, 5, 7, 255}));
  EXPECT_EQ(pixel(out, 1, 0), (std::vector<std::uint8_t>{25, 5, 7, 255}));
  EXPECT_EQ(pixel(out, 0, 1), (std::vector<std::uint8_t>{5, 25, 7, 255}));
  EXPECT_EQ(pixel(out, 1, 1), (std::vector<std::uint8_t>{25, 25, 7, 255}));
}

TEST(ScaleImage, TinyFactorsKeepOnePixelAndAverageEverything) {
  Image image = from_pixels(4, 1, {0, 0, 0, 255, 100, 0, 0, 255, 200, 0, 0, 255, 100, 0, 0, 255});
  for (double factor : {0.001, 1e-12, 0.0, -3.0}) {
    Image out = scale_image(image, factor);
    ASSERT_EQ(out.width, 1u) << factor;
    ASSERT_EQ(out.height, 1u) << factor;
  }
  // At 0.1 the single column spans all four source pixels: (0 + 100 + 200 + 100) / 4.
  EXPECT_EQ(pixel(scale_image(image, 0.1), 0, 0), (std::vector<std::uint8_t>{100, 0, 0, 255}));
}

TEST(ScaleImage, EnlargeTakesTheNearestSampleAtTheCentre) {
  Image image = from_pixels(2, 1, {1, 2, 3, 4, 5, 6, 7, 8});
  Image out = scale_image(image, 2.0);
  ASSERT_EQ(out.width, 4u);
  ASSERT_EQ(out.height, 2u);
  EXPECT_EQ(out.pixels, (std::vector<std::uint8_t>{1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8, 5, 6, 7, 8,
                                                   1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8, 5, 6, 7, 8}));
  // 1.5 on 3 pixels: round(4.5) = 5 columns, sx = 0.6; centres 0.3, 0.9, 1.5, 2.1, 2.7.
  Image three = from_pixels(3, 1, {10, 0, 0, 0, 20, 0, 0, 0, 30, 0, 0, 0});
  Image wide = scale_image(three, 1.5);
  ASSERT_EQ(wide.width, 5u);
  ASSERT_EQ(wide.height, 2u);  // round(1.5) = 2
  std::vector<std::uint8_t> reds;
  for (std::uint32_t x = 0; x < 5; ++x) reds.push_back(pixel(wide, x, 0)[0]);
  EXPECT_EQ(reds, (std::vector<std::uint8_t>{10, 10, 20, 30, 30}));
}

TEST(ScaleImage, EmptySourceGivesOneTransparentPixel) {
  Image empty = from_pixels(0, 0, {});
  for (double factor : {0.5, 2.0}) {
    Image out = scale_image(empty, factor);
    EXPECT_EQ(out.width, 1u);
    EXPECT_EQ(out.height, 1u);
    EXPECT_EQ(out.pixels, (std::vector<std::uint8_t>{0, 0, 0, 0}));
  }
}

TEST(FitScale, Table) {
  struct Case {
    std::uint32_t w, h, max_edge;
    double factor;
    std::uint32_t longest;
  };
  // 2576 x 2576 starts at 1 (92 x 92 tiles) and shrinks by 0.97 until below 4785 tiles: ten
  // steps give 1900 px, 68 x 68 = 4624 tiles (nine give 1958 px, 70 x 70 = 4900).
  double shrunk = 1.0;
  for (int i = 0; i < 10; ++i) shrunk *= 0.97;
  const Case cases[] = {
      {3840, 2160, 1920, 0.5, 1920},
      {800, 600, 1920, 1.0, 800},
      {2576, 2576, 2576, shrunk, 1900},
      {1000, 500, 10, 64.0 / 1000, 64},       // max_edge below 64 counts as 64
      {10000, 100, 9000, 2576.0 / 10000, 2576},  // above 2576 counts as 2576
      {0, 0, 1920, 1.0, 1},
      {1, 100000, 100, 100.0 / 100000, 100},
  };
  for (const auto& c : cases) {
    FitScale fit = fit_scale(c.w, c.h, c.max_edge);
    EXPECT_DOUBLE_EQ(fit.factor, c.factor) << c.w << "x" << c.h << " @" << c.max_edge;
    EXPECT_EQ(fit.longest, c.longest) << c.w << "x" << c.h << " @" << c.max_edge;
  }
}

TEST(FitScale, ResultAlwaysWithinTheTileBudget) {
  for (std::uint32_t w : {1u, 27u, 28u, 1366u, 2576u, 4000u, 65535u})
    for (std::uint32_t h : {1u, 768u, 2576u, 3000u})
      for (std::uint32_t edge : {0u, 64u, 1568u, 2576u, 100000u}) {
        FitScale fit = fit_scale(w, h, edge);
        auto sw = static_cast<std::uint64_t>(std::max(1.0, std::round(fit.factor * w)));
        auto sh = static_cast<std::uint64_t>(std::max(1.0, std::round(fit.factor * h)));
        EXPECT_LE(fit.longest, 2576u);
        EXPECT_EQ(fit.longest, std::max(sw, sh));
        EXPECT_LT(((sw + 27) / 28) * ((sh + 27) / 28), 4785u) << w << "x" << h;
        EXPECT_LE(fit.factor, 1.0);
      }
}

TEST(CropImage, ClampsAndRefusesEmptyRegions) {
  std::vector<std::uint8_t> px;
  for (std::uint32_t y = 0; y < 3; ++y)
    for (std::uint32_t x = 0; x < 4; ++x) px.insert(px.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 0, 255});
  Image image = from_pixels(4, 3, px);

  auto left = crop_image(image, -50, 1, 2, 3);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->width, 2u);
  EXPECT_EQ(left->height, 2u);
  EXPECT_EQ(pixel(*left, 0, 0), (std::vector<std::uint8_t>{0, 1, 0, 255}));
  EXPECT_EQ(pixel(*left, 1, 1), (std::vector<std::uint8_t>{1, 2, 0, 255}));

  auto right = crop_image(image, 3, 0, 1000, 1);
  ASSERT_TRUE(right);
  EXPECT_EQ(right->width, 1u);
  EXPECT_EQ(pixel(*right, 0, 0), (std::vector<std::uint8_t>{3, 0, 0, 255}));

  EXPECT_EQ(crop_image(image, 0, 0, 4, 3), image);
  EXPECT_FALSE(crop_image(image, -20, 0, -5, 3));  // entirely left of the picture
  EXPECT_FALSE(crop_image(image, 2, 0, 2, 3));
  EXPECT_FALSE(crop_image(image, 3, 0, 1, 3));
  EXPECT_FALSE(crop_image(image, INT64_MIN, INT64_MIN, INT64_MIN, INT64_MAX));
}

TEST(DrawLabel, GlyphsAreTwoByTwoBlocksOnAWhiteBox) {
  Image image = filled_image(20, 15, 0);
  draw_label(image, 1, 0, "1x");
  const std::vector<std::string> want = {
      ".wwwwwwwwwwwwwwwwww.",
      ".wwwwwwwwwwwwwwwwww.",
      ".wwwwddwwwwwwwwwwww.",
      ".wwwwddwwwwwwwwwwww.",
      ".wwddddwwwwwwwwwwww.",
      ".wwddddwwwwwwwwwwww.",
      ".wwwwddwwwwwwwwwwww.",
      ".wwwwddwwwwwwwwwwww.",
      ".wwwwddwwwwwwwwwwww.",
      ".wwwwddwwwwwwwwwwww.",
      ".wwddddddwwwwwwwwww.",
      ".wwddddddwwwwwwwwww.",
      ".wwwwwwwwwwwwwwwwww.",
      ".wwwwwwwwwwwwwwwwww.",
      "....................",
  };
  EXPECT_EQ(render(image), want);
}

TEST(DrawLabel, ClipsAtEveryEdgeAndFarOutside) {
  // The box spans columns -5..4 and rows -7..6; the glyph's 2x2 blocks start at column -3 and
  // row -5, so the picture shows glyph rows 2..4 and glyph columns 1..2 of the eight.
  Image image = filled_image(6, 6, 0);
  draw_label(image, -5, -7, "8");
  const std::vector<std::string> want = {"dddww.", "wddww.", "wddww.", "dddww.", "dddww.", "wwwww."};
  EXPECT_EQ(render(image), want);

  Image far = filled_image(4, 4, 0);
  const Image before = far;
  draw_label(far, INT64_MAX, INT64_MAX, "123");
  draw_label(far, INT64_MIN, INT64_MIN, "123");
  draw_label(far, -100, 0, "12");
  EXPECT_EQ(far, before);
  draw_label(far, 3, 3, std::string(1000, '9'));
  EXPECT_EQ(pixel(far, 3, 3), (std::vector<std::uint8_t>{255, 255, 255, 255}));
  EXPECT_EQ(pixel(far, 2, 2), (std::vector<std::uint8_t>{0, 0, 0, 255}));
}

TEST(DrawGrid, LinesAndLabelsWhereTheCoordinatesSay) {
  Image image = filled_image(250, 150, 0x000000);
  draw_grid(image, 100);
  auto rows = render(image);
  // Vertical lines at 100 and 200 over the whole height, the horizontal line at 100 across.
  for (std::uint32_t y = 0; y < 150; ++y) {
    EXPECT_EQ(rows[y][100], 'g') << y;
    EXPECT_EQ(rows[y][200], 'g') << y;
  }
  EXPECT_EQ(rows[100], std::string(250, 'g'));
  // Labels "100" and "200" at the top (x + 2, 2), "100" at the left (2, y + 2): 26 x 14 boxes.
  EXPECT_EQ(rows[2].substr(100, 29), "g." + std::string(26, 'w') + ".");
  EXPECT_EQ(rows[15].substr(200, 29), "g." + std::string(26, 'w') + ".");
  EXPECT_EQ(rows[4].substr(102, 26), "wwwwddwwwwddddddwwddddddww");
  EXPECT_EQ(rows[4].substr(202, 26), "wwddddddwwddddddwwddddddww");
  EXPECT_EQ(rows[104].substr(2, 26), "wwwwddwwwwddddddwwddddddww");
  EXPECT_EQ(rows[101].substr(0, 30), std::string(30, '.'));
  EXPECT_EQ(rows[115].substr(0, 30), "..wwwwwwwwwwwwwwwwwwwwwwwwww..");
  EXPECT_EQ(rows[1].substr(100, 30), "g" + std::string(29, '.'));
  EXPECT_EQ(rows[16].substr(100, 30), "g" + std::string(29, '.'));
  // Nothing else was painted.
  std::size_t painted = 0;
  for (const auto& row : rows)
    for (char c : row) painted += c != '.';
  EXPECT_EQ(painted, 150u * 2 + 250 - 2 + 3 * 26 * 14);
}

TEST(DrawGrid, ALaterLinePaintsOverAnEarlierLabel) {
  Image image = filled_image(140, 30, 0);
  draw_grid(image, 20);
  auto rows = render(image);
  // The label of x = 100 spans columns 102..127; the line at 120 crosses it.
  for (std::uint32_t y = 0; y < 30; ++y) EXPECT_EQ(rows[y][120], 'g') << y;
  EXPECT_EQ(rows[3][119], 'w');
  EXPECT_EQ(rows[3][121], 'w');
  // Row 20 is a line over the whole width, including the top labels' area: none reach it.
  EXPECT_EQ(rows[20], std::string(140, 'g'));
}

TEST(DrawGrid, StepBelowTwentyCountsAsTwenty) {
  Image a = filled_image(70, 45, 0);
  Image b = a;
  draw_grid(a, 5);
  draw_grid(b, 20);
  EXPECT_EQ(a, b);
  auto rows = render(a);
  for (std::uint32_t x : {20u, 40u, 60u}) EXPECT_EQ(rows[44][x], 'g');
  EXPECT_EQ(rows[30][30], '.');
  draw_grid(a, 0);  // zero must not loop forever either
}

// A capture keeps the X server's B G R X rows: every operation on such a picture gives what it
// gives on the same picture in RGBA, in the order it was given, and its PNG is the same file.
TEST(PixelOrder, EveryOperationGivesTheSameColoursInTheServersOrder) {
  std::uint32_t seed = 7;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<std::uint8_t>(seed >> 16);
  };
  Image rgba{std::vector<std::uint8_t>(image_byte_size(61, 43)), 61, 43};
  Image bgrx = rgba;
  bgrx.order = PixelOrder::bgrx;
  for (std::size_t i = 0; i < rgba.pixels.size(); i += 4) {
    const std::uint8_t r = next(), g = next(), b = next();
    rgba.pixels[i] = r, rgba.pixels[i + 1] = g, rgba.pixels[i + 2] = b, rgba.pixels[i + 3] = 255;
    bgrx.pixels[i] = b, bgrx.pixels[i + 1] = g, bgrx.pixels[i + 2] = r, bgrx.pixels[i + 3] = next();  // spare: anything
  }
  // Red, green and blue of every pixel, whatever the order.
  auto colours = [](const Image& image) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
      const std::uint8_t* p = &image.pixels[i];
      if (image.order == PixelOrder::bgrx) out.insert(out.end(), {p[2], p[1], p[0]});
      else out.insert(out.end(), {p[0], p[1], p[2]});
    }
    return out;
  };
  struct Case {
    const char* what;
    Image (*apply)(const Image&);
  };
  const std::vector<Case> cases = {
      {"as taken", [](const Image& i) { return i; }},
      {"crop", [](const Image& i) { return *crop_image(i, 5, 7, 40, 30); }},
      {"scale 1", [](const Image& i) { return scale_image(i, 1.0); }},
      {"shrink", [](const Image& i) { return scale_image(i, 0.37); }},
      {"enlarge", [](const Image& i) { return scale_image(i, 2.5); }},
      {"grid", [](const Image& i) {
         Image out = i;
         draw_grid(out, 20);
         return out;
       }},
      {"label", [](const Image& i) {
         Image out = i;
         draw_label(out, 3, 4, "1207");
         return out;
       }},
  };
  for (const auto& c : cases) {
    const Image a = c.apply(rgba), b = c.apply(bgrx);
    EXPECT_EQ(a.order, PixelOrder::rgba) << c.what;
    ASSERT_EQ(b.order, PixelOrder::bgrx) << c.what;
    ASSERT_EQ(b.width, a.width) << c.what;
    ASSERT_EQ(b.height, a.height) << c.what;
    EXPECT_EQ(colours(b), colours(a)) << c.what;
    auto png_a = encode_png(a), png_b = encode_png(b);
    ASSERT_TRUE(png_a && png_b) << c.what;
    EXPECT_EQ(*png_b, *png_a) << c.what;
  }
}

}  // namespace
}  // namespace qm::desktop
