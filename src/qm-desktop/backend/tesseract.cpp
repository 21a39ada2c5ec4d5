#include "qm-desktop/backend/tesseract.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qm-base/ascii.hpp"
#include "qm-base/utf8.hpp"
#include "qm-desktop/image.hpp"
#include "qm-desktop/system.hpp"

namespace qm::desktop {

namespace {

constexpr std::uint32_t kTimeoutSeconds = 60;
constexpr std::size_t kFields = 12;

std::string not_installed(std::string_view program) {
  return fmt::format("{} is not installed, so there is no OCR. Install it (Ubuntu or Debian: sudo apt install "
                     "tesseract-ocr; Fedora: sudo dnf install tesseract) or use screenshot and zoom",
                     program);
}

// Tesseract's OpenMP threads spin against each other and everything else on a busy machine: a
// full screen that one thread reads in 3 s took over two minutes with eight (and 5 s with two).
// A limit the person set for OpenMP programs is kept.
std::vector<std::string> tesseract_env() {
  if (std::getenv("OMP_THREAD_LIMIT")) return {};
  return {"OMP_THREAD_LIMIT=1"};
}

std::optional<std::int32_t> read_i32(std::string_view text) {
  auto n = base::parse_signed(text, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
  if (!n) return std::nullopt;
  return static_cast<std::int32_t>(*n);
}

}  // namespace

std::optional<OcrWord> parse_tsv_word(std::string_view line) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    auto tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (fields.size() < kFields || fields[0] != "5") return std::nullopt;
  std::string_view text = base::trim_white_space(fields[11]);
  if (text.empty()) return std::nullopt;

  float conf = 0;
  std::string_view c = fields[10];
  auto [end, ec] = std::from_chars(c.data(), c.data() + c.size(), conf);
  // Tesseract writes -1 for rows without a confidence; NaN is no confidence either.
  if (ec != std::errc() || end != c.data() + c.size() || !(conf >= 0)) return std::nullopt;

  auto left = read_i32(fields[6]), top = read_i32(fields[7]), width = read_i32(fields[8]),
       height = read_i32(fields[9]);
  if (!left || !top || !width || !height) return std::nullopt;
  return OcrWord{std::string(text), *left, *top, *width, *height, conf};
}

qm::base::Result<void> TesseractOcr::check() {
  if (!locate_program(program)) return base::fail(not_installed(program));
  return {};
}

base::Result<std::vector<OcrWord>> TesseractOcr::recognize(const Image& image) {
  if (!locate_program(program)) return base::fail(not_installed(program));
  auto png = encode_png(image);
  if (!png) return base::fail(png.error());
  auto ran = run_command({program, "stdin", "stdout", "--psm", "11", "tsv"}, std::move(*png), kTimeoutSeconds,
                         tesseract_env());
  if (!ran) return base::fail(ran.error());
  if (!ran->ok) return base::fail(fmt::format("tesseract failed: {}", ran->stderr_text));

  std::vector<OcrWord> words;
  const std::string out = base::to_valid_utf8(ran->stdout_bytes);
  std::string_view rest = out;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (auto word = parse_tsv_word(line)) words.push_back(std::move(*word));
  }
  return words;
}

}  // namespace qm::desktop
