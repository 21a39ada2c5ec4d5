// Text recognition: the TSV rows tesseract writes, and the real tesseract reading a picture with
// known words rendered by ImageMagick.

#include <gtest/gtest.h>

#include <string>

#include "qm-base/subprocess.hpp"
#include "qm-desktop/backend/tesseract.hpp"
#include "qm-desktop/image.hpp"
#include "scoped_env.hpp"
#include "server_fixture.hpp"
#include "test_support.hpp"

namespace qm::desktop {
namespace {

// Each string is one TSV row. A word needs level 5 in the first field, at least twelve fields,
// whole integers (a leading sign is allowed) for the box, a confidence that parses and is not -1,
// and non-blank text. The text is field twelve up to the next tab, trimmed of spaces and a
// carriage return. A header, a level-4 row, "12a", a height beyond the int range, a leading space
// or a missing text field give no word.
TEST(ParseTsvWord, OnlyWordRowsWithTextConfidenceAndABox) {
  const std::pair<std::string, std::optional<OcrWord>> cases[] = {
      {"level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext", std::nullopt},
      {"5\t1\t1\t1\t1\t1\t10\t20\t30\t40\t96.5\tSubmit", OcrWord{"Submit", 10, 20, 30, 40, 96.5f}},
      {"5\t1\t1\t1\t1\t1\t-3\t+4\t30\t40\t0\t  padded \r", OcrWord{"padded", -3, 4, 30, 40, 0.0f}},
      {"4\t1\t1\t1\t1\t0\t10\t20\t30\t40\t96.5\tline", std::nullopt},
      {"5\t1\t1\t1\t1\t1\t10\t20\t30\t40\t96.5\t ", std::nullopt},
      {"5\t1\t1\t1\t1\t1\t10\t20\t30\t40\t-1\tword", std::nullopt},
      {"5\t1\t1\t1\t1\t1\t10\t20\t30\t40\tx\tword", std::nullopt},
      {"5\t1\t1\t1\t1\t1\t10\t20\t30\t40\t96.5\ttab\tbehind", OcrWord{"tab", 10, 20, 30, 40, 96.5f}},
      {"5\t1\t1\t1\t1\t1\t12a\t20\t30\t40\t96.5\tword", std::nullopt},
      {"5\t1\t1\t1\t1\t1\t10\t20\t30\t2147483648\t96.5\tword", std::nullopt},
      {"5\t1\t1\t1\t1\t1\t10\t20\t30\t40\t96.5", std::nullopt},
      {" 5\t1\t1\t1\t1\t1\t10\t20\t30\t40\t96.5\tword", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(parse_tsv_word(line), want) << line;
}

// Draws the words in black 36-point DejaVu Sans on a 1280x800 white canvas, starting at x 300 on a
// baseline at y 420, and decodes the PNG. It throws rather than returning an empty image, so a
// broken ImageMagick stops the test with its own message.
Image rendered(const qm::testing::TempDir& dir, const std::string& words) {
  const std::string png = dir / "words.png";
  qm::base::RunSpec job;
  job.spawn.argv = {"convert", "-size", "1280x800", "xc:white", "-font", "DejaVu-Sans", "-pointsize", "36",
                    "-fill", "black", "-annotate", "+300+420", words, png};
  job.deadline = qm::base::Deadline::after(std::chrono::seconds(30));
  auto ran = qm::base::run(job);
  // When convert ran but failed, its standard error is reported; when it could not run at all, the
  // run error is.
  if (!ran || !ran->status.success()) throw std::runtime_error("convert failed: " + (ran ? ran->err : ran.error()));
  auto image = decode_png(qm::testing::read_file(png));
  if (!image) throw std::runtime_error(image.error());
  return *image;
}

TEST(TesseractOcr, ReadsRenderedWordsWithTheirBoxes) {
  qm::testing::TempDir dir;
  Image picture = rendered(dir, "Submit order");
  TesseractOcr ocr;
  // Checking first makes a missing tesseract fail here with its install hint, not later as a
  // failed recognition.
  ASSERT_TRUE(ocr.check());
  auto words = ocr.recognize(picture);
  ASSERT_TRUE(words) << words.error();
  ASSERT_EQ(words->size(), 2u);
  EXPECT_EQ((*words)[0].text, "Submit");
  EXPECT_EQ((*words)[1].text, "order");
  for (const OcrWord& w : *words) {
    EXPECT_GT(w.conf, 50.0f) << w.text;
    // The baseline is at y 420 and the text starts at x 300, in 36-point letters.
    EXPECT_GE(w.left, 295) << w.text;
    EXPECT_LE(w.left + w.width, 560) << w.text;
    EXPECT_GE(w.top, 385) << w.text;
    EXPECT_LE(w.top + w.height, 432) << w.text;
  }
  // The two words come in reading order and their boxes do not overlap.
  EXPECT_LT((*words)[0].left + (*words)[0].width, (*words)[1].left);

  // ocr_find answers the centre of the phrase in screenshot pixels.
  testing::FakeParts parts;
  parts.capture->set_frames({picture});
  parts.ocr = std::make_shared<TesseractOcr>();
  auto server = testing::make_server(parts);
  ASSERT_FALSE(server->run_tool("screenshot", testing::args("{}")).is_error);
  const OcrWord &first = (*words)[0], &last = (*words)[1];
  // The expected point is the middle of the box spanning both words: with Submit at left 300 and
  // width 120 and order at left 430 and width 90, x is 300 + (520 - 300) / 2 = 410.
  const int x = first.left + (last.left + last.width - first.left) / 2;
  const int y = first.top + (std::max(first.top + first.height, last.top + last.height) - first.top) / 2;
  const std::string reply = testing::first_text(server->run_tool("ocr_find", testing::args(R"({"text":"Submit order"})")));
  int got_x = 0, got_y = 0;
  ASSERT_EQ(std::sscanf(reply.c_str(), "found \"Submit order\" at [%d, %d]", &got_x, &got_y), 2) << reply;
  // Within two pixels either way, since the tool's rounding may differ from this integer division.
  EXPECT_NEAR(got_x, x, 2) << reply;
  EXPECT_NEAR(got_y, y, 2) << reply;
}

// The script drains its input, then prints one word row whose text is the OMP_THREAD_LIMIT it saw.
// With the variable unset the program still sees 1, so recognize sets it; with 4 the person's
// value is kept.
TEST(TesseractOcr, RunsOneThreadUnlessThePersonChoseOtherwise) {
  // A stand-in that answers with the thread limit it was given as its one word.
  qm::testing::TempDir dir;
  qm::testing::write_file(dir / "tesseract",
                          "#!/bin/sh\ncat >/dev/null\nprintf '5\\t1\\t1\\t1\\t1\\t1\\t1\\t2\\t3\\t4\\t90\\tlimit=%s\\n' "
                          "\"${OMP_THREAD_LIMIT-unset}\"\n",
                          0755);
  qm::testing::EnvGuard env;
  // The script's directory comes first on PATH, so it is found before any installed tesseract.
  env.set("PATH", dir.path() + ":/usr/bin:/bin");
  const std::pair<std::optional<std::string>, std::string> cases[] = {{std::nullopt, "limit=1"}, {"4", "limit=4"}};
  for (const auto& [set, seen] : cases) {
    env.set("OMP_THREAD_LIMIT", set);
    auto words = TesseractOcr().recognize(filled_image(8, 8, 0));
    ASSERT_TRUE(words) << words.error();
    ASSERT_EQ(words->size(), 1u);
    EXPECT_EQ((*words)[0].text, seen);
  }
}

// With PATH holding only an empty directory the program cannot be found. recognize gives the same
// install hint even for an empty image, so the missing program is reported before the image is
// looked at.
TEST(TesseractOcr, WithoutTheProgramBothCheckAndRecognizeSaySo) {
  qm::testing::TempDir dir;
  qm::testing::EnvGuard env;
  env.set("PATH", dir.path());
  const std::string text =
      "tesseract is not installed, so there is no OCR. Install it (Ubuntu or Debian: sudo apt install tesseract-ocr; "
      "Fedora: sudo dnf install tesseract) or use screenshot and zoom";
  TesseractOcr ocr;
  auto checked = ocr.check();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), text);
  auto words = ocr.recognize(Image{});
  ASSERT_FALSE(words);
  EXPECT_EQ(words.error(), text);
}

}  // namespace
}  // namespace qm::desktop
