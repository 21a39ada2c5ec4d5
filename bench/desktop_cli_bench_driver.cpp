// What the desktop command-line benchmark (desktop_cli_bench.sh) runs beside the outside programs:
//   ocr W H FILE   recognises a W x H picture of raw RGBA bytes as the ocr tool does with a
//                  capture (PNG encoding, the tesseract run and the parsing of its table); prints
//                  the number of words.
//   app SOCKET     a terminal application that answers every control command at once with an
//                  ask-mode snapshot; prints "ready" and serves until standard input ends.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_app.hpp"
#include "test_support.hpp"
#include "qm-desktop/backend/tesseract.hpp"
#include "qm-desktop/image.hpp"

namespace {

int usage() {
  std::fprintf(stderr, "usage: qm_desktop_cli_bench_driver ocr WIDTH HEIGHT FILE.rgba | app SOCKET\n");
  return 2;
}

int recognise(std::uint32_t width, std::uint32_t height, const std::string& file) {
  const std::string bytes = qm::testing::read_file(file);
  qm::desktop::Image picture{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), width, height};
  if (picture.pixels.size() != std::size_t{width} * height * 4)
    return std::fprintf(stderr, "%s: not %ux%u RGBA\n", file.c_str(), width, height), 1;
  auto words = qm::desktop::TesseractOcr().recognize(picture);
  if (!words) return std::fprintf(stderr, "ocr: %s\n", words.error().c_str()), 1;
  std::printf("%zu words\n", words->size());
  return 0;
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
  if (mode == "ocr" && argc == 5) {
    return recognise(static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)),
                     static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)), argv[4]);
  }
  if (mode == "app" && argc == 3) return serve(argv[2]);
  return usage();
}
