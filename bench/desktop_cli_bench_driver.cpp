// What the desktop command-line benchmark (desktop_cli_bench.sh) runs beside the outside programs:
//   ocr W H FILE   recognises a W x H picture of raw RGBA bytes as the ocr tool does with a
//                  capture (PNG encoding, the tesseract run and the parsing of its table); prints
//                  the number of words.
//   png W H FILE   writes the PNG that the engine hands tesseract for that picture to standard
//                  output, for the direct run to read the same bytes.
//   app SOCKET     a terminal application that answers every control command at once with an
//                  ask-mode snapshot; prints "ready" and serves until standard input ends.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fake_app.hpp"
#include "test_support.hpp"
#include "qm-desktop/backend/tesseract.hpp"
#include "qm-desktop/image.hpp"

namespace {

int usage() {
  std::fprintf(stderr, "usage: qm_desktop_cli_bench_driver ocr|png WIDTH HEIGHT FILE.rgba | app SOCKET\n");
  return 2;
}

// The W x H raw RGBA picture in FILE, or nothing (with the reason on standard error).
std::optional<qm::desktop::Image> raw_picture(const char* w, const char* h, const std::string& file) {
  auto width = static_cast<std::uint32_t>(std::strtoul(w, nullptr, 10));
  auto height = static_cast<std::uint32_t>(std::strtoul(h, nullptr, 10));
  const std::string bytes = qm::testing::read_file(file);
  if (bytes.size() != std::size_t{width} * height * 4) {
    std::fprintf(stderr, "%s: not %ux%u RGBA\n", file.c_str(), width, height);
    return std::nullopt;
  }
  return qm::desktop::Image{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), width, height};
}

int recognise(const qm::desktop::Image& picture) {
  auto words = qm::desktop::TesseractOcr().recognize(picture);
  if (!words) return std::fprintf(stderr, "ocr: %s\n", words.error().c_str()), 1;
  std::printf("%zu words\n", words->size());
  return 0;
}

int write_png(const qm::desktop::Image& picture) {
  auto png = qm::desktop::encode_png(picture);
  if (!png) return std::fprintf(stderr, "png: %s\n", png.error().c_str()), 1;
  return std::fwrite(png->data(), 1, png->size(), stdout) == png->size() ? 0 : 1;
}

int serve(const std::string& socket) {
  qm::testing::FakeApp app(socket);
  app.reply(qm::testing::FakeReply::line(R"({"ok":true,"data":{"mode":"ask","estop":false,"pending":[],)"
                                         R"("sessions":[],"allowed":0,"denied":0}})"));
  std::printf("ready\n");
  std::fflush(stdout);
  char chunk[256];
  while (::read(STDIN_FILENO, chunk, sizeof chunk) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if ((mode == "ocr" || mode == "png") && argc == 5) {
    auto picture = raw_picture(argv[2], argv[3], argv[4]);
    if (!picture) return 1;
    return mode == "ocr" ? recognise(*picture) : write_png(*picture);
  }
  if (mode == "app" && argc == 3) return serve(argv[2]);
  return usage();
}
