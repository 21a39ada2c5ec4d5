// The terminal QR drawing: its exact characters and shape, and that a scanner reads the link back.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "qm-agents/terminal_qr.hpp"
#include "qm-base/subprocess.hpp"
#include "test_support.hpp"

namespace qm::agents {
namespace {

using qm::testing::TempDir;

const std::string kFull = "\u2588";
const std::string kUpper = "\u2580";
const std::string kLower = "\u2584";

// The drawing as lines of single characters (each one of the four the drawing uses).
std::vector<std::vector<std::string>> cells_of(const std::string& drawing) {
  std::vector<std::vector<std::string>> lines(1);
  for (std::size_t i = 0; i < drawing.size();) {
    if (drawing[i] == '\n') {
      lines.emplace_back();
      ++i;
      continue;
    }
    std::size_t len = drawing[i] == ' ' ? 1 : 3;
    std::string cell = drawing.substr(i, len);
    EXPECT_TRUE(cell == " " || cell == kFull || cell == kUpper || cell == kLower)
        << "unexpected bytes at " << i;
    lines.back().push_back(cell);
    i += len;
  }
  EXPECT_TRUE(lines.back().empty()) << "the drawing must end with a line feed";
  lines.pop_back();
  return lines;
}

// Paints the drawing as a terminal with light text on a dark background shows it: a character's
// upper and lower halves are light where the glyph is drawn. Each half is one module.
std::string pgm_of(const std::vector<std::vector<std::string>>& lines, int scale) {
  const int cols = static_cast<int>(lines.at(0).size());
  const int rows = static_cast<int>(lines.size()) * 2;
  std::string pixels(static_cast<std::size_t>(cols * scale) * static_cast<std::size_t>(rows * scale), '\0');
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      const std::string& cell = lines[static_cast<std::size_t>(r / 2)].at(static_cast<std::size_t>(c));
      bool upper_half = r % 2 == 0;
      bool light = cell == kFull || (upper_half ? cell == kUpper : cell == kLower);
      for (int y = 0; y < scale; ++y)
        for (int x = 0; x < scale; ++x)
          pixels[static_cast<std::size_t>((r * scale + y) * cols * scale + c * scale + x)] =
              static_cast<char>(light ? 255 : 0);
    }
  }
  return "P5\n" + std::to_string(cols * scale) + " " + std::to_string(rows * scale) + "\n255\n" + pixels;
}

// What zbarimg reads from the drawing, without its trailing line feed.
std::string scan(const std::string& drawing, const TempDir& dir) {
  const std::string image = dir / "qr.pgm";
  qm::testing::write_file(image, pgm_of(cells_of(drawing), 4));
  if (::access("/usr/bin/zbarimg", X_OK) != 0) {
    ADD_FAILURE() << "zbarimg is missing: install Debian's zbar-tools (scripts/setup does)";
    return {};
  }
  base::RunSpec job;
  job.spawn.argv = {"/usr/bin/zbarimg", "--quiet", "--raw", "-Sbinary", image};
  job.deadline = base::Deadline::after(std::chrono::seconds(60));
  auto run = base::run(job);
  if (!run) {
    ADD_FAILURE() << run.error();
    return {};
  }
  EXPECT_TRUE(run->status.success()) << "zbarimg: " << run->err;
  std::string out = run->out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(TerminalQr, ShortLinkGivesVersionOneDrawing) {
  auto drawing = render_qr("http://h/#p=xy");  // 14 bytes: what version 1 holds at level M
  ASSERT_TRUE(drawing) << drawing.error();
  auto lines = cells_of(*drawing);
  ASSERT_EQ(lines.size(), 13u);
  for (const auto& line : lines) {
    ASSERT_EQ(line.size(), 25u);
    // The quiet zone: two full blocks at either edge of every line.
    EXPECT_EQ(line[0], kFull);
    EXPECT_EQ(line[1], kFull);
    EXPECT_EQ(line[23], kFull);
    EXPECT_EQ(line[24], kFull);
  }
  EXPECT_EQ(lines.front(), std::vector<std::string>(25, kFull));
  // The last line pairs the quiet zone's bottom row with the light row beyond the grid.
  EXPECT_EQ(lines.back(), std::vector<std::string>(25, kFull));
  // The first two module rows over the top-left finder: dark row above a dark-light-dark row.
  std::vector<std::string> finder = {" ", kLower, kLower, kLower, kLower, kLower, " "};
  EXPECT_EQ(std::vector<std::string>(lines[1].begin() + 2, lines[1].begin() + 9), finder);
  // The same finder at the top right, and the light separator column beside each.
  EXPECT_EQ(std::vector<std::string>(lines[1].begin() + 16, lines[1].begin() + 23), finder);
  EXPECT_EQ(lines[1][9], kFull);
  EXPECT_EQ(lines[1][15], kFull);
}

TEST(TerminalQr, EmptyTextAndNulBytes) {
  // No data still makes a symbol of the smallest version.
  auto empty = render_qr("");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(cells_of(*empty).size(), 13u);
  // Bytes are encoded as given, a NUL among them included.
  TempDir dir;
  const std::string with_nul("a\0b", 3);
  auto drawing = render_qr(with_nul);
  ASSERT_TRUE(drawing) << drawing.error();
  EXPECT_EQ(scan(*drawing, dir), with_nul);
}

TEST(TerminalQr, EveryLightDarkPairingAppears) {
  // A symbol with real data uses all four characters, the upper half block among them.
  auto drawing = render_qr("https://hub.example.ts.net/#pair=eyJ2IjoxLCJib3hJZCI6ImFiYyJ9");
  ASSERT_TRUE(drawing) << drawing.error();
  for (const std::string& ch : {std::string(" "), kFull, kUpper, kLower})
    EXPECT_NE(drawing->find(ch), std::string::npos) << "missing " << ch;
}

TEST(TerminalQr, ScannerReadsTheLinkBack) {
  TempDir dir;
  std::string payload;
  for (int i = 0; payload.size() < 420; ++i) payload += "eyJ2IjoxLCJib3hJZCI6I" + std::to_string(i) + "-_";
  const std::vector<std::string> texts = {
      "http://a/#pair=x",
      "http://127.0.0.1:8765/#pair=" + payload,
      "https://quellmark-box.tail1234.ts.net/#pair=" + payload + payload,
      "qmpair:" + payload,
      // Digits and capitals, where the encoder switches to its denser segment modes.
      "HTTPS://HUB.EXAMPLE/#PAIR=0123456789012345678901234567890123456789ABCDEFGHIJ",
      "/#pair=" + payload,
  };
  for (const auto& text : texts) {
    auto drawing = render_qr(text);
    ASSERT_TRUE(drawing) << drawing.error();
    EXPECT_EQ(scan(*drawing, dir), text);
  }
}

TEST(TerminalQr, LargestSymbolAndTheSizeLimit) {
  TempDir dir;
  // 2331 bytes of byte-mode data is what version 40 holds at level M.
  std::string fits;
  for (int i = 0; fits.size() < 2331; ++i) fits += static_cast<char>('a' + i % 26);
  auto drawing = render_qr(fits);
  ASSERT_TRUE(drawing) << drawing.error();
  auto lines = cells_of(*drawing);
  EXPECT_EQ(lines.size(), 91u);
  for (const auto& line : lines) ASSERT_EQ(line.size(), 181u);
  EXPECT_EQ(scan(*drawing, dir), fits);

  for (const std::string& text : {fits + "a", std::string(5000, 'x')}) {
    auto failed = render_qr(text);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "cannot make a QR code: data too long");
  }
}

}  // namespace
}  // namespace qm::agents
