#pragma once
// Text recognition through the tesseract program: the picture goes in as a PNG on its standard
// input, the words come back from its tab-separated word table.

#include <optional>
#include <string>
#include <string_view>

#include "qm-desktop/desktop.hpp"

namespace qm::desktop {

class TesseractOcr final : public OcrEngine {
 public:
  std::string name() const override { return program; }
  [[nodiscard]] qm::base::Result<void> check() override;
  base::Result<std::vector<OcrWord>> recognize(const Image& image) override;

  const std::string program = "tesseract";
};

// One line of tesseract's TSV output as a word; none for the header, rows above word level and
// rows without text, confidence or a readable box.
std::optional<OcrWord> parse_tsv_word(std::string_view line);

}  // namespace qm::desktop
